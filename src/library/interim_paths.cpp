/*
 * Checks and converts relative paths, sorts files into kinds by their names, and reads or replaces
 * files through system calls. Protocol text becomes a path through normalize_relative, and a
 * native path becomes text through serialize_relative; both put the segments they keep through
 * validate_segment, so the same naming rules hold in either direction. The kind tests look up the
 * result of lowercase_extension in fixed tables, and is_gallery_file joins them all. Nothing is
 * kept between calls, and failures of the path and file functions come back as a Result with a
 * message.
 */
#include "library/interim_paths.hpp"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestrova::interim {
namespace {

// Only the part before the first dot counts, since Windows reserves these names with an extension
// too: "con.tar.gz" is tested as CON. A name that starts with a dot has an empty stem and passes.
bool is_reserved_device_name(std::string_view segment) {
    const std::string_view stem = segment.substr(0, segment.find('.'));
    if (stem.empty()) return false;
    std::string upper(stem);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CLOCK$", "CONIN$", "CONOUT$"})
        if (upper == name) return true;
    if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return false;
    // COM and LPT are reserved with one digit from 1 to 9, so COM1 is refused while COM0 and COM10
    // pass. The byte pairs below are the superscripts ¹, ² and ³ in UTF-8, which Windows treats
    // like the plain digits.
    const std::string_view rest = std::string_view(upper).substr(3);
    if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
    return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

// The rules are those of Windows on every platform, so an accepted path names the same file there.
// The empty test must stay first because back() below needs at least one character.
Result<void> validate_segment(std::string_view s) {
    if (s.empty() || s == ".") return fail("Leere oder aktuelle Pfadsegmente sind hier nicht erlaubt.");
    if (s == "..") return fail("Übergeordnete Pfadsegmente sind hier nicht erlaubt.");
    if (s.find('\0') != std::string_view::npos) return fail("Der relative Pfad enthält ein ungültiges Zeichen.");
    // Reached only from serialize_relative, because normalize_relative has already turned each
    // backslash into a slash.
    if (s.find('\\') != std::string_view::npos)
        return fail("Ein nativer Backslash in einem Pfadsegment ist im relativen Protokoll nicht darstellbar.");
    if (s.find(':') != std::string_view::npos) return fail("Doppelpunkte und NTFS-Datenströme sind hier nicht erlaubt.");
    // Windows drops trailing dots and spaces, so "a." and "a" would mean the same file. This also
    // refuses names such as "...".
    if (s.back() == ' ' || s.back() == '.')
        return fail("Relative Pfadsegmente dürfen nicht mit Punkt oder Leerzeichen enden.");
    if (is_reserved_device_name(s)) return fail("Reservierte Windows-Gerätenamen sind hier nicht erlaubt.");
    return {};
}

// A path without a usable extension is in no table.
template <std::size_t N>
bool in_table(const std::filesystem::path& path, const std::array<std::string_view, N>& table) {
    auto ext = lowercase_extension(path);
    return ext && std::find(table.begin(), table.end(), *ext) != table.end();
}

// Entries in these tables must be lower case and without the dot, because they are compared with
// lowercase_extension. Each array size must equal the number of entries: a larger one would leave
// empty entries, and these would match a name that ends in a dot, such as "a.".
constexpr std::array<std::string_view, 5> kImage = {"jpg", "jpeg", "png", "gif", "webp"};
constexpr std::array<std::string_view, 14> kRaw = {"cr2", "cr3", "dng", "nef", "nrw", "arw", "sr2",
                                                   "srf", "raf", "orf", "rw2", "pef", "srw", "raw"};
constexpr std::array<std::string_view, 22> kDocument = {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt",
                                                        "ods", "odp", "pages", "numbers", "key", "rtf", "txt", "csv",
                                                        "tsv", "htm", "html", "md", "markdown", "epub"};
constexpr std::array<std::string_view, 20> kVideo = {"mov", "mp4", "m4v", "avi", "mkv", "mpg", "m2v",
                                                     "mts", "3gp", "3g2", "wmv", "asf", "flv", "ogv",
                                                     "vob", "webm", "mpeg", "m2ts", "divx", "qt"};
constexpr std::array<std::string_view, 5> kCreative = {"psd", "xcf", "indd", "idml", "ai"};
constexpr std::array<std::string_view, 8> kArchive = {"zip", "tar", "tgz", "bz2", "rar", "gz", "xz", "7z"};
constexpr std::array<std::string_view, 6> kFont = {"ttf", "otf", "ttc", "otc", "woff", "woff2"};
// "ts" stands here and not in kVideo, so a file named a.ts counts as code.
constexpr std::array<std::string_view, 43> kCode = {
    "css", "scss", "sass", "less", "js", "mjs", "cjs", "ts", "jsx", "tsx", "vue", "svelte", "py", "rs", "swift",
    "c", "h", "cc", "cpp", "cxx", "hpp", "hxx", "m", "mm", "go", "java", "kt", "kts", "cs", "php", "rb", "lua",
    "sql", "graphql", "gql", "json", "jsonc", "yaml", "yml", "toml", "xml", "plist", "gdl"};
constexpr std::array<std::string_view, 23> kModel = {"glb", "gltf", "fbx", "obj", "stl", "usd", "usda", "usdc",
                                                     "usdz", "dae", "ply", "3ds", "blend", "c4d", "pln", "pla",
                                                     "gsm", "dxf", "dwg", "3mf", "ifc", "kavra", "kavra-native"};

} // namespace

// Walks the text one character at a time: the lead byte sets how many bytes must follow and which
// range the first of them may have. For E2 82 AC, need is 2, both followers lie in 80 to BF, and i
// moves on by 3. Empty text is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        unsigned need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // The narrower bounds for the second byte refuse overlong forms after E0 and F0,
            // surrogates after ED, and values above U+10FFFF after F4. ED A0 80 fails, for
            // instance, because A0 is above 9F.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        for (unsigned k = 1; k <= need; ++k) {
            // The text ends in the middle of a character.
            if (i + k >= s.size()) return false;
            const auto c = static_cast<unsigned char>(s[i + k]);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
        }
        i += need + 1;
    }
    return true;
}

// Accepts either separator and answers with slashes: "a\b.jpg" becomes "a/b.jpg". Nothing is
// repaired beyond that, so a doubled or trailing separator is an error.
Result<std::string> normalize_relative(std::string_view text) {
    if (text.empty()) return fail("Der relative Pfad darf nicht leer sein.");
    if (text[0] == '/' || text[0] == '\\') return fail("Absolute Pfade und UNC-Pfade sind hier nicht erlaubt.");
    // validate_segment would refuse the colon as well; testing here gives a drive path its own
    // message.
    if (text.size() >= 2 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) && text[1] == ':')
        return fail("Windows-Laufwerkspfade sind hier nicht erlaubt.");
    std::string copy(text);
    std::replace(copy.begin(), copy.end(), '\\', '/');
    std::size_t start = 0;
    // The piece after the last slash is checked too, even when it is empty, so "a/" fails just as
    // "a//b" does.
    for (;;) {
        const std::size_t slash = copy.find('/', start);
        const std::string_view piece =
            std::string_view(copy).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (auto ok = validate_segment(piece); !ok) return fail(ok.error());
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return copy;
}

Result<std::filesystem::path> relative_to_path(std::string_view text) {
    auto normal = normalize_relative(text);
    if (!normal) return fail(normal.error());
    return std::filesystem::path(*normal);
}

// More lenient than normalize_relative about separators, since a native path may carry extra ones:
// "a//b/./c/" becomes "a/b/c". A leading "." is still refused, and so is a path that leaves no
// segment.
Result<std::string> serialize_relative(const std::filesystem::path& relative) {
    const std::string& text = relative.native();
    if (!text.empty() && text[0] == '/') return fail("Absolute Pfade sind hier nicht erlaubt.");
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        const std::string_view piece = std::string_view(text).substr(start, slash - start);
        // Moved on before the tests, so that each continue below goes to the next piece. After the
        // last piece start is size + 1, which ends the loop.
        start = slash + 1;
        if (piece.empty()) continue;
        if (piece == ".") {
            if (first) return fail("Aktuelle Pfadsegmente sind hier nicht erlaubt.");
            continue;
        }
        first = false;
        if (piece == "..") return fail("Übergeordnete Pfadsegmente sind hier nicht erlaubt.");
        if (!valid_utf8(piece)) return fail("Der relative Pfad ist nicht als UTF-8 darstellbar.");
        if (auto ok = validate_segment(piece); !ok) return fail(ok.error());
        if (!out.empty()) out.push_back('/');
        out.append(piece);
    }
    if (out.empty()) return fail("Der relative Pfad darf nicht leer sein.");
    return out;
}

// Takes the part after the last dot, so "a.tar.GZ" gives "gz". A name such as ".jpg" has no
// extension by the rules of std::filesystem, and "a." gives an empty one.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path) {
    if (!path.has_extension()) return std::nullopt;
    std::string ext = path.extension().native().substr(1);
    if (!valid_utf8(ext)) return std::nullopt;
    // Only ASCII letters change, so the answer does not depend on the locale.
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return ext;
}

bool is_analyzable_image_file(const std::filesystem::path& p) { return in_table(p, kImage); }
bool is_raw_image_file(const std::filesystem::path& p) { return in_table(p, kRaw); }
bool is_document_file(const std::filesystem::path& p) { return in_table(p, kDocument); }
bool is_video_file(const std::filesystem::path& p) { return in_table(p, kVideo); }
bool is_creative_file(const std::filesystem::path& p) { return in_table(p, kCreative); }
bool is_archive_file(const std::filesystem::path& p) { return in_table(p, kArchive); }
bool is_font_file(const std::filesystem::path& p) { return in_table(p, kFont); }
bool is_model_3d_file(const std::filesystem::path& p) { return in_table(p, kModel); }

// Some build files are known by their whole name. CMakeLists.txt also passes is_document_file
// through "txt", so a caller that wants a single kind has to decide which test comes first.
bool is_code_file(const std::filesystem::path& p) {
    if (in_table(p, kCode)) return true;
    std::string name = p.filename().native();
    if (name.empty() || !valid_utf8(name)) return false;
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return name == "dockerfile" || name == "makefile" || name == "cmakelists.txt";
}

bool is_gallery_file(const std::filesystem::path& p) {
    return is_analyzable_image_file(p) || is_raw_image_file(p) || is_document_file(p) || is_video_file(p) ||
           is_creative_file(p) || is_archive_file(p) || is_font_file(p) || is_code_file(p) || is_model_3d_file(p);
}

// Answers at most limit bytes, and fewer without an error when the file is shorter. With a limit
// of 100000 and full reads, the first takes 65536 bytes and the second 34464.
Result<std::vector<std::uint8_t>> read_file_head(const std::filesystem::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("Videodatei konnte nicht gelesen werden: {}", std::strerror(errno)));
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 65536> chunk{};
    while (bytes.size() < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - bytes.size()));
        const ssize_t got = ::read(fd, chunk.data(), want);
        // A signal interrupted the call before any data was read, so it is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Kept before close, which may change errno.
            const int err = errno;
            ::close(fd);
            return fail(fmt::format("Videodatei konnte nicht gelesen werden: {}", std::strerror(err)));
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    }
    ::close(fd);
    return bytes;
}

// Writes all bytes to a new file beside the target and renames it as the last step, so a reader
// opening the target finds the old content or the new, never a part. The target must have a folder
// in its path: a bare "a.json" is refused.
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes) {
    const auto parent = target.parent_path();
    if (parent.empty()) return fail("Zieldatei hat keinen übergeordneten Ordner");
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(fmt::format("Zielordner konnte nicht erstellt werden: {}", ec.message()));
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters of UUID text and the terminator.
    char id_text[37];
    uuid_unparse_lower(id, id_text);
    std::string name = target.filename().native();
    if (name.empty() || !valid_utf8(name)) name = "profile";
    // It must lie in the target's folder, because rename cannot cross file systems. The random id
    // keeps writers of the same target from sharing a temporary file.
    const auto temporary = parent / fmt::format(".{}.{}.tmp", name, id_text);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(fmt::format("Temporäre Profildatei konnte nicht geschrieben werden: {}", std::strerror(errno)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail(fmt::format("Temporäre Profildatei konnte nicht geschrieben werden: {}", std::strerror(err)));
        }
        // write may take fewer bytes than asked, so the next round goes on from here.
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so the result is checked before the
    // rename and the target keeps its old content on an error.
    if (::close(fd) != 0)
        return fail(fmt::format("Temporäre Profildatei konnte nicht geschrieben werden: {}", std::strerror(errno)));
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail(fmt::format("Profildatei konnte nicht atomar ersetzt werden: {}", std::strerror(errno)));
    return {};
}

} // namespace kestrova::interim
