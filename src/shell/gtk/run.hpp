#pragma once

namespace kestrova::shell::gtk {

// Assembles the application, builds its context on a thread of its own and runs the event loop. Answers
// the process's exit code. Options: --config-dir DIR and --cache-dir DIR replace the desktop's folders.
int run(int argc, char** argv);

} // namespace kestrova::shell::gtk
