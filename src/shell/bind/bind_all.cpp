#include "shell/bind/bind_all.hpp"

namespace kestrova::shell {

// Each subsystem adds one line here for its bind_<area>.cpp.
void bind_all(CommandTable& table) {
    bind_shell(table);
    bind_ai(table);
    bind_library(table);
    bind_maps(table);
    bind_menu(table);
    bind_metadata(table);
    bind_image_editing(table);
    bind_scan(table);
    bind_scene3d(table);
    bind_texts(table);
    bind_thumbnails(table);
    bind_windows(table);
}

} // namespace kestrova::shell
