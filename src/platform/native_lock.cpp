#include "platform/native_lock.hpp"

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

void reset_for_test() { lock().poisoned.store(false); }

} // namespace kestrova::native_framework_lock

namespace kestrova::native_bridge {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are no valid sequence.
size_t sequence_length(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 0;
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

} // namespace

bool valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t n = sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = sequence_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

Result<std::string> path_argument(const std::filesystem::path& path, std::string_view label) {
    const std::string& native = path.native();
    if (native.find('\0') != std::string::npos) return fail(fmt::format("{} enthält ein ungültiges Nullzeichen.", label));
    return lossy_utf8(native);
}

Result<std::string> text_argument(std::string_view text, std::string_view message_on_nul) {
    if (text.find('\0') != std::string_view::npos) return fail(std::string(message_on_nul));
    return std::string(text);
}

std::string take_native_error(const std::optional<std::string>& error) {
    if (!error) return std::string(kUnknownNativeError);
    return lossy_utf8(*error);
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
        const Json* text = &item;
        if (item.is_object()) {
            auto it = item.find("value");
            if (it == item.end()) continue;
            text = &*it;
        }
        if (text->is_string() && !text->get_ref<const std::string&>().empty()) out.push_back(text->get<std::string>());
    }
    return out;
}

} // namespace kestrova::native_bridge
