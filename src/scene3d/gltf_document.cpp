/*
 * Turns a .glb or .gltf path into a GlbDocument: the parsed JSON tree plus one buffer, described
 * by an offset and a length. parse_glb walks the chunks and leaves the binary data in the open
 * file, while parse_gltf loads its single buffer into memory from a data URI or a neighbouring
 * file. GlbDocument::range hides that difference from whoever reads the buffer. Failures travel as
 * Result values with a German message, and the small json_ helpers answer a missing or wrongly
 * typed value with nothing or an error, so untrusted JSON can be queried without exceptions.
 */
#include "scene3d/gltf_document.hpp"

#include "core/byte_order.hpp"
#include "core/file_access.hpp"
#include "core/ids.hpp"
#include "core/processors.hpp"
#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "scene3d/model_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

namespace kestrova::model_preview {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These are compared with little-endian reads, so the file holds the bytes in the opposite order
// to the digits here: 67 6C 54 46 for the first.
constexpr std::uint32_t kGlbMagic = 0x46546C67;
constexpr std::uint32_t kChunkJson = 0x4E4F534A;
constexpr std::uint32_t kChunkBin = 0x004E4942;

// A raw block without zero filling. Only the first `size` bytes hold data; the allocation may be
// larger and its rest is uninitialised.
struct Bytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
};

// Below this a file is read by one thread: starting more costs more than the faults they share.
constexpr std::size_t kParallelRead = std::size_t{16} << 20;

// Reads up to limit + 1 bytes, so a file that grew past the limit is seen as too large without reading it
// all.
Result<Bytes> read_up_to(scene3d::ModelFile& file, std::uint64_t limit) {
    // The extra byte leaves room to go past the limit: with a limit of 1000, a file of 1000 bytes
    // or more gets 1001, so a caller's `size > limit` test can become true. A file of 100 bytes
    // gets 101.
    const std::size_t capacity = static_cast<std::size_t>(std::min(file.size(), limit) + 1);
    Bytes out{std::make_unique_for_overwrite<std::uint8_t[]>(capacity), 0};
    // Has to come before the read, which is the first to write to these pages.
    scene3d::prefer_huge_pages(out.data.get(), capacity);
    const unsigned threads = capacity < kParallelRead ? 1 : std::clamp(available_processors(), 1u, 4u);
    auto n = scene3d::read_prefix(file, out.data.get(), capacity, threads);
    if (!n) return fail(n.error());
    // Normally less than the capacity, since that includes the extra byte; from here on this
    // count, not the allocation, is the size.
    out.size = *n;
    return out;
}

// The GLB header and chunk headers are read through a window of this size.
constexpr std::size_t kHeaderWindow = std::size_t{64} << 10;

// Exactly `size` bytes at `at`; a file that ends first was cut after it was opened.
Result<void> read_all_at(const scene3d::ModelFile& file, void* out, std::size_t size, std::size_t at) {
    auto* p = static_cast<std::uint8_t*>(out);
    // A read may deliver less than asked, so pointer, position and remainder advance together
    // until nothing is left. A size of 0 succeeds without reading.
    while (size > 0) {
        auto n = file.read_at(p, size, at);
        if (!n) return fail(fmt::format("GLB kann nicht gelesen werden: {}", n.error()));
        if (*n == 0) return fail("GLB-Daten sind abgeschnitten.");
        p += *n;
        at += *n;
        size -= *n;
    }
    return {};
}

// The depth callback throws out of the parser; this type tells it from the reader's own errors.
struct TooDeep {};

// Only the exact string "2.0" passes. A missing asset, a numeric 2.0 or "2.1" gives false; the
// is_string test has to precede get_ref, which throws on another type.
bool is_version_two(const json& root) {
    const json* asset = json_member(root, "asset");
    const json* version = asset ? json_member(*asset, "version") : nullptr;
    return version && version->is_string() && version->get_ref<const std::string&>() == "2.0";
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}

// A buffer file named by a .gltf: inside the model's canonical folder, visible, opened without following a
// last link and read from that descriptor only.
Result<Bytes> read_buffer_file(const fs::path& model, const std::string& uri) {
    // Refused on the text alone, before the file system is asked. An embedded zero byte would end
    // the path early for the system calls, so the name checked and the name opened could differ.
    if (uri.find('?') != std::string::npos || uri.find('#') != std::string::npos ||
        uri.find('\0') != std::string::npos || uri.find("://") != std::string::npos)
        return fail("Netzwerk- und Sonder-URIs werden für glTF-Vorschauen nicht geladen.");
    const fs::path relative(uri);
    if (relative.is_absolute()) return fail("Absolute glTF-Bufferpfade werden nicht geladen.");
    const fs::path parent = model.parent_path();
    // A bare file name has an empty parent path and ends here instead of being resolved against
    // the working directory.
    if (parent.empty()) return fail("glTF besitzt keinen gültigen Elternordner.");
    std::error_code ec;
    const fs::path folder = fs::canonical(parent, ec);
    if (ec) return fail(fmt::format("glTF-Elternordner kann nicht aufgelöst werden: {}", ec.message()));
    // Resolves `..` and links first, so the containment test below judges where the path really
    // ends: `sub/../../x.bin` is seen as lying outside. A buffer that does not exist already fails
    // here.
    const fs::path buffer = fs::canonical(folder / relative, ec);
    if (ec) return fail(fmt::format("glTF-Buffer kann nicht aufgelöst werden: {}", ec.message()));
    constexpr const char* kOutside = "glTF-Buffer liegt außerhalb des Modellordners.";
    // The first comparison catches a URI such as `.`, which resolves to the folder itself. With
    // `ec` passed, is_regular_file answers false on an error instead of throwing.
    if (buffer == folder || !file_access::within(folder, buffer) || !fs::is_regular_file(buffer, ec))
        return fail(kOutside);

    // `buffer` is canonical, so a link as its last part can only have appeared since it was
    // resolved; the open then refuses it.
    const file_access::OpenOptions options{.follow_last_link = false};
    const auto root = access::shared_manager().held_root_for(buffer);
    const auto rest = root ? file_access::remainder(root->path(), buffer) : std::nullopt;
    // Goes through the already held root when one covers the buffer and the rest of the path can
    // be formed; otherwise the full path is opened with the same options.
    auto opened = root && rest ? file_access::open_beneath(*root, *rest, options)
                               : file_access::open_checked(buffer, options);
    if (!opened) return fail(fmt::format("glTF-Buffer kann nicht gelesen werden: {}", opened.error().text));
    // Asks about the path the open reports, not the one requested, so the answer concerns the file
    // actually held.
    if (!folder_visibility::visible(opened->path, false)) return fail(folder_visibility::kNotVisible);
    constexpr const char* kSize = "glTF-Buffergröße liegt außerhalb des sicheren Bereichs.";
    const auto size = static_cast<std::uint64_t>(opened->st.st_size);
    if (size < 1 || size > kMaxGlbBytes) return fail(kSize);
    // The descriptor passes from `opened` to the ModelFile, so the size checked above and the
    // bytes read below come from the same open file, whatever the path names by then.
    scene3d::ModelFile file(opened->fd.release(), size);
    auto bytes = read_up_to(file, kMaxGlbBytes);
    if (!bytes) return fail(fmt::format("glTF-Buffer kann nicht gelesen werden: {}", bytes.error()));
    // The earlier size dates from the opening; a file that stood at the limit and has grown since
    // shows up here with one byte more.
    if (bytes->size > kMaxGlbBytes) return fail(kSize);
    return bytes;
}

// Takes the text after the `base64,` prefix. The limit applies to the decoded bytes, which are
// then copied into the same kind of block a file read gives.
Result<Bytes> decode_data_uri(std::string_view payload) {
    auto decoded = ids::base64_decode(payload);
    if (!decoded) return fail("glTF enthält einen ungültigen Base64-Buffer.");
    if (decoded->size() > kMaxGlbBytes) return fail("glTF-Buffer überschreitet das sichere Größenlimit.");
    // At least one byte is allocated even for an empty result; `size` stays 0, and parse_gltf then
    // refuses it because it demands a byteLength of at least 1.
    Bytes out{std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(decoded->size(), 1)),
              decoded->size()};
    std::memcpy(out.data.get(), decoded->data(), decoded->size());
    return out;
}

} // namespace

Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // The first test keeps the subtraction from wrapping, and no sum is formed that could
    // overflow. With 10 bytes, offset 6 is the last that passes; 7 leaves only 3.
    if (offset > bytes.size() || bytes.size() - offset < 4) return fail("GLB-Daten sind abgeschnitten.");
    const std::uint8_t* p = bytes.data() + offset;
    return load_le32(p);
}

Result<json> parse_json_text(std::string_view text) {
    // nlohmann parses without recursion, but hostile nesting would still make a tree nobody needs.
    const json::parser_callback_t depth_limit = [](int depth, json::parse_event_t event, json&) {
        // The depth passed for an opening bracket counts the containers around it, so the root has
        // 0. With a limit of 2, `[[1]]` passes at depths 0 and 1, and a third bracket arrives with
        // 2 and throws.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= static_cast<int>(kMaxJsonDepth))
            throw TooDeep{};
        // True keeps the value; false would silently drop it from the tree.
        return true;
    };
    // Both kinds of parse failure become a Result here. Other exceptions, such as running out of
    // memory, still pass through.
    try {
        return json::parse(text.begin(), text.end(), depth_limit);
    } catch (const TooDeep&) {
        return fail(fmt::format("Verschachtelung tiefer als {} Ebenen", kMaxJsonDepth));
    } catch (const json::exception& e) {
        return fail(std::string(e.what()));
    }
}

std::optional<float> json_number(const json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    const double d = value->get<double>();
    // Tested before the cast, because converting a double outside float's range is undefined: 1e39
    // gives nothing. Integers are accepted too, and a null pointer gives nothing, so a json_member
    // result can be passed straight in.
    if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) return std::nullopt;
    return static_cast<float>(d);
}

std::optional<std::uint64_t> json_unsigned(const json* value) {
    // The parser stores non-negative integers as unsigned, so 5 passes while -1, 5.0 and integers
    // too large for 64 bits give nothing.
    if (!value || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

// Answers null for a non-object as well as for an absent key, which lets lookups be chained. The
// pointer leads into the tree and holds only while that tree is neither changed nor destroyed. A
// key whose value is JSON null still gives a pointer.
const json* json_member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// For required fields: absent, negative and wrongly typed values all end in the same message,
// built from `label`.
Result<std::uint64_t> json_usize(const json* value, std::string_view label) {
    if (auto n = json_unsigned(value)) return *n;
    return fail(fmt::format("{} fehlt oder ist ungültig.", label));
}

Result<const json*> json_element(const json& root, std::string_view key, std::uint64_t index) {
    const json* list = json_member(root, key);
    // The index is compared at its full 64 bits before the cast below, so a huge value cannot be
    // cut down to a valid one.
    if (!list || !list->is_array() || index >= list->size())
        return fail(fmt::format("GLB-{}-Index {} ist ungültig.", key, index));
    return &(*list)[static_cast<std::size_t>(index)];
}

// Despite its general name it looks only in the `bufferViews` list.
Result<const json*> json_index(const json& root, std::uint64_t index) {
    return json_element(root, "bufferViews", index);
}

Result<std::array<float, 3>> json_vec(const json& object, std::string_view key,
                                      std::array<float, 3> fallback) {
    const json* value = json_member(object, key);
    // The fallback stands in for an absent key only. A value that is present but malformed, JSON
    // null included, is an error and not replaced.
    if (!value) return fallback;
    if (!value->is_array() || value->size() != 3)
        return fail(fmt::format("GLB-Knotenfeld {} ist ungültig.", key));
    std::array<float, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto n = json_number(&(*value)[i]);
        if (!n) return fail(fmt::format("GLB-Knotenfeld {} enthält einen ungültigen Wert.", key));
        out[i] = *n;
    }
    return out;
}

// Follows the same rule as json_vec, but the caller does the lookup and passes the result, null
// meaning absent.
Result<std::array<float, 4>> finite_factor(const json* value, std::array<float, 4> fallback) {
    if (!value) return fallback;
    if (!value->is_array() || value->size() != 4) return fail("GLB-Materialfaktor ist ungültig.");
    std::array<float, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto n = json_number(&(*value)[i]);
        if (!n) return fail("GLB-Materialfaktor enthält einen ungültigen Wert.");
        out[i] = *n;
    }
    return out;
}

Result<std::span<const std::uint8_t>> GlbDocument::range(std::size_t from, std::size_t count,
                                                         std::vector<std::uint8_t>& scratch) const {
    constexpr const char* kCut = "GLB-Daten sind abgeschnitten.";
    // `from` and `count` are relative to the buffer, not the file. With offset 100 and length 50,
    // from 40 and count 10 covers file bytes 140 to 149; count 11 fails. Subtracting only after
    // the first test avoids wrapping.
    if (from > length || count > length - from) return fail(kCut);
    // For a buffer in memory the span points straight into the document and `scratch` stays
    // untouched, so it must not outlive the document.
    if (!file) return std::span<const std::uint8_t>(bytes.get() + offset + from, count);
    // For a file the span points into `scratch`: the next call with the same vector overwrites it
    // and may move it, so a caller needing two ranges at once needs two vectors.
    scratch.resize(count);
    if (auto ok = read_all_at(*file, scratch.data(), count, offset + from); !ok) return fail(ok.error());
    return std::span<const std::uint8_t>(scratch.data(), count);
}

Result<GlbDocument> parse_glb(const fs::path& path) {
    auto file = scene3d::open_model_file(path);
    if (!file) return fail(fmt::format("GLB kann nicht gelesen werden: {}", file.error()));
    // 20 bytes are the 12-byte header and one 8-byte chunk header, the least that can be walked
    // below.
    if (file->size() < 20 || file->size() > kMaxGlbBytes)
        return fail("GLB-Dateigröße liegt außerhalb des sicheren Bereichs.");
    const auto size = static_cast<std::size_t>(file->size());

    // The header and the chunk headers through one small window: a file of many tiny chunks costs one read
    // per window, not one per chunk.
    std::vector<std::uint8_t> window(std::min<std::size_t>(size, kHeaderWindow));
    std::size_t window_at = 0, window_size = 0;
    auto u32_at = [&](std::size_t at) -> Result<std::uint32_t> {
        if (at > size || size - at < 4) return fail("GLB-Daten sind abgeschnitten.");
        // The window starts empty, so the first call reads. After a miss it begins at `at` itself;
        // at least 4 bytes remain there and the window has room for 20 or more, so the value lies
        // wholly inside.
        if (at < window_at || at + 4 > window_at + window_size) {
            const std::size_t want = std::min(window.size(), size - at);
            if (auto ok = read_all_at(*file, window.data(), want, at); !ok) return fail(ok.error());
            window_at = at;
            window_size = want;
        }
        return read_u32(std::span<const std::uint8_t>(window.data(), window_size), at - window_at);
    };
    // The first window holds the whole 12-byte header.
    auto magic = u32_at(0);
    if (!magic) return fail(magic.error());
    if (*magic != kGlbMagic) return fail("Datei besitzt keinen gültigen GLB-Header.");
    if (*u32_at(4) != 2) return fail("Nur GLB 2.0 wird für Modellvorschauen unterstützt.");
    // The match must be exact: trailing bytes are refused, and the chunk walk below can take `end
    // == size` as its only regular finish.
    if (*u32_at(8) != size) return fail("GLB-Längenangabe stimmt nicht mit der Datei überein.");

    std::optional<std::pair<std::size_t, std::size_t>> json_chunk, bin_chunk; // offset, length
    // Each pass moves on by at least the 8 bytes of a chunk header, so chunks of length 0 cannot
    // stall the loop. A remainder too short for a header fails in u32_at.
    for (std::size_t offset = 12;;) {
        auto length = u32_at(offset);
        if (!length) return fail(length.error());
        auto type = u32_at(offset + 4);
        if (!type) return fail(type.error());
        const std::size_t data = offset + 8;
        // Both header reads succeeded, so `data` is at most `size` and the subtraction cannot
        // wrap. A first chunk of 100 bytes has its data at 20 and the next header at 120.
        if (*length > size - data) return fail("GLB-Chunk reicht über das Dateiende hinaus.");
        const std::size_t end = data + *length;
        // The first chunk of each kind counts; repeats and unknown types are stepped over, and the
        // order of the two does not matter.
        if (*type == kChunkJson && !json_chunk) json_chunk = {data, *length};
        if (*type == kChunkBin && !bin_chunk) bin_chunk = {data, *length};
        if (end == size) break;
        offset = end;
    }
    if (!json_chunk) return fail("GLB enthält keinen JSON-Chunk.");
    // Checked before the string below is allocated with this length.
    if (json_chunk->second > kMaxGltfJsonBytes)
        return fail("GLB-JSON überschreitet das sichere Größenlimit.");
    std::string json_bytes(json_chunk->second, '\0');
    if (auto ok = read_all_at(*file, json_bytes.data(), json_bytes.size(), json_chunk->first); !ok)
        return fail(ok.error());
    std::string_view text(json_bytes);
    // GLB chunks are padded to a multiple of four bytes, so the filling is cut off before the
    // parse. A chunk of nothing but padding becomes empty text, which the parser rejects.
    while (!text.empty() && (text.back() == '\0' || text.back() == '\t' || text.back() == '\n' ||
                             text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    auto root = parse_json_text(text);
    if (!root) return fail(fmt::format("GLB-JSON ist ungültig: {}", root.error()));
    if (!is_version_two(*root)) return fail("GLB beschreibt kein glTF-2.0-Modell.");
    if (!bin_chunk) return fail("GLB enthält keinen BIN-Chunk.");

    constexpr const char* kNoBuffer = "GLB enthält keinen gültigen eingebetteten Buffer.";
    const json* buffers = json_member(*root, "buffers");
    if (!buffers || !buffers->is_array() || buffers->empty()) return fail(kNoBuffer);
    const json& first = (*buffers)[0];
    if (json_member(first, "uri")) return fail("Externe GLB-Buffer werden für Vorschauen nicht geladen.");
    const auto length = json_unsigned(json_member(first, "byteLength"));
    if (!length) return fail(kNoBuffer);
    // The chunk may be longer because of its padding: a byteLength of 101 in a chunk of 104 is
    // fine, and range() then stops at 101.
    if (*length > bin_chunk->second) return fail("GLB-BIN-Chunk ist kürzer als im JSON angegeben.");

    // The binary data has not been read at this point. The document keeps the file open and knows
    // where the buffer starts, so range() fetches just the pieces asked for.
    return GlbDocument{.file = std::make_shared<const scene3d::ModelFile>(std::move(*file)),
                       .size = size,
                       .json = std::move(*root),
                       .offset = bin_chunk->first,
                       .length = static_cast<std::size_t>(*length)};
}

Result<GlbDocument> parse_gltf(const fs::path& path) {
    auto file = scene3d::open_model_file(path);
    if (!file) return fail(fmt::format("glTF kann nicht gelesen werden: {}", file.error()));
    if (file->size() < 2 || file->size() > kMaxGltfJsonBytes)
        return fail("glTF-Dateigröße liegt außerhalb des sicheren Bereichs.");
    auto read = read_up_to(*file, kMaxGltfJsonBytes);
    if (!read) return fail(fmt::format("glTF kann nicht gelesen werden: {}", read.error()));
    if (read->size > kMaxGltfJsonBytes) return fail("glTF-JSON überschreitet das sichere Größenlimit.");
    auto root =
        parse_json_text(std::string_view(reinterpret_cast<const char*>(read->data.get()), read->size));
    if (!root) return fail(fmt::format("glTF-JSON ist ungültig: {}", root.error()));
    if (!is_version_two(*root)) return fail("Datei beschreibt kein glTF-2.0-Modell.");

    const json* buffers = json_member(*root, "buffers");
    if (!buffers || !buffers->is_array()) return fail("glTF enthält keinen Buffer.");
    // Stricter than parse_glb, which takes the first buffer and ignores further ones.
    if (buffers->size() != 1) return fail("Die begrenzte glTF-Vorschau unterstützt genau einen Buffer.");
    const json& buffer = (*buffers)[0];
    auto length = json_usize(json_member(buffer, "byteLength"), "glTF-Bufferlänge");
    if (!length) return fail(length.error());
    // The declared length is judged before a buffer is decoded or opened. It also rules out 0, so
    // an empty buffer fails the comparison further down.
    if (*length < 1 || *length > kMaxGlbBytes)
        return fail("glTF-Buffergröße liegt außerhalb des sicheren Bereichs.");
    const json* uri = json_member(buffer, "uri");
    if (!uri || !uri->is_string()) return fail("glTF-Buffer besitzt keine URI.");
    // A reference into `root`, so it has to be used up before the tree is moved into the document
    // below.
    const std::string& text = uri->get_ref<const std::string&>();

    constexpr std::string_view kOctet = "data:application/octet-stream;base64,";
    constexpr std::string_view kGltfBuffer = "data:application/gltf-buffer;base64,";
    // The prefixes must match exactly, case included. Any other text, other `data:` forms among
    // them, is treated as a file name and meets the checks there.
    Result<Bytes> bytes = starts_with(text, kOctet)        ? decode_data_uri(text.substr(kOctet.size()))
                          : starts_with(text, kGltfBuffer) ? decode_data_uri(text.substr(kGltfBuffer.size()))
                                                           : read_buffer_file(path, text);
    if (!bytes) return fail(bytes.error());
    // Extra bytes are accepted: `size` records what was loaded, while `length` limits what range()
    // hands out.
    if (bytes->size < *length) return fail("glTF-Buffer ist kürzer als im JSON angegeben.");
    // `file` stays unset, which is how range() knows to answer from `bytes`; the buffer starts at
    // offset 0 there.
    return GlbDocument{.bytes = std::move(bytes->data),
                       .size = bytes->size,
                       .json = std::move(*root),
                       .offset = 0,
                       .length = static_cast<std::size_t>(*length)};
}

} // namespace kestrova::model_preview
