/*
 * Sorts files into gallery kinds purely by name; nothing is opened or read. Each test compares the
 * path's extension with a fixed list through has_extension, and only is_code_file also looks at
 * the whole file name. The tests are independent of each other, so a caller that wants one kind
 * has to choose the order.
 */
#include "thumbnails/kind_tests.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "thumbnails/cards.hpp"
#include "thumbnails/utf8_text.hpp"

namespace kestrova::thumbnails::kinds {

namespace {

// Comparison is exact against lower-case entries without a dot, so new entries must be written
// that way. A path without an extension matches no list.
bool has_extension(const std::filesystem::path& path, std::initializer_list<std::string_view> list) {
    const auto ext = card_extension(path);
    return ext && std::find(list.begin(), list.end(), *ext) != list.end();
}

} // namespace

bool is_raw_image_file(const std::filesystem::path& p) {
    return has_extension(p, {"cr2", "cr3", "dng", "nef", "nrw", "arw", "sr2", "srf", "srw", "raf", "raw", "orf",
                             "rw2", "pef"});
}
bool is_analyzable_image_file(const std::filesystem::path& p) {
    return has_extension(p, {"jpg", "jpeg", "png", "gif", "webp"});
}
// The extension ts is left out because is_code_file claims it; mts and m2ts do count as video.
bool is_video_file(const std::filesystem::path& p) {
    return has_extension(p, {"mov", "mp4", "m4v", "avi", "mkv", "mpg", "m2v", "mts", "3gp", "3g2", "wmv", "asf",
                             "flv", "ogv", "vob", "webm", "mpeg", "m2ts", "divx", "qt"});
}
bool is_document_file(const std::filesystem::path& p) {
    return has_extension(p, {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp", "pages",
                             "numbers", "key", "rtf", "txt", "csv", "tsv", "htm", "html", "md", "markdown",
                             "epub"});
}
bool is_creative_file(const std::filesystem::path& p) { return has_extension(p, {"psd", "xcf", "indd", "idml", "ai"}); }
bool is_archive_file(const std::filesystem::path& p) {
    return has_extension(p, {"zip", "tar", "tgz", "bz2", "rar", "gz", "xz", "7z"});
}
bool is_font_file(const std::filesystem::path& p) {
    return has_extension(p, {"ttf", "otf", "ttc", "otc", "woff", "woff2"});
}
bool is_code_file(const std::filesystem::path& p) {
    if (has_extension(p, {"css",  "scss", "sass",  "less", "js",   "mjs",   "cjs",     "ts",   "jsx",  "tsx",
                          "vue",  "svelte", "py",  "rs",   "swift", "c",    "h",       "cc",   "cpp",  "cxx",
                          "hpp",  "hxx",  "m",     "mm",   "go",   "java",  "kt",      "kts",  "cs",   "php",
                          "rb",   "lua",  "sql",   "graphql", "gql", "json", "jsonc",  "yaml", "yml",  "toml",
                          "xml",  "plist", "gdl"}))
        return true;
    // These build files are recognised by their full name in any ASCII case, so MAKEFILE matches
    // but Dockerfile.dev does not. CMakeLists.txt also passes is_document_file through its txt
    // extension, so code must be tested before documents to treat it as code.
    const std::string name = ascii_lower(p.filename().native());
    return name == "makefile" || name == "cmakelists.txt" || name == "dockerfile";
}
bool is_model_3d_file(const std::filesystem::path& p) {
    return has_extension(p, {"glb", "gltf", "fbx", "obj", "stl", "usd", "usda", "usdc", "usdz", "dae", "ply", "3ds",
                             "blend", "c4d", "pln", "pla", "gsm", "dxf", "dwg", "3mf", "ifc", "kavra",
                             "kavra-native"});
}

} // namespace kestrova::thumbnails::kinds
