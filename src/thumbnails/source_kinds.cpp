/*
 * Sorts a path into file kinds by its name alone; nothing here touches the disk or keeps mutable
 * state. The kind tests fetch the normalised extension and look it up in fixed tables, so table
 * entries must be lower case and carry no dot. A kind may sit in more than one table, and
 * is_gallery accepts a path as soon as one of them matches. Code files and directories are also
 * judged by their whole name.
 */
#include "thumbnails/source_kinds.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace kestrova::thumbnails::source_kinds {
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = p[i];
        // The lead byte fixes the sequence length. 0 marks bytes that cannot start a character:
        // continuation bytes 80 to BF, C0 and C1 (only overlong forms) and F5 upward (beyond
        // U+10FFFF).
        std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                                     : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        // Must come before the reads of p[i + k] below: a sequence cut off at the end of the text
        // would otherwise be read past its end.
        if (len == 0 || i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        // Three-byte limits: E0 followed by less than A0 would be an overlong form, and ED
        // followed by more than 9F would encode a surrogate (U+D800 to U+DFFF).
        if (len == 3 && ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] > 0x9F))) return false;
        // Four-byte limits: F0 followed by less than 90 is overlong, F4 followed by more than 8F
        // lies above U+10FFFF.
        if (len == 4 && ((c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] > 0x8F))) return false;
        i += len;
    }
    return true;
}

namespace {

// Changes A to Z only and ignores the locale. Bytes from 80 upward pass through, so valid UTF-8
// stays valid.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Whole-extension match, not a prefix test; a path for which extension gives none is in no list.
template <std::size_t N>
bool in(const std::filesystem::path& path, const std::array<std::string_view, N>& list) {
    auto ext = extension(path);
    return ext && std::find(list.begin(), list.end(), *ext) != list.end();
}

constexpr std::array<std::string_view, 5> kPhoto{"jpg", "jpeg", "png", "gif", "webp"};
constexpr std::array<std::string_view, 14> kRaw{"cr2", "cr3", "dng", "nef", "nrw", "arw", "sr2",
                                                "srf", "srw", "raf", "raw", "orf", "rw2", "pef"};
constexpr std::array<std::string_view, 20> kVideo{"mov", "mp4", "m4v", "avi", "mkv", "mpg",  "m2v",
                                                  "mts", "3gp", "3g2", "wmv", "asf", "flv", "ogv",
                                                  "vob", "webm", "mpeg", "m2ts", "divx", "qt"};
constexpr std::array<std::string_view, 22> kDocument{"pdf",  "doc",   "docx", "xls",  "xlsx",     "ppt",
                                                     "pptx", "odt",   "ods",  "odp",  "pages",    "numbers",
                                                     "key",  "rtf",   "txt",  "csv",  "tsv",      "htm",
                                                     "html", "md",    "markdown", "epub"};
constexpr std::array<std::string_view, 5> kCreative{"psd", "xcf", "indd", "idml", "ai"};
constexpr std::array<std::string_view, 8> kArchive{"zip", "tar", "tgz", "bz2", "rar", "gz", "xz", "7z"};
constexpr std::array<std::string_view, 6> kFont{"ttf", "otf", "ttc", "otc", "woff", "woff2"};
constexpr std::array<std::string_view, 43> kCode{
    "css", "scss", "sass",  "less", "js",   "mjs",     "cjs",   "ts",  "jsx", "tsx",  "vue",
    "svelte", "py", "rs",   "swift", "c",   "h",       "cc",    "cpp", "cxx", "hpp",  "hxx",
    "m",   "mm",   "go",    "java", "kt",   "kts",     "cs",    "php", "rb",  "lua",  "sql",
    "graphql", "gql", "json", "jsonc", "yaml", "yml",  "toml",  "xml", "plist", "gdl"};
// Contains gsm as well, so such a file answers true to both is_gsm and is_model_3d; a caller that
// tells them apart has to ask is_gsm first.
constexpr std::array<std::string_view, 23> kModel{"glb", "gltf", "fbx",  "obj", "stl", "usd", "usda", "usdc",
                                                  "usdz", "dae", "ply",  "3ds", "blend", "c4d", "pln", "pla",
                                                  "gsm", "dxf", "dwg",  "3mf", "ifc", "kavra", "kavra-native"};
// Directory names that are not descended into. key, pages and numbers also stand in kDocument: the
// same name is a document to is_gallery and a closed package to is_scannable_directory.
constexpr std::array<std::string_view, 10> kPackages{"app",    "pkg",    "key",  "pages",  "bundle",
                                                     "plugin", "kext",   "rtfd", "numbers", "framework"};

bool is_code(const std::filesystem::path& path) {
    if (in(path, kCode)) return true;
    const std::string name = path.filename().native();
    if (!valid_utf8(name)) return false;
    const std::string lower = ascii_lower(name);
    // These names carry no extension from kCode: "Makefile" has none, and "CMakeLists.txt" ends in
    // txt, which is listed under kDocument.
    return lower == "makefile" || lower == "cmakelists.txt" || lower == "dockerfile";
}

} // namespace

// Only the last extension counts: "a.tar.GZ" gives "gz". A leading dot starts a name, not an
// extension, so ".profile" gives none.
std::optional<std::string> extension(const std::filesystem::path& path) {
    if (!path.has_extension()) return std::nullopt;
    std::string ext = path.extension().native().substr(1);
    // A name ending in a dot, such as "scan.", has the extension "." and leaves nothing after the
    // dot is cut.
    if (ext.empty() || !valid_utf8(ext)) return std::nullopt;
    return ascii_lower(std::move(ext));
}

bool is_archive(const std::filesystem::path& path) { return in(path, kArchive); }
bool is_gsm(const std::filesystem::path& path) { return extension(path) == "gsm"; }
bool is_model_3d(const std::filesystem::path& path) { return in(path, kModel); }
bool is_raw(const std::filesystem::path& path) { return in(path, kRaw); }
bool is_photo(const std::filesystem::path& path) { return in(path, kPhoto); }
bool is_video(const std::filesystem::path& path) { return in(path, kVideo); }

bool is_gallery(const std::filesystem::path& path) {
    return is_photo(path) || is_raw(path) || is_video(path) || in(path, kDocument) || in(path, kCreative) ||
           is_archive(path) || in(path, kFont) || is_code(path) || is_model_3d(path);
}

bool is_scannable_directory(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    // The name is empty for a path that ends in a slash, so "photos/" is refused where "photos" is
    // accepted.
    if (name.empty() || !valid_utf8(name) || name.front() == '.') return false;
    // Refuses the prefix in any ASCII case, for example "_VTI_cnf". A shorter name is compared
    // whole and cannot equal the five characters.
    if (ascii_lower(name.substr(0, std::min<std::size_t>(5, name.size()))) == "_vti_") return false;
    return !in(path, kPackages);
}

} // namespace kestrova::thumbnails::source_kinds
