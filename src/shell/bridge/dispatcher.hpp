#pragma once

// The dispatcher: finds a command, checks its arguments against the table, runs its body on the serial
// command thread (synchronous commands) or the runtime pool (asynchronous ones) and answers exactly once.

#include "shell/app_context.hpp"
#include "shell/bridge/command_table.hpp"

#include <functional>

namespace kestrova::shell {

// One call from a page. The window label comes from the web view (or the test host's path), never the JSON.
struct Invocation {
    std::string command;
    std::string window;
    Json args; // the argument object; anything but an object counts as an empty one
};

// "Command {name} not found", for names the dispatcher does not handle.
std::string command_not_found(std::string_view name);

// Checks the shell-supplied state and the JSON arguments in parameter order; the first failure's text.
Result<void> check_arguments(const CommandSpec& spec, const Json& args, const AppContext& context);

class Dispatcher {
public:
    Dispatcher(const CommandTable& table, const App& app, const AppContext& context)
        : table_(table), app_(app), context_(context) {}

    // False (and the responder untouched) when the name is not a command with a bound body. Otherwise the
    // responder is called exactly once, from the command thread or a runtime pool thread.
    bool dispatch(Invocation invocation, Responder respond) const;

    // Dispatch and answer "Command {name} not found" for unknown names.
    void dispatch_or_reject(Invocation invocation, Responder respond) const;

    const App& app() const { return app_; }
    const AppContext& context() const { return context_; }

private:
    const CommandTable& table_;
    const App& app_;
    const AppContext& context_;
};

} // namespace kestrova::shell
