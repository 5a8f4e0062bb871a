/*
 * Converts relative paths between their stored text form and native paths. Outside text goes
 * through normalize, which refuses what it cannot accept instead of repairing it, apart from
 * turning backslashes into slashes; to_path_buf builds on its result. The way back, serialize,
 * first drops the parts a path walk would skip. Both ways run the same check on their segments, so
 * a text made by serialize is accepted by normalize unchanged.
 */
#include "library/relative_path.hpp"

#include "core/text.hpp"

#include <array>
#include <vector>

namespace kestrova::relative_path {
namespace {

constexpr std::string_view kEmpty = "Der relative Pfad darf nicht leer sein.";
constexpr std::string_view kParent = "Übergeordnete Pfadsegmente sind hier nicht erlaubt.";

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Empty chunks are passed on too: `a//b` gives `a`, an empty chunk and `b`, and an empty text
// gives one empty chunk. The walk has no early stop, so callers keep their first error themselves.
template <class F> void for_each_chunk(std::string_view text, char separator, F&& fn) {
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        fn(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

} // namespace

// Looks only at the part before the first dot, in upper case: `nul.tar.gz` becomes NUL and is
// reserved, while `.con` has an empty stem and is not.
bool is_reserved_windows_device_name(std::string_view segment) {
    const auto stem = text::ascii_upper(segment.substr(0, segment.find('.')));
    if (stem.empty()) return false;
    static constexpr std::array<std::string_view, 7> kNames = {"CON",    "PRN",    "AUX",    "NUL",
                                                               "CLOCK$", "CONIN$", "CONOUT$"};
    for (const auto name : kNames)
        if (stem == name) return true;
    if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
    // COM and LPT need exactly one digit from 1 to 9, so `COM0` and `COM10` are not matched. The
    // superscript digits take two bytes in UTF-8, so they miss the size test and are compared as
    // strings.
    const std::string_view rest = std::string_view(stem).substr(3);
    if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
    return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

Result<void> validate_segment(std::string_view segment) {
    if (segment.empty() || segment == ".")
        return fail("Leere oder aktuelle Pfadsegmente sind hier nicht erlaubt.");
    if (segment == "..") return fail(std::string(kParent));
    if (segment.find('\0') != std::string_view::npos)
        return fail("Der relative Pfad enthält ein ungültiges Zeichen.");
    // normalize has already turned backslashes into separators. One that arrives from serialize is
    // part of a native name and would be split in two when the text is read back.
    if (segment.find('\\') != std::string_view::npos)
        return fail(
            "Ein nativer Backslash in einem Pfadsegment ist im relativen Protokoll nicht darstellbar.");
    if (segment.find(':') != std::string_view::npos)
        return fail("Doppelpunkte und NTFS-Datenströme sind hier nicht erlaubt.");
    // back() needs a non-empty segment, which the first test has ensured.
    if (segment.back() == ' ' || segment.back() == '.')
        return fail("Relative Pfadsegmente dürfen nicht mit Punkt oder Leerzeichen enden.");
    if (is_reserved_windows_device_name(segment))
        return fail("Reservierte Windows-Gerätenamen sind hier nicht erlaubt.");
    return {};
}

Result<std::string> normalize(std::string_view text) {
    if (text.empty()) return fail(std::string(kEmpty));
    if (text[0] == '/' || text[0] == '\\')
        return fail("Absolute Pfade und UNC-Pfade sind hier nicht erlaubt.");
    if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':')
        return fail("Windows-Laufwerkspfade sind hier nicht erlaubt.");
    std::string copy(text);
    for (auto& c : copy)
        if (c == '\\') c = '/';
    Result<void> checked;
    for_each_chunk(copy, '/', [&](std::string_view chunk) {
        if (checked) checked = validate_segment(chunk);
    });
    if (!checked) return fail(checked.error());
    // Every chunk is non-empty, so the joined chunks are the copy itself.
    return copy;
}

Result<std::filesystem::path> to_path_buf(std::string_view text) {
    auto normalized = normalize(text);
    if (!normalized) return fail(normalized.error());
    std::filesystem::path out;
    // operator/= would discard the path built so far on meeting an absolute part; normalize has
    // ruled that out.
    for_each_chunk(*normalized, '/',
                   [&](std::string_view segment) { out /= std::filesystem::path(std::string(segment)); });
    return out;
}

// More lenient than normalize about separators: `a//b/` and `a/./b` both come out as `a/b`, but a
// leading `./` and an empty path are errors.
Result<std::string> serialize(const std::filesystem::path& path) {
    const std::string_view native = path.native();
    // Components as a path walk yields them: a leading "/" is a root, repeated and trailing separators
    // add nothing, "." survives only as the very first component.
    if (!native.empty() && native[0] == '/') return fail("Absolute Pfade sind hier nicht erlaubt.");
    std::vector<std::string_view> segments;
    bool first = true;
    Result<void> checked;
    for_each_chunk(native, '/', [&](std::string_view chunk) {
        const bool at_start = first;
        first = false;
        if (!checked || chunk.empty()) return;
        if (chunk == ".") {
            if (at_start) checked = fail("Aktuelle Pfadsegmente sind hier nicht erlaubt.");
            return;
        }
        if (chunk == "..") {
            checked = fail(std::string(kParent));
            return;
        }
        if (!text::is_valid_utf8(chunk)) {
            checked = fail("Der relative Pfad ist nicht als UTF-8 darstellbar.");
            return;
        }
        checked = validate_segment(chunk);
        if (checked) segments.push_back(chunk);
    });
    if (!checked) return fail(checked.error());
    if (segments.empty()) return fail(std::string(kEmpty));
    std::string out;
    for (const auto segment : segments) {
        if (!out.empty()) out += '/';
        out += segment;
    }
    return out;
}

} // namespace kestrova::relative_path
