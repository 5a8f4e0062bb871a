/*
 * Provides the two process-wide locks behind the imaging frame and the helpers that turn paths,
 * texts, errors and JSON values into plain strings. A lock carries a flag beside its mutex; once
 * that is set, calls through `with` answer with the text chosen here by family. The argument
 * helpers refuse NUL bytes, while the error helpers put in a fixed text when none was left.
 */
#include "platform/native_lock.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

namespace kestrova::native_framework_lock {

const char* poisoned_message(Family family) {
    switch (family) {
    case Family::ImageEdit:
        return "Native Bildbearbeitungssperre ist beschädigt.";
    case Family::Metadata:
        return "Native Metadatensperre ist beschädigt.";
    case Family::Preview:
        return "Native Vorschau-Sperre ist beschädigt.";
    case Family::Ocr:
        return "Native OCR-Sperre ist beschädigt.";
    }
    return "";
}

Lock& lock() {
    static Lock l;
    return l;
}

Lock& ocr_lock() {
    static Lock l;
    return l;
}

// Clears the flags without taking either mutex, so a call already running is not waited for.
void reset_for_test() {
    lock().poisoned.store(false);
    ocr_lock().poisoned.store(false);
}

} // namespace kestrova::native_framework_lock

namespace kestrova::native_bridge {
Result<std::string> path_argument(const std::filesystem::path& path, std::string_view label) {
    const std::string& native = path.native();
    // Read as a C string, "a.jpg\0.png" would name a.jpg, another file than the one asked for.
    if (native.find('\0') != std::string::npos)
        return fail(fmt::format("{} enthält ein ungültiges Nullzeichen.", label));
    return text::lossy_utf8(native);
}

Result<std::string> text_argument(std::string_view text, std::string_view message_on_nul) {
    if (text.find('\0') != std::string_view::npos) return fail(std::string(message_on_nul));
    return std::string(text);
}

std::string take_native_error(const std::optional<std::string>& error) {
    if (!error) return std::string(kUnknownNativeError);
    return text::lossy_utf8(*error);
}

std::string set_error(const std::optional<std::string>& message) {
    return message ? *message : std::string(kUnknownError);
}

std::vector<std::string> string_array(const Json& value) {
    std::vector<std::string> out;
    if (value.is_string()) {
        if (auto s = value.get<std::string>(); !s.empty()) out.push_back(std::move(s));
        return out;
    }
    if (!value.is_array()) return out;
    for (const auto& item : value) {
        // ["a", "", {"value": "b"}, {"x": 1}, 3] gives a and b. Objects are looked into one level
        // deep, so an array under "value" adds nothing.
        const Json* text = &item;
        if (item.is_object()) {
            auto it = item.find("value");
            if (it == item.end()) continue;
            text = &*it;
        }
        if (text->is_string() && !text->get_ref<const std::string&>().empty())
            out.push_back(text->get<std::string>());
    }
    return out;
}

} // namespace kestrova::native_bridge
