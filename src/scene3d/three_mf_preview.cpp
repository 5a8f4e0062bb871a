/*
 * Turns a 3MF package into one triangle mesh and passes it on as a thumbnail or a viewer scene.
 * Under one lock, decode_3mf reads the file, extract_model_xml finds and unpacks the model part,
 * parse_model_xml streams it into objects and build items, and assemble_mesh places the objects in
 * one shared vertex list. The ZIP step works on offsets into the file's bytes, and its checks run
 * in order, since later reads rely on the ranges that earlier ones proved. While the XML is read,
 * State carries the open object between events. Failures travel up as Result values with a German
 * message.
 */
#include "scene3d/three_mf_preview.hpp"

#include "core/byte_order.hpp"
#include "core/decimal_float.hpp"
#include "core/text.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/triangle_scene.hpp"
#include "scene3d/xml_pull.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrova::three_mf_preview {

namespace {

namespace fs = std::filesystem;
using xml_pull::Event;

constexpr const char* kTruncated = "3MF-ZIP-Daten sind abgeschnitten.";
constexpr const char* kBadTransform = "3MF-Build-Transformation ist ungültig.";
// Also serves as a marker: decode_3mf compares the reader's error with this text to decide whether
// to put the general read prefix before it.
constexpr const char* kTooLarge = "3MF-Dateigröße änderte sich außerhalb des sicheren Bereichs.";

// Matches the "PK" bytes and then the two that tell ZIP records apart: 05 06 for the end record,
// 01 02 for a directory entry, 03 04 for a local header. The offset is compared with the size
// first, so the subtraction cannot wrap; an offset too near the end is a plain mismatch, not an
// error.
bool signature_at(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint8_t third,
                  std::uint8_t fourth) {
    if (offset > bytes.size() || bytes.size() - offset < 4) return false;
    return bytes[offset] == 0x50 && bytes[offset + 1] == 0x4B && bytes[offset + 2] == third &&
           bytes[offset + 3] == fourth;
}

// Raw deflate into at most kMaxModelBytes + 1 bytes: a lying size field cannot make the buffer grow further.
// The buffer is taken once at the recorded size and one byte more, so it is never copied while growing; a
// part inflating past that is wrong whatever follows, yet the rest is still inflated (into scratch, up to the
// cap) so a damaged stream reports its own error as it would into a growing buffer.
Result<std::vector<std::uint8_t>> inflate_raw(std::span<const std::uint8_t> input, std::uint32_t expected) {
    constexpr const char* kPrefix = "3MF-Model-XML kann nicht dekomprimiert werden: ";
    // One byte past the limit, so a part that inflates too far can be told from one that ends
    // exactly on it.
    constexpr std::size_t kCap = std::size_t{kMaxModelBytes} + 1;
    z_stream z{};
    // Negative window bits select raw deflate, as ZIP stores it, without the zlib header and
    // checksum; 15 allows the full 32 KiB window.
    if (inflateInit2(&z, -15) != Z_OK) return fail(std::string(kPrefix) + "zlib startet nicht");
    // Deflate gives at most 1,032 bytes a byte of input: a larger recorded size is a lie that would take the
    // whole buffer for a stream too short to fill it.
    const std::size_t most = input.size() * 1032 + 1024;
    // For 100 input bytes with a recorded size of 1,000,000, the room is 100 * 1032 + 1024 =
    // 104,224 bytes. With an honest size of 10 it is 11: the spare byte lets a longer stream show
    // itself as a size mismatch in extract_model_xml.
    const std::size_t room = std::min({std::size_t{expected} + 1, kCap, most});
    std::vector<std::uint8_t> out;
    out.reserve(room);
    // Comes between reserve and resize because resize is the first to write the memory; the
    // pointer stays valid as the resize fits the reserved room.
    scene3d::prefer_huge_pages(out.data(), room);
    out.resize(room);
    std::vector<std::uint8_t> scratch;
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size()); // at most the 512 MiB file
    std::size_t produced = 0;                     // kept or not
    std::string error;
    // Reaching the cap ends the loop without an error of its own; the caller's size comparison
    // then rejects the part.
    while (produced < kCap) {
        if (produced < room) {
            z.next_out = out.data() + produced;
            z.avail_out = static_cast<uInt>(room - produced);
        } else {
            // The same 64 KiB are overwritten in each round past the room; these bytes are counted
            // but not kept.
            scratch.resize(std::size_t{1} << 16);
            z.next_out = scratch.data();
            z.avail_out = static_cast<uInt>(std::min(scratch.size(), kCap - produced));
        }
        const uInt offered = z.avail_out;
        const int r = inflate(&z, Z_NO_FLUSH);
        // zlib lowers avail_out by what it wrote, so the difference is this call's output
        // whichever buffer was offered.
        produced += offered - z.avail_out;
        if (r == Z_STREAM_END) break;
        if (r == Z_OK) continue;
        // Output room is never zero here, so a buffer error means the input ran out before the end
        // of the stream. zlib may leave msg null, hence the fallback to the code's general text.
        // The text is copied into a string before inflateEnd releases the stream.
        error = r == Z_BUF_ERROR ? "Datenstrom endet unerwartet" : (z.msg != nullptr ? z.msg : zError(r));
        break;
    }
    inflateEnd(&z);
    if (!error.empty()) return fail(kPrefix + error);
    // Cuts the buffer to the bytes really produced; output that went to scratch lies past the room
    // and is left out.
    out.resize(std::min(produced, room));
    return out;
}

// Drops a namespace prefix without resolving it: "m:vertex" and "vertex" both give "vertex".
std::string_view local_name(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// One element's attributes, split on the first lookup only: a vertex asks for three.
class ElementAttributes {
public:
    ElementAttributes(const xml_pull::Reader& reader, std::vector<xml_pull::Attribute>& list)
        : reader_(reader), list_(list) {}

    // Has three outcomes: an error for attributes that cannot be split or a value that is not
    // UTF-8, an empty optional for a missing attribute, else the value as written. Names are
    // compared whole, prefix included, and the first match wins. UTF-8 is checked only for the
    // value asked for.
    Result<std::optional<std::string_view>> get(std::string_view name) {
        if (!split_) {
            if (auto ok = reader_.attributes(list_); !ok)
                return fail("3MF-XML-Attribut ist ungültig: " + ok.error());
            split_ = true;
        }
        for (const auto& a : list_) {
            if (a.name != name) continue;
            if (!text::is_valid_utf8(a.raw_value)) return fail("3MF-XML-Attribut ist kein UTF-8.");
            return std::optional<std::string_view>(a.raw_value);
        }
        return std::optional<std::string_view>();
    }

private:
    const xml_pull::Reader& reader_;
    // Borrowed from State, so its capacity carries over between elements. Two live objects on the
    // same list would overwrite one another's attributes.
    std::vector<xml_pull::Attribute>& list_;
    bool split_ = false;
};

Result<float> required_f32(ElementAttributes& attributes, std::string_view name, std::string_view label) {
    auto value = attributes.get(name);
    if (!value) return fail(value.error());
    if (!*value) return fail(fmt::format("3MF-{} fehlt.", label));
    const auto number = parse_decimal_float(**value);
    // Infinity and NaN are refused here so that the bounds and transforms computed later start
    // from finite numbers.
    if (!number || !std::isfinite(*number)) return fail(fmt::format("3MF-{} ist ungültig.", label));
    return *number;
}

Result<std::uint32_t> required_u32(ElementAttributes& attributes, std::string_view name,
                                   std::string_view label) {
    auto value = attributes.get(name);
    if (!value) return fail(value.error());
    if (!*value) return fail(fmt::format("3MF-{} fehlt.", label));
    std::string_view digits = **value;
    // std::from_chars takes no leading plus, so one is removed: "+7" gives 7, while "++7" still
    // fails.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The whole text must be used up: "12a" stops early, "-1" has no unsigned form and 4294967296
    // is out of range, so all three fail.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
        return fail(fmt::format("3MF-{} ist ungültig.", label));
    return number;
}

// What the parser carries from one XML event to the next. `open` collects the mesh while `open_id`
// is set, and moves into the model when the object ends.
struct State {
    Model model;
    std::optional<std::uint32_t> open_id;
    ObjectMesh open;
    std::vector<xml_pull::Attribute> attributes; // reused by every element
};

// Shared by both forms of an item, self-closing or with content. The object ID is not looked up
// here; assemble_mesh resolves it once the whole model is read. A missing transform becomes the
// identity in parse_transform.
Result<void> handle_item(const xml_pull::Reader& reader, State& s) {
    if (s.model.items.size() >= kMaxBuildItems) return fail("3MF enthält zu viele Build-Elemente.");
    ElementAttributes attributes(reader, s.attributes);
    auto id = required_u32(attributes, "objectid", "Build-Objekt-ID");
    if (!id) return fail(id.error());
    auto text = attributes.get("transform");
    if (!text) return fail(text.error());
    auto transform = parse_transform(*text);
    if (!transform) return fail(transform.error());
    s.model.items.push_back({.transform = *transform, .object_id = *id});
    return {};
}

// Handles self-closing elements, the only form in which vertices and triangles are collected.
// Other names pass without effect, so an empty object element opens nothing.
Result<void> handle_empty_element(const xml_pull::Reader& reader, std::string_view name, State& s) {
    if (name == "vertex") {
        if (!s.open_id) return fail("3MF-Vertex steht außerhalb eines Objekts.");
        if (s.open.vertices.size() >= kMaxObjectVertices)
            return fail("3MF-Objekt überschreitet das sichere Vertexlimit.");
        Vec3 v{};
        ElementAttributes attributes(reader, s.attributes);
        static constexpr std::pair<std::string_view, std::string_view> kAxes[] = {
            {"x", "Vertex-X"}, {"y", "Vertex-Y"}, {"z", "Vertex-Z"}};
        for (int k = 0; k < 3; ++k) {
            auto c = required_f32(attributes, kAxes[k].first, kAxes[k].second);
            if (!c) return fail(c.error());
            v[k] = *c;
        }
        s.open.vertices.push_back(v);
    } else if (name == "triangle") {
        if (!s.open_id) return fail("3MF-Dreieck steht außerhalb eines Objekts.");
        // Counts the triangles kept so far; degenerate ones dropped below do not use up the limit.
        if (s.open.triangles.size() >= kMaxObjectTriangles)
            return fail("3MF-Objekt überschreitet das sichere Dreieckslimit.");
        viewer_scene::Triangle t{};
        ElementAttributes attributes(reader, s.attributes);
        static constexpr std::string_view kCorners[] = {"v1", "v2", "v3"};
        for (int k = 0; k < 3; ++k) {
            auto index = required_u32(attributes, kCorners[k], "Dreieckindex");
            if (!index) return fail(index.error());
            // Compares with the vertices read so far, so an object's vertices must precede the
            // triangles that use them. After three vertices the valid indices are 0 to 2.
            if (*index >= s.open.vertices.size())
                return fail("3MF-Dreieck verweist auf einen ungültigen Vertex.");
            t[k] = *index;
        }
        // A triangle naming one vertex twice has no area and is dropped without an error, after
        // its indices were checked.
        if (t[0] != t[1] && t[1] != t[2] && t[0] != t[2]) s.open.triangles.push_back(t);
    } else if (name == "item") {
        return handle_item(reader, s);
    }
    return {};
}

} // namespace

// The guarded value is empty: the lock protects no data and only keeps decodes from overlapping.
// The local static is created on the first call, which C++ makes thread-safe.
Guarded<std::monostate>& THREE_MF_PARSE_LOCK() {
    static Guarded<std::monostate> lock("Die 3MF-Vorschausperre ist beschädigt.");
    return lock;
}

// Reads a little-endian field, as ZIP stores them. Offsets are 64-bit and checked before the
// subtraction, so an offset past the end gives the truncation error instead of wrapping.
Result<std::uint16_t> read_u16(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 2) return fail(kTruncated);
    return load_le16(bytes.data() + offset);
}

Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 4) return fail(kTruncated);
    return load_le32(bytes.data() + offset);
}

Result<std::vector<std::uint8_t>> extract_model_xml(std::span<const std::uint8_t> bytes) {
    std::optional<std::uint64_t> end_record;
    if (bytes.size() >= 4) {
        // The end record has 22 fixed bytes and a comment of up to 65,535, so its signature starts
        // in the last 65,557 bytes. In a file of 100,000 bytes the search runs from 99,996 down to
        // 34,443.
        const std::uint64_t lowest = bytes.size() > kEndSearchBytes ? bytes.size() - kEndSearchBytes : 0;
        // Searches backwards, so the match nearest the end of the file wins. The loop leaves
        // through its breaks because an unsigned counter would wrap below zero when `lowest` is 0.
        for (std::uint64_t at = bytes.size() - 4;; --at) {
            if (signature_at(bytes, at, 0x05, 0x06)) {
                end_record = at;
                break;
            }
            if (at == lowest) break;
        }
    }
    if (!end_record) return fail("3MF besitzt kein gültiges ZIP-Endverzeichnis.");
    const std::uint64_t eocd = *end_record;
    auto disk = read_u16(bytes, eocd + 4);
    if (!disk) return fail(disk.error());
    auto directory_disk = read_u16(bytes, eocd + 6);
    if (!directory_disk) return fail(directory_disk.error());
    if (*disk != 0 || *directory_disk != 0)
        return fail("Mehrteilige 3MF-ZIP-Archive werden nicht unterstützt.");
    auto entries = read_u16(bytes, eocd + 10);
    if (!entries) return fail(entries.error());
    if (*entries < 1 || *entries > kMaxEntries)
        return fail("3MF-Archiveinträge liegen außerhalb des sicheren Bereichs.");
    auto directory_size = read_u32(bytes, eocd + 12);
    if (!directory_size) return fail(directory_size.error());
    auto directory_offset = read_u32(bytes, eocd + 16);
    if (!directory_offset) return fail(directory_offset.error());
    // Added in 64 bits, as two 32-bit fields could wrap to a small sum. Keeping the end at or
    // before the end record also keeps the whole directory inside the file.
    const std::uint64_t directory_end = std::uint64_t{*directory_offset} + *directory_size;
    if (directory_end > eocd) return fail("3MF-Zentralverzeichnis ist ungültig.");

    struct Chosen {
        std::uint16_t flags, method;
        std::uint32_t crc, compressed, uncompressed, local_offset;
    };
    std::optional<Chosen> chosen;
    std::uint64_t at = *directory_offset;
    for (std::uint32_t i = 0; i < *entries; ++i) {
        if (at + 4 > directory_end || !signature_at(bytes, at, 0x01, 0x02))
            return fail("3MF-Zentralverzeichnis ist beschädigt.");
        auto flags = read_u16(bytes, at + 8);
        auto method = read_u16(bytes, at + 10);
        auto crc = read_u32(bytes, at + 16);
        auto compressed = read_u32(bytes, at + 20);
        auto uncompressed = read_u32(bytes, at + 24);
        auto name_length = read_u16(bytes, at + 28);
        auto extra_length = read_u16(bytes, at + 30);
        auto comment_length = read_u16(bytes, at + 32);
        auto local_offset = read_u32(bytes, at + 42);
        // The fields are read first and checked together here, which works because a read past the
        // end returns an error and touches no memory. Nothing may dereference them above these two
        // loops.
        for (const auto* field : {&flags, &method, &name_length, &extra_length, &comment_length})
            if (!*field) return fail(field->error());
        for (const auto* field : {&crc, &compressed, &uncompressed, &local_offset})
            if (!*field) return fail(field->error());
        const std::uint64_t name_start = at + 46;
        // Must come before the name view is made: the directory ends inside the file, so a name
        // that ends within it does too.
        if (name_start + *name_length > directory_end) return fail("3MF-ZIP-Dateiname ist abgeschnitten.");
        const std::string_view name(reinterpret_cast<const char*>(bytes.data() + name_start), *name_length);
        if (!text::is_valid_utf8(name)) return fail("3MF-ZIP-Dateiname ist kein UTF-8.");
        const std::uint64_t next = name_start + *name_length + *extra_length + *comment_length;
        if (next > directory_end) return fail("3MF-Zentralverzeichniseintrag ist abgeschnitten.");
        const std::string lower = text::ascii_lower(name);
        const Chosen entry{*flags, *method, *crc, *compressed, *uncompressed, *local_offset};
        // The usual model path, compared without ASCII case, wins over an earlier fallback and
        // ends the scan, so entries after it are not examined.
        if (lower == "3d/3dmodel.model") {
            chosen = entry;
            break;
        }
        // Otherwise the first entry ending in ".model" is kept. With "3D/a.model" before
        // "3D/3dmodel.model", the first is noted and then replaced by the second.
        if (!chosen && lower.ends_with(".model")) chosen = entry;
        at = next;
    }
    if (!chosen) return fail("3MF enthält keine Model-XML-Datei.");
    // Bit 0 of the ZIP flags marks an encrypted entry.
    if ((chosen->flags & 1) != 0) return fail("Verschlüsselte 3MF-Inhalte werden nicht geöffnet.");
    // Checked before any buffer is sized from this field, and it keeps the later casts to zlib's
    // 32-bit counts exact.
    if (chosen->uncompressed < 1 || chosen->uncompressed > kMaxModelBytes)
        return fail("3MF-Model-XML liegt außerhalb des sicheren Größenbereichs.");
    if (chosen->method != 0 && chosen->method != 8)
        return fail("3MF-Model-XML verwendet eine nicht unterstützte ZIP-Kompression.");

    // Sizes and checksum stay those of the central directory, since a local header may leave them
    // zero when a data descriptor follows. Only the name and extra lengths are taken from here,
    // because the local extra field can differ in length from the directory's.
    const std::uint64_t local = chosen->local_offset;
    if (!signature_at(bytes, local, 0x03, 0x04)) return fail("3MF-ZIP-Lokaleintrag ist ungültig.");
    auto local_name_length = read_u16(bytes, local + 26);
    if (!local_name_length) return fail(local_name_length.error());
    auto local_extra_length = read_u16(bytes, local + 28);
    if (!local_extra_length) return fail(local_extra_length.error());
    // The data follows the 30 fixed bytes, the name and the extra field: a header at 0 with a
    // 16-byte name and no extra field puts it at 46.
    const std::uint64_t data_start = local + 30 + *local_name_length + *local_extra_length;
    const std::uint64_t data_end = data_start + chosen->compressed;
    if (data_end > bytes.size()) return fail("3MF-ZIP-Inhalt ist abgeschnitten.");
    const auto data = bytes.subspan(static_cast<std::size_t>(data_start), chosen->compressed);

    std::vector<std::uint8_t> content;
    if (chosen->method == 0) {
        content.assign(data.begin(), data.end());
    } else {
        auto inflated = inflate_raw(data, chosen->uncompressed);
        if (!inflated) return fail(inflated.error());
        content = std::move(*inflated);
    }
    // For a stored part this also demands equal compressed and uncompressed sizes; for a deflated
    // one it catches streams that end short or run over.
    if (content.size() != chosen->uncompressed)
        return fail("3MF-Model-XML-Größe stimmt nicht mit dem ZIP-Eintrag überein.");
    if (crc32(0L, content.data(), static_cast<uInt>(content.size())) != chosen->crc)
        return fail("3MF-Model-XML besitzt eine ungültige Prüfsumme.");
    return content;
}

// A missing attribute means the identity, but one that is present must hold exactly twelve finite
// numbers, so an empty string fails.
Result<Transform> parse_transform(std::optional<std::string_view> text) {
    if (!text) return kIdentity;
    Transform m{};
    std::size_t count = 0;
    xml_pull::Words words(*text);
    for (auto piece = words.next(); !piece.empty(); piece = words.next()) {
        const auto value = parse_decimal_float(piece);
        // The count is tested before the write below, so a thirteenth number fails instead of
        // landing past the array.
        if (!value || !std::isfinite(*value) || count == m.size()) return fail(kBadTransform);
        m[count++] = *value;
    }
    if (count != m.size()) return fail(kBadTransform);
    return m;
}

Result<Model> parse_model_xml(std::span<const std::uint8_t> xml) {
    xml_pull::Reader reader(xml_pull::memory_source(xml));
    State s;
    std::uint64_t elements = 0;
    std::size_t depth = 0;
    for (;;) {
        auto event = reader.next();
        if (!event) return fail("3MF-Model-XML ist ungültig: " + event.error());
        const std::string_view name = local_name(reader.name());
        switch (*event) {
        case Event::Start:
            if (++depth > kMaxDepth || ++elements > kMaxElements)
                return fail("3MF-XML überschreitet die sicheren Strukturgrenzen.");
            if (name == "object") {
                // An object may not start inside another, as State has room for one open mesh. The
                // limit counts stored objects, not those dropped for lack of a mesh.
                if (s.open_id || s.model.objects.size() >= kMaxObjects)
                    return fail("3MF enthält zu viele oder verschachtelte Objekte.");
                ElementAttributes attributes(reader, s.attributes);
                auto id = required_u32(attributes, "id", "Objekt-ID");
                if (!id) return fail(id.error());
                s.open_id = *id;
                s.open = {};
            } else if (name == "item") {
                if (auto ok = handle_item(reader, s); !ok) return fail(ok.error());
            }
            break;
        // A self-closing element has no end event, so it counts towards the elements but leaves
        // the depth alone.
        case Event::Empty:
            if (++elements > kMaxElements) return fail("3MF-XML enthält zu viele Elemente.");
            if (auto ok = handle_empty_element(reader, name, s); !ok) return fail(ok.error());
            break;
        case Event::End:
            if (name == "object") {
                if (!s.open_id) return fail("3MF-Objektende ist unerwartet.");
                const std::uint32_t id = *s.open_id;
                s.open_id.reset();
                // An object without vertices or kept triangles, such as one made only of
                // components, is not stored. Its ID is then not checked for duplicates either, and
                // build items naming it are skipped in assemble_mesh.
                if (!s.open.vertices.empty() && !s.open.triangles.empty()) {
                    if (s.model.objects.contains(id)) return fail("3MF enthält doppelte Objekt-IDs.");
                    s.model.objects.emplace(id, std::move(s.open));
                }
                // Starts the next object from empty lists, whether the mesh was moved out or
                // dropped.
                s.open = {};
            }
            if (depth > 0) --depth;
            break;
        case Event::Eof:
            if (s.open_id) return fail("3MF-Objekt ist nicht abgeschlossen.");
            return std::move(s.model);
        default:
            break;
        }
    }
}

Result<PreviewMesh> assemble_mesh(const Model& model) {
    std::vector<BuildItem> defaults;
    // Without build items, each stored object is placed once, untransformed. The order is that of
    // the unordered map and so not fixed.
    if (model.items.empty())
        for (const auto& [id, object] : model.objects)
            defaults.push_back({.transform = kIdentity, .object_id = id});
    const auto& items = model.items.empty() ? defaults : model.items;
    PreviewMesh mesh;
    for (const BuildItem& item : items) {
        const auto found = model.objects.find(item.object_id);
        // An item may name an object that has no stored mesh; it adds nothing, and only a wholly
        // empty result fails at the end.
        if (found == model.objects.end()) continue;
        const ObjectMesh& object = found->second;
        // Tested per placement before anything is appended: an object of 1,500,000 vertices fits
        // once, but a second item using it would make 3,000,000 and fail.
        if (mesh.positions.size() + object.vertices.size() > kMaxVertices)
            return fail("3MF überschreitet das sichere Vertexlimit.");
        if (mesh.triangles.size() + object.triangles.size() > kMaxTriangles)
            return fail("3MF überschreitet das sichere Dreieckslimit.");
        const auto& m = item.transform;
        // Object indices start at 0, so they are shifted by the vertices already placed: after 8
        // vertices, triangle (0, 1, 2) becomes (8, 9, 10).
        const std::size_t base = mesh.positions.size();
        for (const Vec3& v : object.vertices) {
            // Each coordinate takes a column of the matrix, with m[9] to m[11] as the shift: the
            // identity with m[9] = 10 moves (1, 2, 3) to (11, 2, 3).
            const Vec3 p{((m[0] * v[0] + m[3] * v[1]) + m[6] * v[2]) + m[9],
                         ((m[1] * v[0] + m[4] * v[1]) + m[7] * v[2]) + m[10],
                         ((m[2] * v[0] + m[5] * v[1]) + m[8] * v[2]) + m[11]};
            // Finite factors can still overflow a float when multiplied or added, so the result is
            // tested again.
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                return fail("3MF-Transformation erzeugt ungültige Koordinaten.");
            mesh.positions.push_back(p);
        }
        for (const auto& t : object.triangles)
            mesh.triangles.push_back({t[0] + base, t[1] + base, t[2] + base});
    }
    if (mesh.positions.size() < 3 || mesh.triangles.empty())
        return fail("3MF enthält keine direkt darstellbare Meshgeometrie.");
    return mesh;
}

Result<PreviewMesh> decode_3mf(const fs::path& path) {
    if (!scene3d::has_extension(path, "3mf")) return fail("Der 3MF-Renderer unterstützt nur 3MF-Dateien.");
    auto locked = THREE_MF_PARSE_LOCK().with([&](std::monostate&) -> Result<PreviewMesh> {
        auto file = scene3d::open_model_file(path);
        if (!file) return fail("3MF kann nicht gelesen werden: " + file.error());
        // Refuses by size before the content is read. The read below gets the same upper limit
        // again, as the file may change in between.
        if (file->size() < kMinFileBytes || file->size() > kMaxFileBytes)
            return fail("3MF-Dateigröße liegt außerhalb des sicheren Bereichs.");
        auto bytes = scene3d::read_model_file(*file, kMaxFileBytes, kTooLarge);
        if (!bytes)
            return fail(bytes.error() == kTooLarge ? bytes.error()
                                                   : "3MF kann nicht gelesen werden: " + bytes.error());
        auto xml = extract_model_xml(*bytes);
        if (!xml) return fail(xml.error());
        // The XML has its own buffer, so the package bytes, up to 512 MiB, are given back before
        // the parser builds its lists. clear alone would keep the capacity.
        bytes->clear();
        bytes->shrink_to_fit();
        auto model = parse_model_xml(*xml);
        if (!model) return fail(model.error());
        return assemble_mesh(*model);
    });
    if (!locked) return fail(locked.error());
    return std::move(*locked);
}

// Decodes in full and then hands both lists over to the renderer without copying them.
Result<model_preview::RgbImage> render_3mf_thumbnail(const fs::path& path, std::uint32_t side) {
    auto mesh = decode_3mf(path);
    if (!mesh) return fail(mesh.error());
    return model_preview::render_indexed_triangle_mesh(std::move(mesh->positions), std::move(mesh->triangles),
                                                       side);
}

Result<viewer_scene::ViewerScene> load_3mf_viewer_scene(const fs::path& path) {
    auto mesh = decode_3mf(path);
    if (!mesh) return fail(mesh.error());
    // Counts the triangles of the assembled mesh, so degenerate ones dropped by the parser are not
    // included and an object placed twice counts twice. triangle_scene reduces the mesh if this
    // passes its budget, and reports this number as the source count.
    const std::uint64_t count = mesh->triangles.size();
    return viewer_scene::triangle_scene("3mf", std::move(mesh->positions), std::move(mesh->triangles), count);
}

} // namespace kestrova::three_mf_preview
