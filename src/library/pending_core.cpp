/*
 * Provides small helpers for writing files, checking relative paths, recognising file kinds, and
 * handling UUIDs, Base64, JSON and UTF-8. They share no mutable state and need no set order of
 * calls. Path texts run from to_path_buf through normalize_relative to a check of each segment,
 * and lossy_utf8 builds on valid_utf8. The operations that can refuse input answer a Result
 * holding either the value or a message, while the yes-or-no tests answer false on failure.
 */
#include "library/pending_core.hpp"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace kestrova::pending_core {
namespace fs = std::filesystem;

// Writes a temporary file beside the target and renames it over the target, so a reader sees
// either the old content or the complete new one. Missing parent folders are created first.
Result<void> atomic_write(const fs::path& target, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("Ordner konnte nicht erstellt werden: {}", ec.message()));
    std::random_device rd;
    // The temporary file lies in the target's own folder because rename cannot cross file systems.
    const fs::path tmp = target.parent_path() / fmt::format(".{}.{:08x}.tmp", target.filename().string(), rd());
    // O_EXCL makes the open fail if the random name is already taken, instead of writing into a
    // file that belongs to someone else.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(fmt::format("Datei konnte nicht geschrieben werden: {}", std::strerror(errno)));
    size_t done = 0;
    // A write may take only part of the bytes; done then marks where the next one goes on. An
    // interrupted call is repeated from the same place.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved first because close and unlink may overwrite it before the message is
            // built.
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(fmt::format("Datei konnte nicht geschrieben werden: {}", std::strerror(err)));
        }
        done += static_cast<size_t>(n);
    }
    // fsync before rename: without it a power loss can leave an empty file under the final name.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(fmt::format("Datei konnte nicht geschrieben werden: {}", std::strerror(err)));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(fmt::format("Datei konnte nicht ersetzt werden: {}", std::strerror(err)));
    }
    return {};
}

namespace {

// Windows treats these names as devices whatever follows the first dot, so only the part before it
// counts, in lower case and without trailing blanks: "NUL.txt" and "Com1 .log" are both reserved.
bool reserved_device_name(std::string_view segment) {
    std::string stem(segment.substr(0, segment.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (auto& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::set<std::string> names = {"con", "prn", "aux", "nul"};
    if (names.contains(stem)) return true;
    // The length test keeps stem[3] in range and limits the match to one digit from 1 to 9: "com1"
    // is reserved, "com0" and "com10" are not.
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
           stem[3] <= '9';
}

Result<void> check_segment(std::string_view s) {
    // Must stay first: the later test of the last character needs a segment that is not empty.
    if (s.empty() || s == ".") return fail("Leere oder aktuelle Pfadsegmente sind hier nicht erlaubt.");
    if (s == "..") return fail("Übergeordnete Pfadsegmente sind hier nicht erlaubt.");
    if (s.find('\0') != std::string_view::npos) return fail("Der relative Pfad enthält ein ungültiges Zeichen.");
    if (s.find('\\') != std::string_view::npos)
        return fail("Ein nativer Backslash in einem Pfadsegment ist im relativen Protokoll nicht darstellbar.");
    if (s.find(':') != std::string_view::npos) return fail("Doppelpunkte und NTFS-Datenströme sind hier nicht erlaubt.");
    // Windows drops trailing dots and blanks from names, so "a." and "a" would mean the same file
    // there. This also catches "...".
    if (s.back() == ' ' || s.back() == '.')
        return fail("Relative Pfadsegmente dürfen nicht mit Punkt oder Leerzeichen enden.");
    if (reserved_device_name(s)) return fail("Reservierte Windows-Gerätenamen sind hier nicht erlaubt.");
    return {};
}

} // namespace

// The answer equals the input when every segment passes; nothing is repaired or collapsed.
// "a/b.jpg" comes back unchanged, while "a//b", "a/./b" and "a/" are refused.
Result<std::string> normalize_relative(std::string_view text) {
    // An absolute path must not get through: joining it to a base folder with fs::path would
    // discard the base.
    if (text.empty() || text.front() == '/') return fail("Leere oder aktuelle Pfadsegmente sind hier nicht erlaubt.");
    std::string out;
    size_t start = 0;
    // The bound includes text.size() so that a trailing slash yields one more, empty segment: for
    // "a/" the second round starts at 2 and is refused.
    while (start <= text.size()) {
        const size_t end = std::min(text.find('/', start), text.size());
        const auto segment = text.substr(start, end - start);
        if (auto ok = check_segment(segment); !ok) return fail(ok.error());
        if (!out.empty()) out += '/';
        out += segment;
        start = end + 1;
    }
    return out;
}

Result<fs::path> to_path_buf(std::string_view text) {
    auto normal = normalize_relative(text);
    if (!normal) return fail(normal.error());
    return fs::path(*normal);
}

// Answers the last extension without its dot, with only ASCII letters lowered and so independent
// of the locale: "A.JPG" gives "jpg". A name without an extension, or one ending in a bare dot,
// gives an empty string.
std::string lowercase_extension(const fs::path& path) {
    const std::string ext = path.extension().string();
    if (ext.size() < 2) return {};
    std::string out = ext.substr(1);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_gallery_file(const fs::path& path) {
    static const std::set<std::string> kinds = {
        "jpg",  "jpeg", "png",  "gif",   "webp", "cr2",   "cr3",  "dng",    "nef",  "nrw",  "arw",   "sr2",
        "srf",  "raf",  "orf",  "rw2",   "pef",  "srw",   "raw",  "pdf",    "doc",  "docx", "xls",   "xlsx",
        "ppt",  "pptx", "odt",  "ods",   "odp",  "pages", "numbers", "key", "rtf",  "txt",  "csv",   "tsv",
        "htm",  "html", "md",   "markdown", "epub", "mov", "mp4",  "m4v",   "avi",  "mkv",  "mpg",   "m2v",
        "mts",  "3gp",  "3g2",  "wmv",   "asf",  "flv",   "ogv",  "vob",    "webm", "mpeg", "m2ts",  "divx",
        "qt",   "psd",  "xcf",  "indd",  "idml", "ai",    "zip",  "tar",    "tgz",  "bz2",  "rar",   "gz",
        "xz",   "7z",   "ttf",  "otf",   "ttc",  "otc",   "woff", "woff2",  "css",  "scss", "sass",  "less",
        "js",   "mjs",  "cjs",  "ts",    "jsx",  "tsx",   "vue",  "svelte", "py",   "rs",   "swift", "c",
        "h",    "cc",   "cpp",  "cxx",   "hpp",  "hxx",   "m",    "mm",     "go",   "java", "kt",    "kts",
        "cs",   "php",  "rb",   "lua",   "sql",  "graphql", "gql", "json",  "jsonc", "yaml", "yml",  "toml",
        "xml",  "plist", "gdl", "glb",   "gltf", "fbx",   "obj",  "stl",    "usd",  "usda", "usdc",  "usdz",
        "dae",  "ply",  "3ds",  "blend", "c4d",  "pln",   "pla",  "gsm",    "dxf",  "dwg",  "3mf",   "ifc",
        "kavra", "kavra-native"};
    // Only the last extension counts, so "backup.tar.gz" is accepted through "gz".
    if (kinds.contains(lowercase_extension(path))) return true;
    // These build files are known by their whole name, in any letter case; two of them have no
    // extension and the third ends in "txt".
    std::string name = path.filename().string();
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name == "dockerfile" || name == "makefile" || name == "cmakelists.txt";
}

// Accepts an "obj" file only if its first 64 KiB are free of control bytes other than tab and line
// ends and hold a line "v" with three finite numbers. A file that cannot be opened is no model.
bool is_wavefront_obj_file(const fs::path& path) {
    if (lowercase_extension(path) != "obj") return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string head(65536, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A shorter file fills only part of the buffer; the zero bytes left over would otherwise fail
    // the control byte test below.
    head.resize(static_cast<size_t>(in.gcount()));
    for (unsigned char c : head)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first != "v") continue;
        int finite = 0;
        std::string w;
        for (int i = 0; i < 3 && words >> w; ++i) {
            char* end = nullptr;
            const float f = std::strtof(w.c_str(), &end);
            // The whole word must be consumed: "1.5x" stops at the x and does not count.
            if (end && *end == '\0' && std::isfinite(f)) ++finite;
        }
        if (finite == 3) return true;
    }
    return false;
}

std::string new_uuid_v4() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters of UUID text and the closing NUL.
    std::array<char, 37> text{};
    uuid_unparse_lower(id, text.data());
    return std::string(text.data());
}

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Each group of three bytes becomes four symbols of six bits, and a short last group is filled up
// with "=". The single byte "A" (0x41) gives the values 16 and 16, thus "QQ==".
std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

// Strict decoding: the length must be a multiple of four, so unpadded text and line breaks are
// refused. Empty input gives empty output.
Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return fail("Invalid input length.");
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t n = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding is accepted only in the last two places of the last group. Elsewhere "="
            // falls through and fails as a symbol outside the alphabet, as does any symbol
            // following a "=".
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
                n <<= 6;
                continue;
            }
            const auto pos = kAlphabet.find(c);
            if (pos == std::string_view::npos || pad > 0)
                return fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(static_cast<uint8_t>(c)), i + k));
            n = (n << 6) | static_cast<uint32_t>(pos);
        }
        // Bits that padding makes surplus must be zero, so that each byte string has just one
        // accepted spelling. "QUI=" decodes to "AB"; "QUJ=" leaves 0x40 in the low byte and is
        // refused at its last real symbol.
        if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0))
            return fail(fmt::format("Invalid last symbol {}, offset {}.",
                                    static_cast<int>(static_cast<uint8_t>(text[i + 3 - pad])), i + 3 - pad));
        out += static_cast<char>((n >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

// Refuses objects that name a key twice, where the parser alone would accept the text and keep a
// single value. Duplicates are reported after parsing, so a syntax error takes precedence.
Result<Json> parse_strict(std::string_view text) {
    // One set of keys for each object still open, innermost last. The same key at different depths
    // is therefore fine, as in {"a":{"a":1}}.
    std::vector<std::set<std::string>> keys;
    std::string duplicate;
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            keys.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!keys.empty()) keys.pop_back();
            break;
        case Json::parse_event_t::key:
            // Only the first repeated key is kept for the message.
            if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty())
                duplicate = parsed.get<std::string>();
            break;
        default:
            break;
        }
        return true;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), callback);
        if (!duplicate.empty()) return fail(fmt::format("duplicate field `{}`", duplicate));
        return value;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The leading bits of the first byte give the length: 0xE2 starts three bytes. A stray
        // continuation byte such as 0x82 gives 0 and is refused.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        // The shift leaves just the payload bits of the first byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four.
        uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 2) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses values written longer than needed (C0 AF would be "/"), values above 0x10FFFF
        // and the surrogate range.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Valid text is copied unchanged; otherwise each byte that starts no valid sequence becomes one
// U+FFFD. E2 82 followed by "A" gives two replacement characters and then "A".
std::string lossy_utf8(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        const auto c = static_cast<unsigned char>(s[i]);
        size_t want = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (want && i + want <= s.size() && valid_utf8(s.substr(i, want))) {
            out.append(s.substr(i, want));
            len = want;
        } else {
            out += "\xEF\xBF\xBD";
        }
        // After a bad byte only that byte is skipped, so a valid character right behind it is
        // kept.
        i += len;
    }
    return out;
}

} // namespace kestrova::pending_core
