/*
 * Sorts files into gallery kinds by comparing the extension in the path text with fixed tables.
 * The path is cut to its file name, the name to its extension, and the extension is lower-cased
 * before the lookup. The single-kind tests do this for one table per call, while gallery_kind cuts
 * once and tries the tables in order, so the first match decides. A few build files are recognised
 * by their whole name instead. The tables are constant, and read_file_head is the one function
 * here that reads a file.
 */
#include "library/file_kinds.hpp"

#include "core/file_ops.hpp"
#include "core/text.hpp"
#include "library/gallery_data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace kestrova {
namespace {

// Entries in these tables must be lower case, because they are compared byte for byte with a
// lower-cased extension. The array length must equal the number of entries: a larger one would pad
// the table with empty views, and those would match the empty extension of "photo.".
constexpr std::array<std::string_view, 5> kAnalyzableImage = {"jpg", "jpeg", "png", "gif", "webp"};
constexpr std::array<std::string_view, 14> kRawImage = {"cr2", "cr3", "dng", "nef", "nrw", "arw", "sr2",
                                                        "srf", "raf", "orf", "rw2", "pef", "srw", "raw"};
constexpr std::array<std::string_view, 22> kDocument = {
    "pdf",     "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt",  "ods", "odp",      "pages",
    "numbers", "key", "rtf",  "txt", "csv",  "tsv", "htm",  "html", "md",  "markdown", "epub"};
constexpr std::array<std::string_view, 20> kVideo = {"mov", "mp4",  "m4v",  "avi",  "mkv",  "mpg", "m2v",
                                                     "mts", "3gp",  "3g2",  "wmv",  "asf",  "flv", "ogv",
                                                     "vob", "webm", "mpeg", "m2ts", "divx", "qt"};
constexpr std::array<std::string_view, 5> kCreative = {"psd", "xcf", "indd", "idml", "ai"};
constexpr std::array<std::string_view, 8> kArchive = {"zip", "tar", "tgz", "bz2", "rar", "gz", "xz", "7z"};
constexpr std::array<std::string_view, 6> kFont = {"ttf", "otf", "ttc", "otc", "woff", "woff2"};
// "ts" is listed here and not under video, so "clip.ts" counts as code, while "clip.mts" and
// "clip.m2ts" count as video.
constexpr std::array<std::string_view, 43> kCode = {
    "css",     "scss", "sass", "less",  "js",   "mjs", "cjs",  "ts",  "jsx",   "tsx", "vue",
    "svelte",  "py",   "rs",   "swift", "c",    "h",   "cc",   "cpp", "cxx",   "hpp", "hxx",
    "m",       "mm",   "go",   "java",  "kt",   "kts", "cs",   "php", "rb",    "lua", "sql",
    "graphql", "gql",  "json", "jsonc", "yaml", "yml", "toml", "xml", "plist", "gdl"};
constexpr std::array<std::string_view, 23> kModel3d = {
    "glb",   "gltf", "fbx", "obj", "stl", "usd", "usda", "usdc", "usdz", "dae",   "ply",         "3ds",
    "blend", "c4d",  "pln", "pla", "gsm", "dxf", "dwg",  "3mf",  "ifc",  "kavra", "kavra-native"};

// A missing extension matches no table, whereas an empty one is still searched for.
template <std::size_t N>
bool holds(const std::optional<std::string>& extension, const std::array<std::string_view, N>& table) {
    return extension && std::find(table.begin(), table.end(), *extension) != table.end();
}

template <std::size_t N>
bool in_table(const std::filesystem::path& path, const std::array<std::string_view, N>& table) {
    return holds(lowercase_extension(path), table);
}

// Build files are named in full, not by an extension.
bool is_code_name(const std::filesystem::path& path) {
    // The whole name has to match: "MAKEFILE" passes, "Makefile.old" does not.
    const auto name = path_file_name(path);
    if (!name || name->empty() || !text::is_valid_utf8(*name)) return false;
    return text::ascii_iequals(*name, "dockerfile") || text::ascii_iequals(*name, "makefile") ||
           text::ascii_iequals(*name, "cmakelists.txt");
}

template <std::size_t N>
std::vector<std::string_view> as_vector(const std::array<std::string_view, N>& table) {
    return {table.begin(), table.end()};
}

} // namespace

// The result is a view into the path's own text, so the path must outlive it. Keeping the result
// of a call on a temporary path would leave a dangling view.
std::optional<std::string_view> path_file_name(const std::filesystem::path& path) {
    std::string_view rest = path.native();
    // Trailing separators and "." components name no file of their own.
    for (;;) {
        while (!rest.empty() && rest.back() == '/')
            rest.remove_suffix(1);
        // For "a/b/./" the slash goes first, then this branch removes "/.", and the next round
        // finds "a/b" with nothing left to strip. The loop is needed because "a/b/././" takes
        // several rounds.
        if (rest.ends_with("/.")) {
            rest.remove_suffix(2);
            continue;
        }
        break;
    }
    const auto slash = rest.rfind('/');
    const auto name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

std::optional<std::string_view> path_extension(const std::filesystem::path& path) {
    const auto name = path_file_name(path);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    // "archive.tar.gz" yields "gz". ".profile" has its only full stop at position 0 and yields
    // nothing, but ".profile.txt" yields "txt".
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

// Returns a string of its own, unlike the two views above, so the result may outlive the path.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path) {
    const auto extension = path_extension(path);
    if (!extension || !text::is_valid_utf8(*extension)) return std::nullopt;
    return text::ascii_lower(*extension);
}

bool is_analyzable_image_file(const std::filesystem::path& path) {
    return in_table(path, kAnalyzableImage);
}
bool is_raw_image_file(const std::filesystem::path& path) {
    return in_table(path, kRawImage);
}
bool is_document_file(const std::filesystem::path& path) {
    return in_table(path, kDocument);
}
bool is_video_file(const std::filesystem::path& path) {
    return in_table(path, kVideo);
}
bool is_creative_file(const std::filesystem::path& path) {
    return in_table(path, kCreative);
}
bool is_archive_file(const std::filesystem::path& path) {
    return in_table(path, kArchive);
}
bool is_font_file(const std::filesystem::path& path) {
    return in_table(path, kFont);
}
bool is_model_3d_file(const std::filesystem::path& path) {
    return in_table(path, kModel3d);
}

bool is_code_file(const std::filesystem::path& path) {
    return in_table(path, kCode) || is_code_name(path);
}

// Defined through gallery_kind so that the two cannot disagree; a new table has to be added there
// before its files count as gallery files.
bool is_gallery_file(const std::filesystem::path& path) {
    return gallery_kind(path).has_value();
}

// A kind can come without an extension: "Dockerfile" gives Code and an empty optional.
std::optional<GalleryNameKind> gallery_kind(const std::filesystem::path& path) {
    auto extension = lowercase_extension(path);
    const auto in = [&](const auto& table) { return holds(extension, table); };
    const auto kind = [&]() -> std::optional<GalleryFileKind> {
        if (in(kAnalyzableImage) || in(kRawImage)) return GalleryFileKind::Image;
        if (in(kVideo)) return GalleryFileKind::Video;
        if (in(kCreative)) return GalleryFileKind::Creative;
        if (in(kArchive)) return GalleryFileKind::Archive;
        if (in(kFont)) return GalleryFileKind::Font;
        // Code is tried before documents, so "CMakeLists.txt" becomes Code although its "txt" is
        // in the document table and is_document_file accepts it too.
        if (in(kCode) || is_code_name(path)) return GalleryFileKind::Code;
        if (in(kModel3d)) return GalleryFileKind::Model3d;
        if (in(kDocument)) return GalleryFileKind::Document;
        return std::nullopt;
    }();
    if (!kind) return std::nullopt;
    // The extension is moved only after the lookups, which hold it by reference.
    return GalleryNameKind{*kind, std::move(extension)};
}

const ExtensionTables& extension_tables() {
    // The members all have the same type and are filled by position, so this order must follow the
    // declaration of ExtensionTables; a swap would still compile. The views point at string
    // literals and stay valid for the whole run.
    static const ExtensionTables tables{
        as_vector(kAnalyzableImage), as_vector(kRawImage), as_vector(kDocument), as_vector(kVideo),
        as_vector(kCreative),        as_vector(kArchive),  as_vector(kFont),     as_vector(kCode),
        as_vector(kModel3d)};
    return tables;
}

Result<std::vector<std::uint8_t>> read_file_head(const std::filesystem::path& path, std::uint64_t limit) {
    auto head = file_ops::read_head(path, limit);
    if (!head) return fail(fmt::format("Videodatei konnte nicht gelesen werden: {}", head.error()));
    return std::vector<std::uint8_t>(head->begin(), head->end());
}

} // namespace kestrova
