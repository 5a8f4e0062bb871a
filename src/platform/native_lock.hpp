#pragma once

// The frame around the imaging calls (metadata read and update, edited-image export, preview icon and
// thumbnail, text recognition): one process-wide lock serialises them, path arguments are checked before any
// work starts, and error texts are taken over uniformly. The lock is always the innermost one: while it is
// held, only the path conversion, the imaging call itself and the taking over of its texts run.

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/text.hpp"

#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestrova::native_framework_lock {

enum class Family { ImageEdit, Metadata, Preview, Ocr };

const char* poisoned_message(Family family);

struct Lock {
    std::mutex mutex;
    std::atomic<bool> poisoned{false};
};
Lock& lock();
// Text recognition holds its own lock: a recognition takes seconds and must not stall metadata and previews.
Lock& ocr_lock();

// Runs fn() -> Result<T> under the lock. A poisoned lock refuses with the family's message and runs nothing;
// an exception escaping fn poisons it for the rest of the process.
template <class F> auto with(Lock& l, Family family, F&& fn) -> decltype(fn()) {
    std::lock_guard guard(l.mutex);
    if (l.poisoned.load()) return fail(poisoned_message(family));
    try {
        return std::forward<F>(fn)();
    } catch (...) {
        l.poisoned.store(true);
        return fail(poisoned_message(family));
    }
}
template <class F> auto with(Family family, F&& fn) -> decltype(fn()) {
    return with(lock(), family, std::forward<F>(fn));
}

void reset_for_test();

} // namespace kestrova::native_framework_lock

namespace kestrova::native_bridge {

inline constexpr std::string_view kUnknownNativeError = "Unbekannter nativer Fehler.";
inline constexpr std::string_view kUnknownError = "Unbekannter Fehler";

// The path's text (invalid UTF-8 replaced) for the imaging call; "{label} enthält ein ungültiges
// Nullzeichen." for a path holding a NUL byte.
Result<std::string> path_argument(const std::filesystem::path& path, std::string_view label);
// A text argument that must not hold NUL bytes, with its own message.
Result<std::string> text_argument(std::string_view text, std::string_view message_on_nul);
// The error text an imaging call left behind, or the fixed text when it left none.
std::string take_native_error(const std::optional<std::string>& error);
// A message text for an error out-parameter; the fixed text when the message is absent.
std::string set_error(const std::optional<std::string>& message);

// Texts of a metadata value: a text gives itself (none when empty); an array gives its non-empty texts and
// the non-empty text values of tag objects ({"value": "..."}), in order; anything else gives none.
std::vector<std::string> string_array(const Json& value);

// One imaging call in the frame: lock, convert the paths in order (the first failure is answered), call.
// call receives the converted paths and answers the result text (none: the call gave no result) or the error
// text it left (none: it left none).
struct PathArg {
    std::filesystem::path path;
    std::string_view label;
};
using NativeOutcome = std::expected<std::optional<std::string>, std::optional<std::string>>;

template <class Call>
Result<std::optional<std::string>> call(native_framework_lock::Family family,
                                        const std::vector<PathArg>& paths, Call&& body) {
    return native_framework_lock::with(family, [&]() -> Result<std::optional<std::string>> {
        std::vector<std::string> converted;
        converted.reserve(paths.size());
        for (const auto& p : paths) {
            auto text = path_argument(p.path, p.label);
            if (!text) return fail(text.error());
            converted.push_back(std::move(*text));
        }
        NativeOutcome outcome = body(static_cast<const std::vector<std::string>&>(converted));
        if (!outcome) return fail(take_native_error(outcome.error()));
        if (!*outcome) return std::optional<std::string>{};
        return std::optional<std::string>{text::lossy_utf8(**outcome)};
    });
}

} // namespace kestrova::native_bridge
