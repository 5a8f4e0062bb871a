#pragma once

// The command table: every command the page may call, with its mode, the state the shell supplies and its
// JSON arguments in parameter order, and the body bound to it. Lookup is exact and case-sensitive.

#include "shell/bridge/command.hpp"

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::shell {

// The full list of commands as data, in the order of their subsystems.
std::span<const CommandSpec> command_specs();

class CommandTable {
public:
    CommandTable();

    const CommandSpec* find(std::string_view name) const;
    // The bound body, or null while the name has none.
    const Handler* handler(std::string_view name) const;
    // The bound body of the deferred form, or null.
    const DeferredHandler* deferred(std::string_view name) const;
    // Names of the table that have no body yet.
    std::vector<std::string_view> unbound() const;

    // Names passed to bind() that the table does not hold: a programming error caught by the table's test.
    const std::vector<std::string>& unknown_bindings() const { return unknown_bindings_; }

private:
    friend void bind(CommandTable& table, std::string_view name, Handler handler);
    friend void bind_deferred(CommandTable& table, std::string_view name, DeferredHandler handler);
    struct Entry {
        const CommandSpec* spec = nullptr;
        Handler handler;
        DeferredHandler deferred;
    };
    std::map<std::string, Entry, std::less<>> entries_;
    std::vector<std::string> unknown_bindings_;
};

} // namespace kestrova::shell
