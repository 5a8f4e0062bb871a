#pragma once

// The contract between the dispatcher and the command bodies. The command table (command_table.cpp) lists
// every command with its mode and argument specs as data; each subsystem's bodies are bound to their names in
// a bind_<area>.cpp file of this folder. A name without a bound body answers "Command {name} not found".

#include "core/host.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova::shell {

using Bytes = std::vector<std::uint8_t>;
// A JSON document already written as text by a one-pass writer (large answers such as a folder scan); the
// writer guarantees it is valid JSON.
struct JsonText {
    std::string text;
};
// A JSON value (null included), raw bytes for the page's ArrayBuffer answers, or pre-written JSON text.
using Reply = std::variant<Json, Bytes, JsonText>;

enum class Mode { Sync, Async }; // Sync: the serial command thread. Async: the runtime pool.

// What the shell supplies besides the JSON arguments.
enum class Supplied : unsigned { Window = 1, App = 2, BookmarkAccess = 4, Manager = 8 };

enum class ArgType {
    String,
    Number, // any JSON number
    Bool,
    U8, // unsigned integers of a width
    U32,
    U64,
    Integer0To255, // "integer 0-255"
    StringList,
    Object, // any JSON object (maps keyed by image path; bodies read the records)
    Any,    // a record read by the body itself (use Call::invalid for its errors)
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
    bool optional = false;
};

// How large a command's arguments may be. Most are small records; a command that takes one entry per file of
// a folder (a duplicate search, a metadata write over a selection) must take a whole library.
enum class ArgumentSize { Small, PerFile };

struct CommandSpec {
    std::string_view name;
    Mode mode;
    unsigned supplied; // bit set of Supplied
    std::vector<ArgSpec> args;
    ArgumentSize size = ArgumentSize::Small;
};

// One invocation as a body sees it. Argument accessors assume the table's check passed: a required key is
// present with the right JSON type; an optional one may be absent.
class Call {
public:
    Call(std::string command, std::string window, const App& app, Json args)
        : command_(std::move(command)), window_(std::move(window)), app_(app), args_(std::move(args)) {}

    const std::string& command() const { return command_; }
    const std::string& window() const { return window_; } // label of the calling web view
    const App& app() const { return app_; }
    const Json& args() const { return args_; }

    std::string str(std::string_view key) const;
    std::optional<std::string> opt_str(std::string_view key) const;
    double num(std::string_view key) const;
    std::optional<double> opt_num(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_boolean(std::string_view key) const;
    std::uint64_t uint(std::string_view key) const;
    std::optional<std::uint64_t> opt_uint(std::string_view key) const;
    std::vector<std::string> strings(std::string_view key) const;
    std::optional<std::vector<std::string>> opt_strings(std::string_view key) const;
    const Json& value(std::string_view key) const; // null when absent

    // "invalid args `{key}` for command `{command}`: {reason}" for arguments a body reads itself.
    std::string invalid(std::string_view key, std::string_view reason) const;

private:
    std::string command_;
    std::string window_;
    const App& app_;
    Json args_;
};

using Handler = std::function<Result<Reply>(Call&)>;
// Called exactly once with the command's answer, from any thread.
using Responder = std::function<void(Result<Reply>)>;
// A body that answers later: it returns at once and hands its answer to the responder when the work it
// started ends (tile downloads would otherwise hold a runtime thread each while they wait on the network).
// The responder is called exactly once; an exception before the body handed it on answers the failure.
using DeferredHandler = std::function<void(Call&, Responder)>;

// Helpers for bodies: a record with to_json, a Result of one, or nothing (null).
inline Reply null_reply() {
    return Json(nullptr);
}
template <class T> Result<Reply> json_reply(const Result<T>& r) {
    if (!r) return fail(r.error());
    if constexpr (std::is_void_v<T>)
        return null_reply();
    else
        return Reply{Json(to_json(*r))};
}

class CommandTable;

// Bind a body to a command name of the table. Binding a name that is not in the table is a programming error
// (reported at start-up by the dispatcher's own test).
void bind(CommandTable& table, std::string_view name, Handler handler);
void bind_deferred(CommandTable& table, std::string_view name, DeferredHandler handler);

} // namespace kestrova::shell
