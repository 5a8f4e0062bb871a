/*
 * Streams a COLLADA document event by event into one indexed triangle mesh, then hands it on as a
 * viewer scene or a rendered thumbnail. The event loop passes one State to the start, text and end
 * handlers: start tags open builders and captures, text fills a shared buffer, and end tags parse
 * that buffer and store the result. Sources, vertices links and primitives gather until their
 * geometry closes; references are resolved and polygons cut into triangles only then, so a
 * primitive may stand before the source it names. A geometry still open when reading ends adds
 * nothing. A failing handler ends the decode with a message rather than a partial mesh.
 */
#include "scene3d/mesh_preview_dae.hpp"

#include "core/decimal_float.hpp"
#include "core/text.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/triangle_scene.hpp"
#include "scene3d/xml_pull.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace kestrova::mesh_preview {

namespace {

namespace fs = std::filesystem;
using xml_pull::Event;

constexpr const char* kIndexLimit = "DAE überschreitet das sichere Indexlimit.";
constexpr const char* kIndexCount = "DAE-Indexanzahl ist ungültig.";
constexpr const char* kNoPrimitive = "DAE-Primitive fehlt.";
constexpr const char* kNoPositionSource = "DAE-Primitive besitzt keine Positionsquelle.";

// Matching ignores the namespace prefix: "c:triangles" and "triangles" both give "triangles".
std::string_view local_name(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// An optional "+" and decimal digits that fit 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
    // from_chars takes no leading "+", so one is removed here; "-1" and "++1" still fail because
    // the target is unsigned and the whole text must be used up.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Answers false on overflow, when `out` holds the wrapped sum, so callers must give up at once.
// `out` may be the same variable as `a`, since the operands are passed by value.
bool checked_add(std::size_t a, std::size_t b, std::size_t& out) {
    return !__builtin_add_overflow(a, b, &out);
}

// The first attribute whose local name is `name`, decoded.
Result<std::optional<std::string>> attribute(const xml_pull::Reader& reader, std::string_view name) {
    auto attributes = reader.attributes();
    if (!attributes) return fail("DAE-Attribut ist ungültig: " + attributes.error());
    for (const auto& a : *attributes) {
        if (local_name(a.name) != name) continue;
        auto value = xml_pull::decode_attribute(a.raw_value);
        if (!value) return fail("DAE-Attribut kann nicht dekodiert werden: " + value.error());
        return std::optional<std::string>(std::move(*value));
    }
    // A missing attribute is an empty optional and no failure, so the caller decides: an id is
    // required, while a stride or an offset has a default.
    return std::optional<std::string>();
}

// What the collected text is for; the end tag parses the buffer only when its name and this mode
// agree.
enum class Capture { None, Floats, Indices, Vcount };

// Everything the handlers share between events. An engaged optional means that element is taken as
// open, and handlers use this to ignore the same tag names elsewhere, such as a "source" outside a
// geometry.
struct State {
    std::optional<GeometryBuilder> geometry;
    std::optional<std::string> source_id;
    std::vector<float> source_floats;
    // Stays 1 when no accessor names a stride; PrimitiveAppender later raises anything below 3 to
    // 3.
    std::size_t source_stride = 1;
    std::optional<std::string> vertices_id;
    std::optional<PrimitiveBuilder> primitive;
    Capture capture = Capture::None;
    // Collects the text of one captured element, text of elements nested in it included.
    std::string buffer;
    // Open elements, counted by start and end tags; empty elements never touch it.
    std::size_t depth = 0;
    // Counts geometry start tags over the whole document, not only those that yielded triangles.
    std::size_t geometries = 0;
    PreviewMesh mesh;

    void begin_capture(Capture kind) { capture = kind, buffer.clear(); }
    void end_capture() { capture = Capture::None, buffer.clear(); }
    void close_source() { source_id.reset(), source_floats.clear(), source_stride = 1; }
};

// Handles the elements that matter for their attributes, which may be written as `<input .../>` or
// with a separate end tag. Empty elements come straight here and so open no capture, primitive or
// geometry.
Result<void> handle_empty_or_start(const xml_pull::Reader& reader, std::string_view name, State& s) {
    if (name == "source" && s.geometry) {
        auto id = attribute(reader, "id");
        if (!id) return fail(id.error());
        if (!*id) return fail("DAE-Quelle besitzt keine ID.");
        // Floats and stride left from a source that is still open must go before the new id is
        // set, or they would be stored under it.
        s.close_source();
        s.source_id = std::move(**id);
    } else if (name == "vertices" && s.geometry) {
        auto id = attribute(reader, "id");
        if (!id) return fail(id.error());
        if (!*id) return fail("DAE-Vertices besitzen keine ID.");
        s.vertices_id = std::move(**id);
    } else if (name == "accessor" && s.source_id) {
        auto stride = attribute(reader, "stride");
        if (!stride) return fail(stride.error());
        // Without the attribute the stride keeps its default, while a present but unreadable one
        // fails below.
        if (!*stride) return {};
        const auto value = unsigned_decimal(**stride);
        if (!value) return fail("DAE-Accessor-Stride ist ungültig.");
        if (*value < 1 || *value > 64)
            return fail("DAE-Accessor-Stride liegt außerhalb des sicheren Bereichs.");
        s.source_stride = static_cast<std::size_t>(*value);
    } else if (name == "input" && s.geometry) {
        auto semantic = attribute(reader, "semantic");
        if (!semantic) return fail(semantic.error());
        auto source = attribute(reader, "source");
        if (!source) return fail(source.error());
        // The reference is checked before anything else is known about the input, so an input with
        // no source fails the document even if its semantic would have been ignored.
        const std::string target(strip_reference(source->value_or("")));
        if (target.empty()) return fail("DAE-Input besitzt keine Quelle.");
        // Outside a primitive, an input matters only as the POSITION link of an open "vertices"
        // element; it records which source that id stands for. A second POSITION under the same id
        // replaces the first.
        if (!s.primitive) {
            if (text::ascii_iequals(semantic->value_or(""), "POSITION") && s.vertices_id)
                s.geometry->vertices[*s.vertices_id] = target;
            return {};
        }
        auto offset = attribute(reader, "offset");
        if (!offset) return fail(offset.error());
        // A missing offset counts as 0. The bound of 64 keeps the index stride computed in
        // add_collada_primitive at 64 or less.
        const auto value = unsigned_decimal(offset->value_or("0"));
        if (!value) return fail("DAE-Input-Offset ist ungültig.");
        if (*value >= 64) return fail("DAE-Input-Offset liegt außerhalb des sicheren Bereichs.");
        s.primitive->inputs.push_back({.semantic = semantic->value_or(""),
                                       .source = target,
                                       .offset = static_cast<std::size_t>(*value)});
    }
    return {};
}

Result<void> handle_start(const xml_pull::Reader& reader, std::string_view name, State& s) {
    // Counted before any name is looked at, so unrelated elements use up the depth limit too: the
    // 257th nested element fails.
    if (++s.depth > kDaeMaxDepth) return fail("DAE überschreitet das sichere XML-Tiefenlimit.");
    if (name == "p" && s.primitive) {
        s.begin_capture(Capture::Indices);
    } else if (name == "vcount" && s.primitive) {
        s.begin_capture(Capture::Vcount);
    } else if (name == "float_array" && s.source_id) {
        s.begin_capture(Capture::Floats);
    } else if ((name == "triangles" || name == "polylist" || name == "polygons") && s.geometry) {
        s.primitive = PrimitiveBuilder{.kind = name == "triangles"  ? PrimitiveKind::Triangles
                                               : name == "polylist" ? PrimitiveKind::Polylist
                                                                    : PrimitiveKind::Polygons};
    } else if (name == "geometry") {
        if (++s.geometries > kDaeMaxGeometries) return fail("DAE überschreitet das sichere Geometrielimit.");
        // Starts with empty maps, so source and vertices ids are resolved within one geometry
        // only.
        s.geometry = GeometryBuilder{};
    }
    // Start tags also go through the attribute handler, whose names differ from those above.
    return handle_empty_or_start(reader, name, s);
}

// Answers true when reading stops here.
Result<bool> handle_end(std::string_view name, State& s) {
    // Guards the unsigned counter against wrapping on an end tag without a counted start.
    if (s.depth > 0) --s.depth;
    if (name == "p" && s.capture == Capture::Indices) {
        auto indices = parse_indices(s.buffer);
        if (!indices) return fail(indices.error());
        if (!s.geometry) return fail(kIndexCount);
        // The index limit holds for the geometry as a whole: lists of its finished primitives,
        // lists already in the open one and the new list are summed. With 7,000,000 indices
        // stored, a list of 6,000,000 fails although it would pass alone.
        std::size_t total = 0;
        for (const auto& p : s.geometry->primitives)
            for (const auto& list : p.index_lists)
                if (!checked_add(total, list.size(), total)) return fail(kIndexCount);
        if (!s.primitive) return fail(kNoPrimitive);
        for (const auto& list : s.primitive->index_lists)
            if (!checked_add(total, list.size(), total)) return fail(kIndexCount);
        if (!checked_add(total, indices->size(), total) || total > kDaeMaxIndices) return fail(kIndexLimit);
        s.primitive->index_lists.push_back(std::move(*indices));
        s.end_capture();
    } else if (name == "vcount" && s.capture == Capture::Vcount) {
        auto values = parse_indices(s.buffer);
        if (!values) return fail(values.error());
        if (!s.primitive) return fail(kNoPrimitive);
        // Replaces an earlier "vcount" of the same primitive, whereas each "p" adds a further
        // list.
        s.primitive->vcount = std::move(*values);
        s.end_capture();
    } else if (name == "float_array" && s.capture == Capture::Floats) {
        auto floats = parse_floats(s.buffer);
        if (!floats) return fail(floats.error());
        if (!s.source_id) return fail("DAE-Quelle fehlt.");
        s.source_floats = std::move(*floats);
        s.end_capture();
    } else if (name == "source") {
        // A source without floats is not stored, so a primitive that takes its positions from it
        // fails later as having no position source.
        if (s.source_id && s.geometry && !s.source_floats.empty()) {
            std::size_t total = 0;
            for (const auto& [id, source] : s.geometry->sources)
                if (!checked_add(total, source.floats.size(), total))
                    return fail("DAE-Koordinatenanzahl ist ungültig.");
            // Limits the floats of all sources in this geometry together, normals and other unused
            // ones included, since nothing here tells yet which source holds positions.
            if (!checked_add(total, s.source_floats.size(), total) || total > kDaeMaxFloats)
                return fail("DAE überschreitet das sichere Koordinatenlimit.");
            s.geometry->sources[*s.source_id] = ColladaSource{
                .floats = std::move(s.source_floats), .stride = std::max<std::size_t>(s.source_stride, 1)};
        }
        // Runs for sources that were not stored too, so that the next source starts with no floats
        // and a stride of 1.
        s.close_source();
    } else if (name == "vertices") {
        s.vertices_id.reset();
    } else if (name == "triangles" || name == "polylist" || name == "polygons") {
        // Stored even without any index list. Its inputs are still resolved when the geometry
        // closes, so one that has no position input fails the document.
        if (s.primitive && s.geometry) s.geometry->primitives.push_back(std::move(*s.primitive));
        s.primitive.reset();
    } else if (name == "geometry") {
        if (s.geometry) {
            // Taken out of the state first, so that the geometry counts as closed whatever
            // append_geometry answers. The local copy must outlive that call, because the appender
            // keeps a reference to its sources.
            GeometryBuilder geometry = std::move(*s.geometry);
            s.geometry.reset();
            if (auto ok = append_geometry(s.mesh, geometry); !ok) return fail(ok.error());
        }
        s.close_source();
        s.vertices_id.reset();
        s.primitive.reset();
        // Tested only after a whole geometry, so none is shown half. Geometries of 60,000 and
        // 70,000 triangles stop the reading at 130,000, and a single one may run up to
        // kDaeMaxTriangles.
        if (s.mesh.triangles.size() >= kDaeEarlyStopTriangles) return true;
    }
    return false;
}

Result<void> handle_text(const xml_pull::Reader& reader, State& s) {
    const std::string_view piece = reader.text();
    if (!text::is_valid_utf8(piece)) return fail("DAE-Text kann nicht dekodiert werden: kein gültiges UTF-8");
    if (s.buffer.size() + piece.size() > kDaeMaxText)
        return fail("DAE-Textblock überschreitet das sichere Limit.");
    // Text may arrive in several pieces; the space keeps the last number of one from running into
    // the first of the next. It is not counted in the check above, so the buffer can end one byte
    // over kDaeMaxText.
    if (!s.buffer.empty()) s.buffer += ' ';
    s.buffer += piece;
    return {};
}

// One primitive's polygons, fan-triangulated; vertices are shared within the primitive only.
class PrimitiveAppender {
public:
    // A stride below 3 cannot hold x, y and z, so it is read as tightly packed triples. With a
    // stride of 4, vertex 2 starts at float 8 and the fourth value is skipped.
    PrimitiveAppender(PreviewMesh& mesh, const ColladaSource& source)
        : mesh_(mesh), source_(source), coordinate_stride_(std::max<std::size_t>(source.stride, 3)) {}

    // Takes source vertex numbers and fans them out from the first corner: 0 1 2 3 4 gives
    // (0,1,2), (0,2,3) and (0,3,4). That fits convex outlines. Fewer than three corners add
    // nothing and are no error.
    Result<void> polygon(const std::vector<std::size_t>& values) {
        if (values.size() < 3) return {};
        auto a = vertex(values[0]);
        if (!a) return fail(a.error());
        auto b = vertex(values[1]);
        if (!b) return fail(b.error());
        for (std::size_t i = 2; i < values.size(); ++i) {
            auto c = vertex(values[i]);
            if (!c) return fail(c.error());
            // Tested before the repeated-corner check, so at the limit even a triangle that would
            // be dropped fails.
            if (mesh_.triangles.size() >= kDaeMaxTriangles)
                return fail("3D-Datei überschreitet das sichere Dreieckslimit.");
            // Triangles that use a vertex twice are dropped. Vertices are compared by number, so
            // two different ones at the same place are kept.
            if (*a != *b && *b != *c && *a != *c) mesh_.triangles.push_back({*a, *b, *c});
            // Moves on even after a dropped triangle, so the fan goes on from the latest corner.
            b = c;
        }
        return {};
    }

private:
    // Maps a source vertex number to its position in the mesh, copying the coordinates at first
    // use. Vertices no polygon names are therefore never copied nor checked for finite values.
    Result<std::size_t> vertex(std::size_t k) {
        if (const auto hit = map_.find(k); hit != map_.end()) return hit->second;
        std::size_t base = 0;
        // The number comes straight from the file and can be near the 64-bit maximum, where the
        // product would wrap to a small, wrongly valid offset.
        if (__builtin_mul_overflow(k, coordinate_stride_, &base))
            return fail("DAE-Vertexoffset ist ungültig.");
        const auto& f = source_.floats;
        if (base >= f.size()) return fail("DAE-X-Koordinate fehlt.");
        if (base + 1 >= f.size()) return fail("DAE-Y-Koordinate fehlt.");
        if (base + 2 >= f.size()) return fail("DAE-Z-Koordinate fehlt.");
        if (!std::isfinite(f[base]) || !std::isfinite(f[base + 1]) || !std::isfinite(f[base + 2]))
            return fail("3D-Datei enthält eine ungültige Gleitkommazahl.");
        if (mesh_.positions.size() >= kDaeMaxPositions)
            return fail("3D-Datei überschreitet das sichere Vertexlimit.");
        mesh_.positions.push_back({f[base], f[base + 1], f[base + 2]});
        map_.emplace(k, mesh_.positions.size() - 1);
        return mesh_.positions.size() - 1;
    }

    PreviewMesh& mesh_;
    const ColladaSource& source_;
    std::size_t coordinate_stride_;
    // Source vertex number to index in mesh_.positions. It belongs to one primitive, as the same
    // number may mean another source in the next.
    std::unordered_map<std::size_t, std::size_t> map_;
};

// Finds the position source, then reads the index lists by kind. A direct POSITION input wins;
// otherwise the first VERTEX input leads through the "vertices" id to its source.
Result<void> add_collada_primitive(PreviewMesh& mesh, const GeometryBuilder& geometry,
                                   const PrimitiveBuilder& p) {
    if (p.inputs.empty()) return fail(kNoPositionSource);
    const PrimitiveInput* position = nullptr;
    std::string source_id;
    for (const auto& input : p.inputs)
        if (text::ascii_iequals(input.semantic, "POSITION")) {
            position = &input, source_id = input.source;
            break;
        }
    if (position == nullptr)
        for (const auto& input : p.inputs)
            if (text::ascii_iequals(input.semantic, "VERTEX")) {
                const auto named = geometry.vertices.find(input.source);
                if (named == geometry.vertices.end())
                    return fail("DAE-Vertices verweisen auf keine Positionsquelle.");
                position = &input, source_id = named->second;
                break;
            }
    if (position == nullptr) return fail(kNoPositionSource);
    const auto source = geometry.sources.find(source_id);
    if (source == geometry.sources.end()) return fail("DAE-Positionsquelle fehlt.");

    // Every corner holds one index per offset, and inputs may share an offset, so the step is the
    // largest offset plus one, not the number of inputs. VERTEX at 0, NORMAL at 1 and TEXCOORD at
    // 2 give a stride of 3, and corner k has its position index at 3k.
    std::size_t largest = 0;
    for (const auto& input : p.inputs)
        largest = std::max(largest, input.offset);
    const std::size_t stride = largest + 1; // offsets are below 64
    const std::size_t o = position->offset;
    PrimitiveAppender append(mesh, source->second);
    std::vector<std::size_t> polygon;

    switch (p.kind) {
    case PrimitiveKind::Triangles:
        for (const auto& list : p.index_lists) {
            const std::size_t n = list.size();
            // Also rejects an empty list, since the offset is never below 0. A remainder means the
            // last corner lacks some of its indices.
            if (o >= n || n % stride != 0) return fail("DAE-Dreiecksindizes sind unvollständig.");
            const std::size_t m = n / stride;
            if (m % 3 != 0) return fail("DAE-Triangles enthalten kein Vielfaches von drei Vertices.");
            for (std::size_t k = 0; k < m / 3; ++k) {
                polygon.clear();
                for (std::size_t corner = 0; corner < 3; ++corner) {
                    // With offset 0 and stride 2, the last corner of the second triangle (k = 1,
                    // corner = 2) is read at 5 * 2 = 10.
                    const std::size_t at = o + (3 * k + corner) * stride;
                    if (at >= n) return fail("DAE-Positionsindex fehlt.");
                    polygon.push_back(list[at]);
                }
                if (auto ok = append.polygon(polygon); !ok) return ok;
            }
        }
        return {};
    case PrimitiveKind::Polylist: {
        // The lists are joined first because the vertex counts run over all of them as one
        // sequence, so a polygon may cross from one "p" into the next.
        std::size_t total = 0;
        for (const auto& list : p.index_lists)
            if (!checked_add(total, list.size(), total) || total > kDaeMaxIndices) return fail(kIndexLimit);
        std::vector<std::size_t> all;
        all.reserve(total);
        for (const auto& list : p.index_lists)
            all.insert(all.end(), list.begin(), list.end());
        // Start of the current polygon in the joined list. With stride 2 and counts 4 and 3 it
        // goes 0, 8, 14, and 14 must be the full length.
        std::size_t at = 0;
        for (const std::size_t v : p.vcount) {
            std::size_t length = 0, end = 0;
            if (__builtin_mul_overflow(v, stride, &length)) return fail("DAE-Polygonlänge ist ungültig.");
            // Checked before any index is read; as the offset is below the stride, all reads in
            // the loop then stay below `end`. It also keeps a huge count from growing `polygon`.
            if (!checked_add(at, length, end) || end > all.size())
                return fail("DAE-Polylist ist abgeschnitten.");
            polygon.clear();
            for (std::size_t i = 0; i < v; ++i)
                polygon.push_back(all[at + o + i * stride]);
            if (auto ok = append.polygon(polygon); !ok) return ok;
            // Counts below 3 draw nothing but still move past their indices, which keeps the later
            // polygons aligned.
            at = end;
        }
        // Leftover indices mean counts and lists disagree; this is also where indices without any
        // "vcount" fail.
        if (at != all.size()) return fail("DAE-Polylist enthält überzählige Indizes.");
        return {};
    }
    case PrimitiveKind::Polygons:
        // Each list is one polygon, with as many corners as it has strides.
        for (const auto& list : p.index_lists) {
            const std::size_t n = list.size();
            if (o >= n || n % stride != 0) return fail("DAE-Polygonindizes sind unvollständig.");
            polygon.clear();
            for (std::size_t at = o; at < n; at += stride)
                polygon.push_back(list[at]);
            if (auto ok = append.polygon(polygon); !ok) return ok;
        }
        return {};
    }
    return {};
}

// A mesh without triangles is a failure, never an empty success; `cut` only selects the message,
// telling a document that ended from one stopped at the read limit.
Result<PreviewMesh> finish(PreviewMesh&& mesh, bool cut) {
    if (!mesh.triangles.empty()) return std::move(mesh);
    return fail(cut ? "DAE enthält im sicheren Lesebereich keine darstellbare Geometrie."
                    : "DAE enthält keine unterstützte Dreiecksgeometrie.");
}

} // namespace

std::string_view strip_reference(std::string_view text) {
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    return text;
}

Result<std::vector<float>> parse_floats(std::string_view text) {
    std::vector<float> values;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // Plain ASCII white space is skipped before the limit is tested, so trailing blanks after
        // the last permitted number do no harm.
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            ++i;
            continue;
        }
        if (values.size() >= kDaeMaxFloats) return fail("DAE überschreitet das sichere Koordinatenlimit.");
        // Read and split in one pass; a piece that does not read that way (a Unicode space inside, a bad
        // number) is split at Unicode white space first.
        std::size_t used = 0;
        auto value = parse_decimal_float_token(text.substr(i), used);
        if (!value) {
            xml_pull::Words words(text.substr(i));
            const std::string_view piece = words.next();
            // Only Unicode white space was left, which ends the list without an error.
            if (piece.empty()) break;
            value = parse_decimal_float(piece);
            // Measured from `i` to the end of the piece, so white space that Words skipped in
            // front of it is counted too; the length of the piece alone would leave `i` too early.
            used = static_cast<std::size_t>(piece.data() + piece.size() - (text.data() + i));
        }
        if (!value) return fail("DAE enthält eine ungültige Gleitkommazahl.");
        if (!std::isfinite(*value)) return fail("DAE enthält eine nicht endliche Gleitkommazahl.");
        values.push_back(*value);
        i += used;
    }
    return values;
}

// Reads both index lists and vertex counts. Empty text gives an empty list; a negative or
// fractional number fails.
Result<std::vector<std::size_t>> parse_indices(std::string_view text) {
    std::vector<std::size_t> values;
    xml_pull::Words words(text);
    for (auto piece = words.next(); !piece.empty(); piece = words.next()) {
        if (values.size() >= kDaeMaxIndices) return fail(kIndexLimit);
        const auto value = unsigned_decimal(piece);
        if (!value || *value > std::numeric_limits<std::size_t>::max())
            return fail("DAE enthält einen ungültigen Geometrieindex.");
        values.push_back(static_cast<std::size_t>(*value));
    }
    return values;
}

// Stops at the first primitive that fails and leaves what was already added in `mesh`, so the
// caller must discard the mesh on an error.
Result<void> append_geometry(PreviewMesh& mesh, const GeometryBuilder& geometry) {
    for (const auto& primitive : geometry.primitives)
        if (auto ok = add_collada_primitive(mesh, geometry, primitive); !ok) return ok;
    return {};
}

Result<PreviewMesh> parse_dae(const fs::path& path) {
    auto file = scene3d::open_model_file(path);
    if (!file) return fail("DAE kann nicht gelesen werden: " + file.error());
    if (file->size() < kDaeMinBytes || file->size() > kDaeMaxBytes)
        return fail("DAE-Dateigröße liegt außerhalb des sicheren Bereichs.");
    // The extra byte makes the cut visible: a file of exactly kDaeReadBytes never takes consumed()
    // past the limit and ends normally, while a longer one can.
    std::uint64_t left = kDaeReadBytes + 1;
    xml_pull::Reader reader(
        [&](char* buffer, std::size_t size) -> Result<std::size_t> {
            // Answering zero bytes tells the tokenizer that the input has ended, even though the
            // file may go on.
            if (left == 0) return std::size_t{0};
            auto n = file->read_some(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size, left)));
            if (!n) return fail("DAE kann nicht gelesen werden: " + n.error());
            left -= *n;
            return *n;
        },
        8'192);

    State s;
    for (std::uint64_t events = 1;; ++events) {
        // Counts events of every kind, ignored ones too, and fails before the one past the limit
        // is read.
        if (events > kDaeMaxEvents) return fail("DAE überschreitet das sichere XML-Ereignislimit.");
        std::size_t capture = 0;
        // Room left for captured text. The inner minimum keeps the subtraction from wrapping when
        // joining spaces took the buffer past the limit; at least 1 is passed because 0 stands for
        // no capture.
        if (s.capture != Capture::None)
            capture = std::max<std::size_t>(kDaeMaxText - std::min(kDaeMaxText, s.buffer.size()), 1);
        auto event = reader.next(capture);
        // A document cut at the read limit ends there, wherever the cut falls.
        if (!event && reader.consumed() > kDaeReadBytes) return finish(std::move(s.mesh), true);
        if (!event) return fail("DAE-XML ist ungültig: " + event.error());
        // Stays false for all but end tags, so the test after the switch works for every event.
        Result<bool> stop = false;
        switch (*event) {
        case Event::Start:
            if (auto ok = handle_start(reader, local_name(reader.name()), s); !ok) return fail(ok.error());
            break;
        case Event::Empty:
            if (auto ok = handle_empty_or_start(reader, local_name(reader.name()), s); !ok)
                return fail(ok.error());
            break;
        case Event::End:
            stop = handle_end(local_name(reader.name()), s);
            if (!stop) return fail(stop.error());
            break;
        case Event::Text:
            if (s.capture != Capture::None)
                if (auto ok = handle_text(reader, s); !ok) return fail(ok.error());
            break;
        case Event::Eof:
            return finish(std::move(s.mesh), false);
        default:
            break;
        }
        // Skips finish() because a stop is answered only with kDaeEarlyStopTriangles or more
        // triangles held.
        if (*stop) return std::move(s.mesh);
        // Tested after the event is handled, so a geometry closed by this very event still counts.
        if (reader.consumed() > kDaeReadBytes) return finish(std::move(s.mesh), true);
    }
}

Result<viewer_scene::ViewerScene> load_dae_viewer_scene(const fs::path& path) {
    // Checked before the lock is taken, so a wrong file type is refused without waiting for
    // another decode.
    if (!scene3d::has_extension(path, "dae")) return fail("Der Collada-Viewer unterstützt nur DAE-Dateien.");
    return with_mesh_parse_lock([&]() -> Result<viewer_scene::ViewerScene> {
        auto mesh = parse_dae(path);
        if (!mesh) return fail(mesh.error());
        // Taken before the call, since the triangles are moved away in the same argument list.
        const std::uint64_t count = mesh->triangles.size();
        return viewer_scene::triangle_scene("dae", std::move(mesh->positions), std::move(mesh->triangles),
                                            count);
    });
}

Result<model_preview::RgbImage> render_dae_thumbnail(const fs::path& path, std::uint32_t side) {
    if (!scene3d::has_extension(path, "dae"))
        return fail("Der Collada-Renderer unterstützt nur DAE-Dateien.");
    // The lock is held through the rendering as well, so the decoded mesh is used up before the
    // next decode starts.
    return with_mesh_parse_lock([&]() -> Result<model_preview::RgbImage> {
        auto mesh = parse_dae(path);
        if (!mesh) return fail(mesh.error());
        return model_preview::render_indexed_triangle_mesh(std::move(mesh->positions),
                                                           std::move(mesh->triangles), side);
    });
}

} // namespace kestrova::mesh_preview
