/*
 * Turns one page call into one queued task and one answer. The lookup runs on the caller's thread;
 * argument checks and the body run later on the command thread or the runtime pool, picked by the
 * command's mode. A task first checks the supplied state and the arguments, then builds the Call
 * and hands the body's result, or the text of its failure, to the responder. Tasks hold pointers
 * into the table and references to the app and context, so all three must outlive everything
 * queued.
 */
#include "shell/bridge/dispatcher.hpp"

#include "core/task_edge.hpp"
#include "core/thread_pool.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace kestrova::shell {
namespace {

// The reader's description of a value in type errors, in the wording the page has always seen.
std::string describe_value(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string:
        // Dumping quotes and escapes the text. The replace handler substitutes bytes that are not
        // valid UTF-8, where the default handler would throw in the middle of building an error
        // message.
        return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::object:
        return "map";
    case Json::value_t::array:
        return "sequence";
    default:
        return "value";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_value(v), expected);
}

Result<void> check_unsigned(const Json& v, std::uint64_t max, std::string_view expected) {
    // The JSON library can hold a non-negative number in its signed form too, and
    // is_number_integer() is true for both forms. The sign is tested first, because the cast to
    // unsigned would turn a negative number into a huge one.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0) {
        if (static_cast<std::uint64_t>(v.get<std::int64_t>()) > max)
            return fail(fmt::format("invalid value: {}, expected {}", describe_value(v), expected));
        return {};
    }
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > max)
            return fail(fmt::format("invalid value: {}, expected {}", describe_value(v), expected));
        return {};
    }
    // Only negative integers get this far: the right type, but out of range.
    if (v.is_number_integer())
        return fail(fmt::format("invalid value: {}, expected {}", describe_value(v), expected));
    return fail(invalid_type(v, expected));
}

Result<void> check_value(const Json& v, ArgType type) {
    switch (type) {
    case ArgType::String:
        if (!v.is_string()) return fail(invalid_type(v, "a string"));
        return {};
    case ArgType::Number:
        if (!v.is_number()) return fail(invalid_type(v, "f64"));
        return {};
    case ArgType::Bool:
        if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
        return {};
    case ArgType::U8:
    case ArgType::Integer0To255:
        return check_unsigned(v, 255, "u8");
    case ArgType::U32:
        return check_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    case ArgType::U64:
        return check_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case ArgType::StringList:
        if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
        // The error describes the first item that is not a string, not the list as a whole.
        for (const Json& item : v)
            if (!item.is_string()) return fail(invalid_type(item, "a string"));
        return {};
    case ArgType::Object:
        if (!v.is_object()) return fail(invalid_type(v, "a map"));
        return {};
    case ArgType::Any:
        if (v.is_null()) return fail(invalid_type(v, "a value"));
        return {};
    }
    return {};
}

// Arguments that name a file or folder ("basePath", "imagePaths", "initialFolder", …). The system cuts a path
// at its first NUL byte, so "a.jpg\0x" would reach another file than the one the caller named: refuse it.
bool names_a_path(std::string_view key) {
    // The first letter is left out so that both "path" and "basePath" match without folding case.
    return key.ends_with("ath") || key.ends_with("aths") || key.ends_with("older");
}

// Looks into strings and, by recursion, into arrays nested to any depth. One NUL anywhere is
// enough to refuse the argument.
bool holds_nul(const Json& v) {
    if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (v.is_array())
        for (const Json& item : v)
            if (holds_nul(item)) return true;
    return false;
}

std::string missing_state(std::string_view key, std::string_view command) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
        "this command",
        key, command);
}

} // namespace

std::string command_not_found(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

Result<void> check_arguments(const CommandSpec& spec, const Json& args, const AppContext& context) {
    if ((spec.supplied & static_cast<unsigned>(Supplied::BookmarkAccess)) &&
        !context.state_available(SharedState::BookmarkAccess))
        return fail(missing_state("bookmarkAccess", spec.name));
    if ((spec.supplied & static_cast<unsigned>(Supplied::Manager)) &&
        !context.state_available(SharedState::Manager))
        return fail(missing_state("manager", spec.name));

    // When args is not an object, value stays null for every key, so optional arguments pass and
    // the first required one is reported as missing.
    for (const ArgSpec& arg : spec.args) {
        const Json* value = nullptr;
        if (args.is_object())
            if (auto it = args.find(arg.key); it != args.end()) value = &*it;
        auto invalid = [&](std::string_view reason) {
            return fmt::format("invalid args `{}` for command `{}`: {}", arg.key, spec.name, reason);
        };
        if (value == nullptr) {
            if (arg.optional) continue;
            return fail(invalid(fmt::format("command {} missing required key {}", spec.name, arg.key)));
        }
        // For an optional argument an explicit null counts as absent. A null for a required one
        // goes on to check_value and fails there, for example with "invalid type: null, expected a
        // string".
        if (value->is_null() && arg.optional) continue;
        if (auto ok = check_value(*value, arg.type); !ok) return fail(invalid(ok.error()));
        if (names_a_path(arg.key) && holds_nul(*value)) return fail("Pfad enthält ein Nullzeichen.");
    }
    return {};
}

bool Dispatcher::dispatch(Invocation invocation, Responder respond) const {
    // All three lookups read invocation.command, so they must come before the task's capture moves
    // the invocation away.
    const CommandSpec* spec = table_.find(invocation.command);
    const Handler* handler = table_.handler(invocation.command);
    const DeferredHandler* deferred = table_.deferred(invocation.command);
    if (spec == nullptr || (handler == nullptr && deferred == nullptr)) return false;

    auto task = [spec, handler, deferred, &app = app_, &context = context_, inv = std::move(invocation),
                 respond = std::move(respond)]() mutable {
        if (auto ok = check_arguments(*spec, inv.args, context); !ok) return respond(fail(ok.error()));
        // The command name moves into the Call here, so the failure text below reads it from
        // call.command() and no longer from inv.
        Call call(std::move(inv.command), std::move(inv.window), app, std::move(inv.args));
        auto failure = [&call](const char* what) {
            return what == nullptr ? fmt::format("Befehl {} ist fehlgeschlagen", call.command())
                                   : fmt::format("Befehl {} ist fehlgeschlagen: {}", call.command(), what);
        };
        // When a name has both forms bound, the deferred one runs and the plain handler is
        // ignored.
        if (deferred != nullptr) {
            // The body owns the responder once it took it; a throw before that still answers once.
            auto once = std::make_shared<std::atomic<bool>>(false);
            auto shared = std::make_shared<Responder>(std::move(respond));
            // The body receives a copyable responder whose copies share one flag. The atomic
            // exchange lets the first answer through and drops later ones, even when two threads
            // answer at the same moment.
            Responder guarded = [once, shared](Result<Reply> r) {
                if (!once->exchange(true)) (*shared)(std::move(r));
            };
            auto thrown = at_outer_task_edge(
                [&]() -> Result<void> {
                    (*deferred)(call, guarded);
                    return {};
                },
                failure);
            // Goes through guarded as well: if the body answered and then threw, this second
            // answer is dropped.
            if (!thrown) guarded(fail(thrown.error()));
            // Nothing is sent on a normal return, since a deferred body may keep its responder and
            // answer after this task has ended.
            return;
        }
        // A body that throws still answers: the page never waits for a call that died.
        Result<Reply> answer = at_outer_task_edge([&] { return (*handler)(call); }, failure);
        respond(std::move(answer));
    };
    if (spec->mode == Mode::Sync)
        command_thread().post(std::move(task));
    else
        runtime_pool().post(std::move(task));
    // True means only that the task was queued; bad arguments and failing bodies are reported
    // through the responder.
    return true;
}

// dispatch consumes the responder it is given even when it returns false. The real one therefore
// sits behind a shared pointer and can still send the rejection, and the name is copied before the
// invocation is moved.
void Dispatcher::dispatch_or_reject(Invocation invocation, Responder respond) const {
    std::string name = invocation.command;
    auto keep = std::make_shared<Responder>(std::move(respond));
    if (!dispatch(std::move(invocation), [keep](Result<Reply> r) { (*keep)(std::move(r)); }))
        (*keep)(fail(command_not_found(name)));
}

} // namespace kestrova::shell
