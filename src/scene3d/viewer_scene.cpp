/*
 * Builds ViewerScene objects from lists of positions, normals and indices, and serialises a scene
 * into one binary blob. Each encode function takes over its input lists, checks that they fit
 * together, fills the descriptive fields through one shared helper and writes the vertices as one
 * interleaved float list. Smooth triangle meshes get their normals by summing triangle normals
 * inside that list, on one thread or several, followed by a pass that scales them to unit length.
 * Indices must be below the vertex count, since the summing code addresses the vertex list by them
 * directly. At the end, into_ipc_bytes puts the JSON header in front of the raw vertex and index
 * bytes.
 */
#include "scene3d/viewer_scene.hpp"

#include "core/processors.hpp"
#include "core/text.hpp"
#include "scene3d/model_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

namespace kestrova::viewer_scene {

// into_ipc_bytes copies the header length, the floats and the indices byte for byte, so a
// big-endian build would have to swap each of them first.
static_assert(std::endian::native == std::endian::little, "the blob stores floats and indices as in memory");

// The members read the old values before the body overwrites them, so guards nest: an inner one
// puts back what the outer one set. Both settings are thread_local, so a guard has to be destroyed
// on the thread that created it.
BudgetGuard::BudgetGuard(std::size_t budget, bool quadric)
    : previous_budget_(PRIMITIVE_BUDGET), previous_quadric_(QUADRIC_DECIMATION) {
    PRIMITIVE_BUDGET = budget;
    QUADRIC_DECIMATION = quadric;
}

BudgetGuard::~BudgetGuard() {
    PRIMITIVE_BUDGET = previous_budget_;
    QUADRIC_DECIMATION = previous_quadric_;
}

std::string label_upper(std::string_view label) {
    return text::ascii_upper(label);
}
std::string label_lower(std::string_view label) {
    return text::ascii_lower(label);
}

namespace {

// A compact JSON writer for the header: key order as written, floats in their shortest 32-bit form.
class HeaderWriter {
public:
    // Keeps a reference to the caller's string, which has to outlive the writer.
    explicit HeaderWriter(std::string& out) : out_(out) {}

    // One flag serves all nesting levels. Opening sets it, so the first member gets no comma;
    // closing clears it, because the finished object is itself a member of its parent and whatever
    // follows it there needs a comma.
    void open() { out_ += '{', first_ = true; }
    void close() { out_ += '}', first_ = false; }
    // The parameter hides the method of the same name, hence this->key here and in the methods
    // below.
    void open_list(std::string_view key) { this->key(key), out_ += '[', first_ = true; }
    void close_list() { out_ += ']', first_ = false; }
    void open_object(std::string_view key) { this->key(key), open(); }
    void item() { separate(); }

    void key(std::string_view key) {
        separate();
        string(key);
        out_ += ':';
    }
    void text(std::string_view key, std::string_view value) { this->key(key), string(value); }
    void number(std::string_view key, std::uint64_t value) { this->key(key), out_ += fmt::to_string(value); }
    void flag(std::string_view key, bool value) { this->key(key), out_ += value ? "true" : "false"; }
    void real(std::string_view key, float value) { this->key(key), real(value); }
    void real(float value) {
        // JSON has no literal for NaN or infinity, so such a value becomes null and the header
        // stays parseable.
        if (!std::isfinite(value)) {
            out_ += "null";
            return;
        }
        char buf[32];
        // Without a precision, to_chars writes the fewest digits that read back as the same float:
        // 0.1f gives 0.1, not the longer digits of its double value. The buffer is larger than the
        // longest such form.
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
        out_.append(buf, end);
    }
    void real_item(float value) {
        separate();
        real(value);
    }
    // An object as a list element has a comma before it but no key. close() ends it like a keyed
    // object.
    void raw_item_open() { separate(), out_ += '{', first_ = true; }

    // The first text that is not UTF-8, if any: JSON cannot carry it.
    const std::optional<std::string>& error() const { return error_; }

private:
    // Puts a comma before every element but the first of its object or list.
    void separate() {
        if (!first_) out_ += ',';
        first_ = false;
    }
    void string(std::string_view s) {
        // Only the first error is kept and writing goes on, so the writing calls need no result of
        // their own. write_header asks for the error once, at the end.
        if (!text::is_valid_utf8(s) && !error_) error_ = "Text ist kein gültiges UTF-8";
        out_ += '"';
        for (const char c : s) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"')
                out_ += "\\\"";
            else if (c == '\\')
                out_ += "\\\\";
            else if (c == '\n')
                out_ += "\\n";
            else if (c == '\r')
                out_ += "\\r";
            else if (c == '\t')
                out_ += "\\t";
            else if (u < 0x20)
                out_ += fmt::format("\\u{:04x}", u);
            else
                out_ += c;
        }
        out_ += '"';
    }

    std::string& out_;
    bool first_ = true;
    std::optional<std::string> error_;
};

void write_texture(HeaderWriter& w, std::string_view key, const std::optional<ViewerTexture>& texture) {
    // A missing texture leaves its key out altogether instead of writing null.
    if (!texture) return;
    w.open_object(key);
    w.text("mimeType", texture->mimeType);
    w.text("dataBase64", texture->dataBase64);
    w.close();
}

// Writes only the members, into an object the caller has opened and will close. That lets the
// single "material" and the elements of "materials" share it.
void write_material(HeaderWriter& w, const ViewerMaterial& m) {
    w.open_list("baseColorFactor");
    for (const float f : m.baseColorFactor)
        w.real_item(f);
    w.close_list();
    w.real("metallicFactor", m.metallicFactor);
    w.real("roughnessFactor", m.roughnessFactor);
    w.real("normalScale", m.normalScale);
    w.flag("doubleSided", m.doubleSided);
    w.text("alphaMode", m.alphaMode);
    w.real("alphaCutoff", m.alphaCutoff);
    write_texture(w, "baseColorTexture", m.baseColorTexture);
    write_texture(w, "normalTexture", m.normalTexture);
    write_texture(w, "metallicRoughnessTexture", m.metallicRoughnessTexture);
}

Result<std::string> write_header(const ViewerScene& s) {
    std::string out;
    out.reserve(128);
    HeaderWriter w(out);
    w.open();
    w.text("format", s.format);
    w.text("primitiveMode", s.primitiveMode);
    w.number("vertexCount", s.vertexCount);
    w.number("primitiveCount", s.primitiveCount);
    w.number("sourcePrimitiveCount", s.sourcePrimitiveCount);
    w.flag("sampled", s.sampled);
    w.number("vertexStrideFloats", s.vertexStrideFloats);
    w.text("sourceUpAxis", s.sourceUpAxis);
    // The single material, the material list and the draw ranges are written only when present, so
    // a plain mesh has none of these keys.
    if (s.material) {
        w.open_object("material");
        write_material(w, *s.material);
        w.close();
    }
    if (!s.materials.empty()) {
        w.open_list("materials");
        for (const auto& m : s.materials) {
            w.raw_item_open();
            write_material(w, m);
            w.close();
        }
        w.close_list();
    }
    if (!s.drawRanges.empty()) {
        w.open_list("drawRanges");
        for (const auto& r : s.drawRanges) {
            w.raw_item_open();
            w.number("materialIndex", r.materialIndex);
            w.number("firstIndex", r.firstIndex);
            w.number("indexCount", r.indexCount);
            w.close();
        }
        w.close_list();
    }
    // The byte lengths come from the lists themselves, not from the counts above. They tell a
    // reader where the vertices end and the indices begin: 3 vertices at stride 6 are 18 floats,
    // so 72 bytes.
    w.number("vertexByteLength", s.vertices.size() * sizeof(float));
    w.number("indexByteLength", s.indices.size() * sizeof(std::uint32_t));
    w.close();
    // A bad string anywhere makes the whole header fail; the text written so far is dropped.
    if (w.error()) return fail(*w.error());
    return out;
}

// A vertex's normal: the sum divided by its length, (0, 1, 0) when too short or not a number.
Vec3 unit_normal(const Vec3& n) {
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Written as a negated "greater than" because every comparison with NaN is false: a NaN length
    // takes the fallback too, where "length <= kEpsilon" would let it through to the division.
    if (!(length > kEpsilon)) return {0.0f, 1.0f, 0.0f};
    return {n[0] / length, n[1] / length, n[2] / length};
}

void append_unit_normal(std::vector<float>& out, const Vec3& n) {
    const Vec3 unit = unit_normal(n);
    out.insert(out.end(), unit.begin(), unit.end());
}

// Fills what all scenes have in common. The vertex and index lists, the materials and the draw
// ranges stay empty for the caller, and the up axis keeps its default.
ViewerScene header(std::string_view label, std::string_view mode, std::size_t vertex_count,
                   std::uint64_t primitive_count, std::uint64_t source_primitive_count, bool sampled,
                   std::uint64_t stride) {
    ViewerScene s;
    s.format = label_lower(label);
    s.primitiveMode = std::string(mode);
    s.vertexCount = vertex_count;
    s.primitiveCount = primitive_count;
    s.sourcePrimitiveCount = source_primitive_count;
    s.sampled = sampled;
    s.vertexStrideFloats = stride;
    return s;
}

// Eight floats per vertex: position, unit normal, uv. The loop runs over the positions and indexes
// the other two lists with the same number, so the callers check for equal sizes first.
std::vector<float> interleave_textured(const std::vector<Vec3>& positions, const std::vector<Vec3>& normals,
                                       const std::vector<Vec2>& uvs) {
    std::vector<float> v;
    v.reserve(positions.size() * 8);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        v.insert(v.end(), positions[i].begin(), positions[i].end());
        append_unit_normal(v, normals[i]);
        v.insert(v.end(), uvs[i].begin(), uvs[i].end());
    }
    return v;
}

} // namespace

// A failed header becomes an empty string and its message is lost; into_ipc_bytes passes the
// message on.
std::string header_json(const ViewerScene& scene) {
    return write_header(scene).value_or(std::string());
}

Result<std::vector<std::uint8_t>> into_ipc_bytes(ViewerScene&& scene) {
    // Moving into a local empties the caller's scene and releases its lists on return, on the
    // failure paths as well.
    const ViewerScene s = std::move(scene);
    auto json = write_header(s);
    if (!json) return fail(fmt::format("3D-Viewerdaten konnten nicht kodiert werden: {}", json.error()));
    const std::size_t length = json->size();
    // The blob stores the length in 32 bits, so a longer header could not be described.
    if (length >= (std::uint64_t{1} << 32)) return fail("3D-Viewerkopf ist zu groß.");
    // Rounds the header up to a multiple of 4, so that the floats start at an offset divisible by
    // 4: length 130 needs 2 bytes, length 129 needs 3. The outer remainder turns the 4 that a
    // length of 128 would give into 0.
    const std::size_t padding = (4 - length % 4) % 4;
    const std::size_t vertex_bytes = s.vertices.size() * sizeof(float);
    const std::size_t index_bytes = s.indices.size() * sizeof(std::uint32_t);

    // Appended, not sized first: zero-filling 180 MB only to overwrite it doubles the cost.
    std::vector<std::uint8_t> blob;
    // The exact final size, so none of the appends below reallocates and copies what is already
    // there.
    blob.reserve(8 + length + padding + vertex_bytes + index_bytes);
    const auto l32 = static_cast<std::uint32_t>(length);
    const auto* l32_bytes = reinterpret_cast<const std::uint8_t*>(&l32);
    blob.insert(blob.end(), {'K', 'V', 'S', '1'});
    // The stored length is that of the JSON alone. A reader has to add the padding itself to find
    // the first vertex.
    blob.insert(blob.end(), l32_bytes, l32_bytes + 4);
    blob.insert(blob.end(), json->begin(), json->end());
    blob.insert(blob.end(), padding, 0);
    const auto* vertices = reinterpret_cast<const std::uint8_t*>(s.vertices.data());
    blob.insert(blob.end(), vertices, vertices + vertex_bytes);
    const auto* indices = reinterpret_cast<const std::uint8_t*>(s.indices.data());
    blob.insert(blob.end(), indices, indices + index_bytes);
    return blob;
}

Result<ViewerScene> encode_scene(std::string_view label, std::string_view primitive_mode,
                                 std::vector<Vec3>&& positions, std::vector<Vec3>&& normals,
                                 std::vector<std::uint32_t>&& indices, std::size_t indices_per_primitive,
                                 std::uint64_t source_primitive_count, bool sampled) {
    // The parameters are only references to the caller's lists. Moving them into locals takes them
    // over, so they are released when this function returns, whichever way it does.
    const auto p = std::move(positions);
    const auto n = std::move(normals);
    auto idx = std::move(indices);
    // The divisor must not be zero, and there must be at least one whole primitive. The equal
    // sizes matter because the loop below reads n[i] for each position.
    if (p.empty() || indices_per_primitive == 0 || idx.size() < indices_per_primitive || n.size() != p.size())
        return fail(fmt::format("{} enthält keine darstellbaren Primitive.", label_upper(label)));
    // The primitive count follows from the index list: 12 indices are 4 triangles at 3 per
    // primitive or 6 lines at 2.
    ViewerScene s = header(label, primitive_mode, p.size(), idx.size() / indices_per_primitive,
                           source_primitive_count, sampled, 6);
    s.vertices.reserve(p.size() * 6);
    for (std::size_t i = 0; i < p.size(); ++i) {
        s.vertices.insert(s.vertices.end(), p[i].begin(), p[i].end());
        append_unit_normal(s.vertices, n[i]);
    }
    s.indices = std::move(idx);
    return s;
}

namespace {

// Below this many triangles the encode takes less than starting its threads.
constexpr std::size_t kParallelEncodeMinTriangles = 65'536;

// A corner's share of a triangle's normal, added after the part that owns the corner's vertex is summed.
struct LateSum {
    // The vertex number, not the place in the index list.
    std::uint32_t corner;
    Vec3 normal;
};

// The normal sums of the triangles, in the interleaved list `v` whose normal slots hold zeros.
void sum_normals_in_order(float* v, const std::vector<std::uint32_t>& idx) {
    // Reads the position, floats 0 to 2 of a vertex's six. The sums grow in floats 3 to 5, so
    // adding to them never changes a position that a later triangle reads.
    const auto at = [v](std::uint32_t corner) {
        const float* q = v + std::size_t{corner} * 6;
        return Vec3{q[0], q[1], q[2]};
    };
    // Sums in the order smooth_normals adds them: equal bits.
    for (std::size_t i = 0; i + 2 < idx.size(); i += 3) {
        // The cross product is not scaled to length 1, so larger triangles weigh more: (0,0,0),
        // (2,0,0), (0,2,0) give (0,0,4), twice the area of 2. A triangle too thin to have a
        // direction adds nothing.
        const auto n = area_normal(at(idx[i]), at(idx[i + 1]), at(idx[i + 2]));
        if (!n) continue;
        for (std::size_t c = i; c < i + 3; ++c) {
            // Vertex 5 has its sum at floats 33 to 35 (5 * 6 + 3).
            float* sum = v + std::size_t{idx[c]} * 6 + 3;
            for (int k = 0; k < 3; ++k)
                sum[k] += (*n)[k];
        }
    }
}

// The same sums over `parts` fixed ranges of triangles side by side, bit for bit: each vertex's sum must take
// its triangles in their order. Part j owns the vertices first numbered by its triangles ([top of the parts
// before, top of its own)), so no earlier part uses them: it adds to those directly, in triangle order, and
// keeps its corners of earlier parts' vertices for later. Those are added part after part once all are
// summed, which is again triangle order. Answers false (sums left partial) when a part keeps too many for
// later: a mesh without locality, summed better on one thread.
bool sum_normals_in_parts(float* v, const std::vector<std::uint32_t>& idx, std::size_t parts,
                          const std::vector<std::size_t>& part_top) {
    const std::size_t triangles = idx.size() / 3;
    std::vector<std::vector<LateSum>> late(parts);
    // Whole bytes rather than vector<bool>, whose neighbouring elements share storage: the parts
    // set their own entries at the same time.
    std::vector<std::uint8_t> overflow(parts, 0);
    std::vector<std::function<void()>> tasks;
    for (std::size_t j = 0; j < parts; ++j)
        tasks.emplace_back([&, j] {
            // These ranges must be the ones part_top was computed from, or a part would add
            // directly to vertices that belong to another.
            const std::size_t from = scene3d::part_start(triangles, parts, j),
                              to = scene3d::part_start(triangles, parts, j + 1);
            // With part_top {4, 6, 9}, part 1 owns vertices 4 and 5 and part 2 owns 6 to 8. A
            // corner at vertex 3 in part 2 is kept for later, so no two threads add to the same
            // sum.
            const std::size_t own = j == 0 ? 0 : part_top[j - 1];
            // With 65,536 triangles in 8 equal parts, each has 8,192 triangles and may keep 2,112
            // of its 24,576 corners. The constant leaves some room to very small parts.
            const std::size_t cap = (to - from) / 4 + 64;
            const auto at = [v](std::uint32_t corner) {
                const float* q = v + std::size_t{corner} * 6;
                return Vec3{q[0], q[1], q[2]};
            };
            auto& mine = late[j];
            for (std::size_t t = from; t < to; ++t) {
                const std::size_t i = 3 * t;
                // Other threads may be adding to sums of these same vertices meanwhile. That is no
                // data race, because the positions read here are different floats and nobody
                // writes them during this phase.
                const auto n = area_normal(at(idx[i]), at(idx[i + 1]), at(idx[i + 2]));
                if (!n) continue;
                for (std::size_t c = i; c < i + 3; ++c) {
                    if (idx[c] < own) {
                        if (mine.size() >= cap) {
                            overflow[j] = 1;
                            // Ends this part only. The others run on, and their sums are thrown
                            // away by the caller.
                            return;
                        }
                        mine.push_back({idx[c], *n});
                        continue;
                    }
                    float* sum = v + std::size_t{idx[c]} * 6 + 3;
                    for (int k = 0; k < 3; ++k)
                        sum[k] += (*n)[k];
                }
            }
        });
    // Everything after this relies on all tasks having finished: they refer to locals of this
    // function, and the late sums belong on top of the complete direct ones.
    scene3d::side_by_side(tasks);
    if (std::find(overflow.begin(), overflow.end(), 1) != overflow.end()) return false;
    // Goes by part number, not by which thread finished first. Float addition depends on its
    // order, so another order could change the last bits.
    for (const auto& part : late)
        for (const LateSum& s : part) {
            float* sum = v + std::size_t{s.corner} * 6 + 3;
            for (int k = 0; k < 3; ++k)
                sum[k] += s.normal[k];
        }
    return true;
}

} // namespace

Result<ViewerScene> encode_smooth_triangle_scene(std::string_view label, std::vector<Vec3>&& positions,
                                                 std::vector<std::uint32_t>&& indices,
                                                 std::uint64_t source_primitive_count, bool sampled) {
    // Small meshes stay on the calling thread. Larger ones use one thread per processor, but at
    // least 1 and at most 8: 16 processors give 8.
    const unsigned threads =
        indices.size() / 3 < kParallelEncodeMinTriangles ? 1 : std::clamp(available_processors(), 1u, 8u);
    return encode_smooth_triangle_scene(label, std::move(positions), std::move(indices),
                                        source_primitive_count, sampled, threads);
}

// Copies the positions into the interleaved list, sums the triangle normals in the slots next to
// them, then scales each sum to unit length. The phases follow one another strictly; only the work
// inside a phase is split among threads.
Result<ViewerScene> encode_smooth_triangle_scene(std::string_view label, std::vector<Vec3>&& positions,
                                                 std::vector<std::uint32_t>&& indices,
                                                 std::uint64_t source_primitive_count, bool sampled,
                                                 unsigned threads) {
    std::vector<Vec3> p = std::move(positions);
    auto idx = std::move(indices);
    // At least three indices also guarantee one triangle, which the clamp below needs for its
    // upper bound not to fall under its lower one.
    if (p.empty() || idx.size() < 3)
        return fail(fmt::format("{} enthält keine darstellbaren Primitive.", label_upper(label)));
    ViewerScene s = header(label, "triangles", p.size(), idx.size() / 3, source_primitive_count, sampled, 6);
    const std::size_t vertices = p.size(), triangles = idx.size() / 3;
    // No part is without a triangle: 8 threads for 5 triangles make 5 parts, and 0 threads count
    // as 1.
    const std::size_t parts = std::clamp<std::size_t>(threads, 1, triangles);
    std::vector<float>& out = s.vertices;
    // Split, the zero-fill below writes pages the threads have faulted in already.
    if (parts > 1)
        scene3d::reserve_populated(out, vertices * 6, static_cast<unsigned>(parts));
    else
        scene3d::reserve_in_huge_pages(out, vertices * 6);
    // Calls work(j) once for each part. The tasks hold references to locals, so they must be done
    // before this returns.
    auto side_by_side_parts = [&](auto&& work) {
        std::vector<std::function<void()>> tasks;
        for (std::size_t j = 0; j < parts; ++j)
            tasks.emplace_back([&, j] { work(j); });
        scene3d::side_by_side(tasks);
    };
    if (parts == 1) {
        // Each element written once (no zero-fill first), one float at a time: a three-float insert is a
        // call.
        for (const Vec3& q : p) {
            out.push_back(q[0]);
            out.push_back(q[1]);
            out.push_back(q[2]);
            out.push_back(0.0f);
            out.push_back(0.0f);
            out.push_back(0.0f);
        }
        p = {};
        sum_normals_in_order(out.data(), idx);
    } else {
        // The zeros are the sums' start; the positions are copied in side by side.
        out.resize(vertices * 6);
        // Taken after the resize, which may move the list. The threads write through this pointer
        // into separate ranges, and nothing changes the list's size from here on.
        float* const v = out.data();
        // Each part's highest vertex number plus one, counting the parts before: the top of what it numbers.
        std::vector<std::size_t> part_top(parts, 0);
        // Two separate jobs in one round: the copy is split by vertices, the search for the
        // highest number by triangles. Both must be complete before any summing, since a triangle
        // may refer to a vertex another part copied.
        side_by_side_parts([&](std::size_t j) {
            for (std::size_t i = scene3d::part_start(vertices, parts, j),
                             end = scene3d::part_start(vertices, parts, j + 1);
                 i < end; ++i)
                for (int k = 0; k < 3; ++k)
                    v[i * 6 + k] = p[i][k];
            // Corners 0, 1, 2, 2, 1, 3 give a top of 4. It is gathered in a local and stored once,
            // so the threads do not keep writing to neighbouring elements.
            std::size_t top = 0;
            for (std::size_t c = 3 * scene3d::part_start(triangles, parts, j),
                             end = 3 * scene3d::part_start(triangles, parts, j + 1);
                 c < end; ++c)
                top = std::max<std::size_t>(top, std::size_t{idx[c]} + 1);
            part_top[j] = top;
        });
        p = {};
        // Turns each part's own top into the running maximum: {4, 3, 9} becomes {4, 4, 9}. Part 1
        // then owns nothing and keeps all its corners for later, and part 2 owns vertices 4 to 8.
        for (std::size_t j = 1; j < parts; ++j)
            part_top[j] = std::max(part_top[j], part_top[j - 1]);
        if (!sum_normals_in_parts(v, idx, parts, part_top)) {
            // The abandoned attempt left partial sums, and adding on top of them would count
            // triangles twice. Only the normal slots are cleared; the positions are still right.
            for (std::size_t i = 0; i < vertices; ++i)
                for (int k = 3; k < 6; ++k)
                    v[i * 6 + k] = 0.0f;
            sum_normals_in_order(v, idx);
        }
    }
    float* const v = out.data();
    // Starts only when every sum is complete, as a vertex may collect from triangles of several
    // parts. It also runs for a single part. Each vertex is scaled by exactly one part.
    side_by_side_parts([&](std::size_t j) {
        // Part bounds are vertex numbers; times 6 they become float offsets, and i steps from
        // vertex to vertex.
        for (std::size_t i = scene3d::part_start(vertices, parts, j) * 6,
                         end = scene3d::part_start(vertices, parts, j + 1) * 6;
             i < end; i += 6) {
            const Vec3 unit = unit_normal({v[i + 3], v[i + 4], v[i + 5]});
            for (int k = 0; k < 3; ++k)
                v[i + 3 + k] = unit[k];
        }
    });
    // Moved last, because the passes above still read the indices.
    s.indices = std::move(idx);
    return s;
}

Result<ViewerScene> encode_textured_scene(std::string_view label, std::vector<Vec3>&& positions,
                                          std::vector<Vec3>&& normals, std::vector<Vec2>&& uvs,
                                          std::vector<std::uint32_t>&& indices,
                                          std::uint64_t source_primitive_count, bool sampled,
                                          ViewerMaterial&& material) {
    const auto p = std::move(positions);
    const auto n = std::move(normals);
    const auto t = std::move(uvs);
    auto idx = std::move(indices);
    auto m = std::move(material);
    // Normals and uvs must match the positions one to one, as the interleaving reads all three at
    // the same index.
    if (p.empty() || n.size() != p.size() || t.size() != p.size() || idx.size() < 3)
        return fail(fmt::format("{} enthält keine vollständige Materialgeometrie.", label_upper(label)));
    ViewerScene s = header(label, "triangles", p.size(), idx.size() / 3, source_primitive_count, sampled, 8);
    s.vertices = interleave_textured(p, n, t);
    s.indices = std::move(idx);
    // The single material goes into `material`; the list and the draw ranges stay empty, so the
    // header names one material for the whole mesh.
    s.material = std::move(m);
    return s;
}

// Sorts the triangles by material, so that each used material covers one unbroken stretch of the
// index list. The vertices stay as they are; only the order of the triangles changes.
Result<ViewerScene> encode_multi_material_scene(std::string_view label, std::vector<Vec3>&& positions,
                                                std::vector<Vec3>&& normals, std::vector<Vec2>&& uvs,
                                                std::vector<std::uint32_t>&& indices,
                                                std::vector<std::size_t>&& triangle_materials,
                                                std::uint64_t source_primitive_count, bool sampled,
                                                std::vector<ViewerMaterial>&& materials) {
    const auto p = std::move(positions);
    const auto n = std::move(normals);
    const auto t = std::move(uvs);
    const auto idx = std::move(indices);
    const auto per_triangle = std::move(triangle_materials);
    auto mats = std::move(materials);
    const std::size_t triangles = idx.size() / 3;
    // per_triangle needs one entry for each whole triangle.
    if (p.empty() || n.size() != p.size() || t.size() != p.size() || idx.size() < 3 ||
        per_triangle.size() != triangles)
        return fail(fmt::format("{} enthält keine vollständige Materialgeometrie.", label_upper(label)));

    // One bucket per material, even for those without triangles, so a bucket's number is its
    // material's index.
    std::vector<std::vector<std::uint32_t>> buckets(mats.size());
    for (std::size_t i = 0; i < triangles; ++i) {
        // Checked before the number is used as a subscript. With no materials at all, the first
        // triangle already fails here.
        if (per_triangle[i] >= mats.size())
            return fail(fmt::format("{} enthält einen ungültigen Materialverweis.", label_upper(label)));
        auto& bucket = buckets[per_triangle[i]];
        // Appending keeps the triangles of one material in their input order.
        bucket.insert(bucket.end(), idx.begin() + 3 * i, idx.begin() + 3 * i + 3);
    }
    // The primitive count is 0 for now and is set below from the finished index list.
    ViewerScene s = header(label, "triangles", p.size(), 0, source_primitive_count, sampled, 8);
    s.vertices = interleave_textured(p, n, t);
    s.indices.reserve(triangles * 3);
    for (std::size_t m = 0; m < buckets.size(); ++m) {
        if (buckets[m].empty()) continue;
        // The range starts at the current end of the index list, so it must be recorded before the
        // append. Triangle materials {1, 0, 1} give the ranges {0, 0, 3} and {1, 3, 6}. Materials
        // without triangles get no range but stay in the list, so the indices still match.
        s.drawRanges.push_back({m, s.indices.size(), buckets[m].size()});
        s.indices.insert(s.indices.end(), buckets[m].begin(), buckets[m].end());
    }
    s.primitiveCount = s.indices.size() / 3;
    s.materials = std::move(mats);
    return s;
}

} // namespace kestrova::viewer_scene
