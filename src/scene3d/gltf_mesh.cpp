/*
 * Turns the node tree of a parsed glTF document into one Mesh of world-space vertices and
 * triangles. decode_mesh picks the root nodes, append_node walks down from each with an
 * accumulated world matrix, and append_primitive adds a primitive's vertices and triangles to the
 * shared lists. accessor_layout checks an accessor's whole byte range before anything is decoded
 * from it. Vertices go through fast passes that only note whether some value is bad; a slower walk
 * then repeats the work to find the first fault's message. Faults end the whole decode, so a
 * half-filled Mesh is never returned.
 */
#include "scene3d/gltf_mesh.hpp"

#include "core/byte_order.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/viewer_scene.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>

#include <sys/mman.h>

namespace kestrova::model_preview {
namespace {

using nlohmann::json;
using viewer_scene::kEpsilon;

// The componentType codes of glTF. Positions, normals and uvs are accepted as kFloat only, indices
// as one of the three unsigned types.
constexpr std::uint32_t kUnsignedByte = 5121;
constexpr std::uint32_t kUnsignedShort = 5123;
constexpr std::uint32_t kUnsignedInt = 5125;
constexpr std::uint32_t kFloat = 5126;

// The default covers both four-byte types, kUnsignedInt and kFloat. Other codes do not get here,
// because accessor_layout compares the code with the caller's list first.
std::uint64_t component_size(std::uint32_t type) {
    switch (type) {
    case kUnsignedByte:
        return 1;
    case kUnsignedShort:
        return 2;
    default:
        return 4;
    }
}

// Whatever is neither VEC3 nor VEC2 counts as one component, which fits the SCALAR of an index
// accessor.
std::uint64_t components_of(std::string_view element_type) {
    return element_type == "VEC3" ? 3 : element_type == "VEC2" ? 2 : 1;
}

// Copied bytewise because an accessor's start and stride are not checked for alignment, so p may
// be any address. The bytes are taken in the machine's own order, which is the file's order on a
// little-endian host.
float load_float(const std::uint8_t* p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
}

// Widens an index of any accepted size to 32 bits; p needs no alignment for the one-byte case and
// is otherwise handed to the little-endian loaders.
std::uint32_t load_index(const std::uint8_t* p, std::uint32_t type) {
    switch (type) {
    case kUnsignedByte:
        return p[0];
    case kUnsignedShort:
        return load_le16(p);
    default:
        return load_le32(p);
    }
}

// Matrices are column-major: row r of column c is element c * 4 + r, so a translation sits in
// elements 12 to 14. The product a * b applies b to a point first and a second, which is why
// append_node passes the parent as a.
Matrix4 multiply(const Matrix4& a, const Matrix4& b) {
    Matrix4 out{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            float sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += a[k * 4 + r] * b[c * 4 + k];
            out[c * 4 + r] = sum;
        }
    return out;
}

// A "matrix" member wins, and translation, rotation and scale are then not looked at. Otherwise
// the result is translation * rotation * scale, with an absent field replaced by its neutral
// value.
Result<Matrix4> local_matrix(const json& node) {
    if (const json* matrix = json_member(node, "matrix")) {
        if (!matrix->is_array() || matrix->size() != 16) return fail("GLB-Knotenmatrix ist ungültig.");
        Matrix4 m{};
        for (std::size_t k = 0; k < 16; ++k) {
            const auto n = json_number(&(*matrix)[k]);
            if (!n) return fail("GLB-Knotenmatrix enthält einen ungültigen Wert.");
            m[k] = *n;
        }
        return m;
    }
    auto t = json_vec(node, "translation", {0, 0, 0});
    if (!t) return fail(t.error());
    auto s = json_vec(node, "scale", {1, 1, 1});
    if (!s) return fail(s.error());
    std::array<float, 4> q{0, 0, 0, 1};
    if (const json* rotation = json_member(node, "rotation")) {
        if (!rotation->is_array() || rotation->size() != 4)
            return fail("GLB-Knotenfeld rotation ist ungültig.");
        for (std::size_t i = 0; i < 4; ++i) {
            const auto n = json_number(&(*rotation)[i]);
            if (!n) return fail("GLB-Knotenfeld rotation enthält einen ungültigen Wert.");
            q[i] = *n;
        }
    }
    // The quaternion is normalised, so a rotation that is slightly off unit length adds no scale
    // of its own.
    const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Written as !(length > kEpsilon) so that a NaN is refused too. Components that are finite but
    // so large that their squares overflow give an infinite length and are refused as well.
    if (!std::isfinite(length) || !(length > kEpsilon)) return fail("GLB-Knotenrotation ist ungültig.");
    const float x = q[0] / length, y = q[1] / length, z = q[2] / length, w = q[3] / length;
    const auto& [sx, sy, sz] = *s;
    // Each group of four is one column: a rotated axis times its scale. Example: q = (0, 0,
    // 0.7071, 0.7071) with sx = 2 gives 1 - 2 * 0.5 = 0 and 2 * 0.5 = 1, so the first column is
    // (0, 2, 0): the x axis turns onto y and doubles in length.
    return Matrix4{sx * (1 - 2 * (y * y + z * z)),
                   sx * 2 * (x * y + z * w),
                   sx * 2 * (x * z - y * w),
                   0,
                   sy * 2 * (x * y - z * w),
                   sy * (1 - 2 * (x * x + z * z)),
                   sy * 2 * (y * z + x * w),
                   0,
                   sz * 2 * (x * z + y * w),
                   sz * 2 * (y * z - x * w),
                   sz * (1 - 2 * (x * x + y * y)),
                   0,
                   (*t)[0],
                   (*t)[1],
                   (*t)[2],
                   1};
}

// The inverse transpose of the upper-left 3x3 part (row-major), or nothing when it is singular.
std::optional<std::array<float, 9>> normal_matrix(const Matrix4& m) {
    // Reads by row and column from the column-major matrix.
    auto a = [&](int r, int c) { return m[c * 4 + r]; };
    // These are signed cofactors. The inverse is the transposed cofactor matrix over the
    // determinant, so its transpose is simply the cofactors in place, with no further reordering.
    // Example: a scale of (2, 1, 1) has determinant 2 and cofactors 1, 2, 2 on the diagonal,
    // giving 0.5, 1, 1.
    const float c00 = a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1);
    const float c01 = a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2);
    const float c02 = a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0);
    const float det = a(0, 0) * c00 + a(0, 1) * c01 + a(0, 2) * c02;
    // A transform that flattens an axis has determinant 0 and gets no matrix. That is not yet an
    // error: append_primitive fails on it only when the primitive brings normals to transform.
    if (!std::isfinite(det) || std::fabs(det) <= kEpsilon) return std::nullopt;
    const float c10 = a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2);
    const float c11 = a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0);
    const float c12 = a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1);
    const float c20 = a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1);
    const float c21 = a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2);
    const float c22 = a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0);
    return std::array<float, 9>{c00 / det, c01 / det, c02 / det, c10 / det, c11 / det,
                                c12 / det, c20 / det, c21 / det, c22 / det};
}

// Makes room for `extra` more elements before a pass appends them, so its push_back calls do not
// move the list. Growing to at least double keeps a mesh of many small primitives from copying its
// lists for each one. Example: size 90, capacity 100 and extra 20 need 110, and 200 is requested.
template <class T> void grow_for(std::vector<T>& list, std::size_t extra) {
    const std::size_t needed = list.size() + extra;
    if (list.capacity() >= needed) return;
    scene3d::reserve_in_huge_pages(list, std::max(needed, list.capacity() * 2));
}

constexpr const char* kBadFloat = "GLB enthält eine ungültige Gleitkommazahl.";
// Also a marker: append_primitive compares an error with this text to tell a bad index from a
// failed read, so a read error must not use the same words.
constexpr const char* kBadVertex = "GLB-Dreieck verweist auf einen ungültigen Vertex.";

// A GLB buffer is decoded through a window of this size per pass: small enough to stay in the core's cache
// between its read and its decode, and the only copy of the file's bytes this process makes.
constexpr std::size_t kWindowBytes = std::size_t{256} << 10;

// Calls `body(p, n)` for elements [0, count) of an accessor of `element`-byte elements, in runs of n whole
// multiples of `group` elements (the last run may be shorter), p at the run's first element. A held buffer is
// one run.
template <class Body>
Result<void> in_windows(const GlbDocument& document, const AccessorLayout& accessor, std::size_t count,
                        std::size_t element, std::size_t group, Body&& body) {
    // One buffer for all runs of this call. Passes that run at the same time each have their own,
    // so they share nothing but the const document.
    std::vector<std::uint8_t> scratch;
    // The division by group and the multiplication back round down to whole groups. Example:
    // two-byte indices in groups of 3 give 262144 / 2 = 131072, then 43690 * 3 = 131070 per run.
    // The max keeps a run at one group or more even for a very wide stride; without it `per` could
    // be 0 and the loop would not advance.
    const std::size_t per =
        document.file ? std::max(group, kWindowBytes / accessor.stride / group * group) : count;
    for (std::size_t first = 0; first < count; first += per) {
        const std::size_t n = std::min(per, count - first);
        // The last element of a run needs only its own bytes, not a full stride. Two 12-byte
        // elements at stride 16 take 28 bytes; asking for 32 could reach past the end of the
        // buffer.
        auto bytes = document.range(accessor.start + first * accessor.stride,
                                    (n - 1) * accessor.stride + element, scratch);
        if (!bytes) return fail(bytes.error());
        body(bytes->data(), n);
    }
    return {};
}

// All of an accessor's elements as one run, for the paths that read them out of order.
Result<const std::uint8_t*> whole_accessor(const GlbDocument& document, const AccessorLayout& accessor,
                                           std::size_t element, std::vector<std::uint8_t>& scratch) {
    // The count must be at least 1, or count - 1 would wrap; accessor_layout refuses empty
    // accessors. The pointer returned may point into `scratch`, so it is valid only while that
    // vector lives unchanged.
    auto bytes = document.range(accessor.start, (accessor.count - 1) * accessor.stride + element, scratch);
    if (!bytes) return fail(bytes.error());
    return bytes->data();
}

// `triangles` triangles of a triangle list, known to stay within the triangle limit, with indices of `Size`
// bytes (0: none, the vertices in order); the caller has checked that base + count fits 32 bits. Does what
// push_triangle does for each, without its per-triangle call. Answers whether every index was in range.
template <std::size_t Size>
bool indexed_list(const std::uint8_t* indices, std::size_t stride, std::size_t triangles, std::size_t count,
                  std::size_t base, Mesh& mesh) {
    // `i` counts from the start of the run that `indices` points to, not from the start of the
    // accessor. With Size 0 the position itself is the index and the pointer is never read.
    auto index = [&](std::size_t i) -> std::uint64_t {
        if constexpr (Size == 0) return i;
        const std::uint8_t* p = indices + i * stride;
        if constexpr (Size == 1) return p[0];
        if constexpr (Size == 2) return load_le16(p);
        if constexpr (Size == 4) return load_le32(p);
    };
    // Any bad index fails the whole list with the same message, so one flag after the loop tells it; the
    // list is dropped with the mesh then.
    bool bad = false;
    for (std::size_t t = 0; t < triangles; ++t) {
        const std::uint64_t a = index(t * 3), b = index(t * 3 + 1), c = index(t * 3 + 2);
        // Plain | instead of || keeps the loop free of branches. An index equal to count is
        // already bad, as valid ones run from 0 to count - 1.
        bad |= (a >= count) | (b >= count) | (c >= count);
        mesh.triangles.push_back({static_cast<std::uint32_t>(base + a), static_cast<std::uint32_t>(base + b),
                                  static_cast<std::uint32_t>(base + c)});
    }
    // Added once per run, so triangle_count must not be read for the limit while the list pass is
    // still at work; append_primitive takes its `room` beforehand.
    mesh.triangle_count += triangles;
    return !bad;
}

// The first `triangles` triangles of a list with or without an index accessor.
Result<void> quick_list(const GlbDocument& document, const std::optional<AccessorLayout>& indices,
                        std::size_t triangles, std::size_t count, std::size_t base, Mesh& mesh) {
    if (!indices) {
        // The answer can be dropped: without indices the caller derives `triangles` from count /
        // 3, so the highest index used is below count.
        indexed_list<0>(nullptr, 0, triangles, count, base, mesh);
        return {};
    }
    // The size picks the loop once per run instead of once per index. The group of 3 given to
    // in_windows keeps a triangle from being split between two runs, so n / 3 loses nothing.
    const std::size_t size = component_size(indices->component_type);
    bool good = true;
    auto read =
        in_windows(document, *indices, triangles * 3, size, 3, [&](const std::uint8_t* p, std::size_t n) {
            const std::size_t stride = indices->stride;
            good &= size == 4   ? indexed_list<4>(p, stride, n / 3, count, base, mesh)
                    : size == 2 ? indexed_list<2>(p, stride, n / 3, count, base, mesh)
                                : indexed_list<1>(p, stride, n / 3, count, base, mesh);
        });
    // A failed read comes before a bad index, because the caller treats the two differently.
    if (!read) return read;
    if (!good) return fail(kBadVertex);
    return {};
}

// A primitive's vertex attributes, one tight pass each straight into the mesh's lists. Each answers false
// when some value would fail; the caller then walks the vertices one by one for the first fault's message.
Result<bool> append_positions(const GlbDocument& document, const AccessorLayout& positions, const Matrix4& m,
                              std::vector<Vec3>& out) {
    // Cleared by a non-finite result, which also covers finite inputs that overflow in the
    // transform. Bad values are still appended; the caller cuts the list back when this answers
    // false.
    bool finite = true;
    auto read =
        in_windows(document, positions, positions.count, 12, 1, [&](const std::uint8_t* p, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i, p += positions.stride) {
                const float x = load_float(p), y = load_float(p + 4), z = load_float(p + 8);
                const Vec3 w{m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
                             m[2] * x + m[6] * y + m[10] * z + m[14]};
                // Each coordinate takes x, y and z, so a non-finite input leaves it non-finite too.
                finite &= std::isfinite(w[0]) & std::isfinite(w[1]) & std::isfinite(w[2]);
                out.push_back(w);
            }
        });
    if (!read) return fail(read.error());
    return finite;
}

Result<bool> append_normals(const GlbDocument& document, const std::optional<AccessorLayout>& normals,
                            std::size_t count, const std::optional<std::array<float, 9>>& normals_by,
                            std::vector<Vec3>& out) {
    // Normals beyond the vertex count are ignored, and vertices beyond the normals get (0, 1, 0).
    // With 6 vertices and 4 normals, 4 are read and 2 filled in, so the list ends as long as the
    // positions.
    const std::size_t with_normal = normals ? std::min(normals->count, count) : 0;
    bool finite = true;
    if (with_normal > 0) {
        // Returns with nothing appended, leaving this list shorter than the positions. The
        // caller's vertex-by-vertex walk then cuts all three lists to the same length and gives
        // the message.
        if (!normals_by) return false;
        const auto& n = *normals_by;
        auto read =
            in_windows(document, *normals, with_normal, 12, 1, [&](const std::uint8_t* q, std::size_t k) {
                for (std::size_t i = 0; i < k; ++i, q += normals->stride) {
                    const float a = load_float(q), b = load_float(q + 4), c = load_float(q + 8);
                    const Vec3 t{n[0] * a + n[1] * b + n[2] * c, n[3] * a + n[4] * b + n[5] * c,
                                 n[6] * a + n[7] * b + n[8] * c};
                    const float length = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
                    // A non-finite a, b or c makes the length non-finite.
                    finite &= std::isfinite(length) & (length > kEpsilon);
                    // The division may be by zero here; the flag has been cleared by then, so the
                    // result is thrown away.
                    out.push_back({t[0] / length, t[1] / length, t[2] / length});
                }
            });
        if (!read) return fail(read.error());
    }
    out.insert(out.end(), count - with_normal, Vec3{0, 1, 0});
    return finite;
}

Result<bool> append_uvs(const GlbDocument& document, const std::optional<AccessorLayout>& uvs,
                        std::size_t count, std::vector<std::array<float, 2>>& out) {
    // Same rule as for normals: surplus uvs are ignored and missing ones become (0, 0). The values
    // are stored as read, without a transform.
    const std::size_t with_uv = uvs ? std::min(uvs->count, count) : 0;
    bool finite = true;
    if (with_uv > 0) {
        auto read = in_windows(document, *uvs, with_uv, 8, 1, [&](const std::uint8_t* q, std::size_t k) {
            for (std::size_t i = 0; i < k; ++i, q += uvs->stride) {
                const std::array<float, 2> uv{load_float(q), load_float(q + 4)};
                finite &= std::isfinite(uv[0]) & std::isfinite(uv[1]);
                out.push_back(uv);
            }
        });
        if (!read) return fail(read.error());
    }
    out.insert(out.end(), count - with_uv, std::array<float, 2>{0, 0});
    return finite;
}

// From this many vertices on, a primitive's passes run side by side: most of their time is spent faulting
// in the fresh pages of the lists, which several cores do at once.
constexpr std::size_t kSideBySideVertices = std::size_t{1} << 16;
// The triangle list's pages from this many eighths on are faulted in by the uv pass.
constexpr std::size_t kPrefaultShare = 2;

// Faults in the pages of [from, from + bytes) writable, 2 MiB at a time from the end back; only a hint
// (a kernel without the advice leaves the faults to the writer).
void prefault_backwards(void* from, std::size_t bytes) {
    // A power of two, as the mask that rounds down to a step boundary needs it.
    constexpr std::uintptr_t kStep = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(from);
    for (std::uintptr_t end = begin + bytes; end > begin;) {
        // Rounds down from end - 1, so an end lying on a boundary still steps back a full 2 MiB
        // instead of standing still. Example: from 1 MiB to 5 MiB the steps start at 4, 2 and
        // finally 1 MiB, where the max stops them at the beginning. With 0 bytes the loop does not
        // run.
        const std::uintptr_t start = std::max(begin, (end - 1) & ~(kStep - 1));
        // Populating does not change what the pages hold, so it may overlap with the list pass
        // writing triangles to them.
        if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) != 0) return;
        end = start;
    }
}

// Appends one primitive. Errors keep a fixed order whatever pass met them first: attribute
// accessors and the vertex limit, then failed reads, then the first bad vertex value, then the
// index accessor, then bad indices and the triangle limit. The fast passes only collect results;
// the checks after them restore that order.
Result<void> append_primitive(const GlbDocument& document, const json& primitive, const Matrix4& world,
                              const std::optional<std::array<float, 9>>& normals_by, Mesh& mesh) {
    const json* attributes = json_member(primitive, "attributes");
    const json* position_index = attributes ? json_member(*attributes, "POSITION") : nullptr;
    // A primitive without positions is skipped, not refused.
    if (!position_index) return {};
    // An attribute's accessor by its index member; nothing when the member is absent.
    auto attribute = [&](const json* member, std::string_view label,
                         std::string_view type) -> Result<std::optional<AccessorLayout>> {
        if (!member) return std::nullopt;
        auto i = json_usize(member, label);
        if (!i) return fail(i.error());
        auto layout = accessor_layout(document, *i, type, {kFloat});
        if (!layout) return fail(layout.error());
        return *layout;
    };
    auto positions_or = attribute(position_index, "GLB-POSITION-Accessor", "VEC3");
    if (!positions_or) return fail(positions_or.error());
    // The optional is certain to hold a value here, since position_index is not null.
    const AccessorLayout* positions = &**positions_or;
    auto normals_or = attribute(json_member(*attributes, "NORMAL"), "GLB-NORMAL-Accessor", "VEC3");
    if (!normals_or) return fail(normals_or.error());
    auto uvs_or = attribute(json_member(*attributes, "TEXCOORD_0"), "GLB-TEXCOORD_0-Accessor", "VEC2");
    if (!uvs_or) return fail(uvs_or.error());
    const std::optional<AccessorLayout>& normals = *normals_or;
    const std::optional<AccessorLayout>& uvs = *uvs_or;
    const std::size_t count = positions->count;
    // The flag survives only if each primitive has a normal and a uv for every vertex and names
    // the same material as the others. The first material index met is kept for the mesh; a
    // different or missing one clears the flag but is no error.
    if (!normals || !uvs || normals->count != count || uvs->count != count) mesh.single_material = false;
    if (const auto material = json_unsigned(json_member(primitive, "material"))) {
        if (!mesh.material_index) mesh.material_index = static_cast<std::size_t>(*material);
        if (*mesh.material_index != *material) mesh.single_material = false;
    } else {
        mesh.single_material = false;
    }
    // Compares count with the room left instead of adding, so the sum cannot overflow. The min
    // keeps the subtraction from wrapping should the list already be past the limit.
    if (count > kMaxPreviewVertices - std::min(mesh.positions.size(), kMaxPreviewVertices))
        return fail("GLB überschreitet das sichere Vertexlimit.");
    // Indices in the file are relative to their primitive, so base is added to each: with 100
    // vertices present, index 5 becomes 105. It is also the length the vertex lists are cut back
    // to for the second walk.
    const std::size_t base = mesh.positions.size();

    grow_for(mesh.positions, count);
    grow_for(mesh.normals, count);
    grow_for(mesh.uvs, count);
    // The index accessor and the mode are read first so the triangle list can be built beside the vertices;
    // a fault of theirs still counts only after the vertices' own.
    Result<std::optional<AccessorLayout>> indices_or = std::optional<AccessorLayout>();
    if (const json* i = json_member(primitive, "indices")) {
        auto accessor = json_usize(i, "GLB-Index-Accessor");
        if (!accessor)
            indices_or = fail(accessor.error());
        else
            indices_or =
                accessor_layout(document, *accessor, "SCALAR", {kUnsignedByte, kUnsignedShort, kUnsignedInt});
    }
    // 4 is a triangle list, 5 a strip and 6 a fan. An absent mode, or one that is no unsigned
    // integer, counts as 4.
    const std::uint64_t mode = json_unsigned(json_member(primitive, "mode")).value_or(4);
    // Null when the index accessor is faulty. listed_count then falls back to the vertex count,
    // but no triangle is built from it, because the accessor's error is returned first.
    const std::optional<AccessorLayout>* indices_known = indices_or ? &*indices_or : nullptr;
    const std::size_t listed_count = indices_known && *indices_known ? (*indices_known)->count : count;
    // The triangles below the limit in one tight loop per index type; the first one past it (if any) goes
    // the general way below, which fails on it after checking its vertices, as every triangle does.
    const bool quick_listed = indices_known && mode == 4 && listed_count >= 3;
    std::size_t quick = 0;
    Result<void> listed;
    if (quick_listed) {
        // Must come before the prefault addresses are taken below: they point into this
        // allocation, and a later move of the list would leave them dangling.
        grow_for(mesh.triangles, listed_count / 3);
        // With 10 places left and 12 triangles listed, quick is 10; the eleventh then goes through
        // push_triangle. A list already at the limit gives 0.
        const std::size_t room =
            mesh.triangle_count < kMaxPreviewPrimitives ? kMaxPreviewPrimitives - mesh.triangle_count : 0;
        quick = std::min(listed_count / 3, room);
    }

    void* prefault_from = nullptr;
    std::size_t prefault_bytes = 0;
    if (quick_listed && count >= kSideBySideVertices) {
        // Whole pages only: the advice works on page ranges, and the list's first bytes are the pass's own.
        constexpr std::uintptr_t kPage = 4096;
        // Two eighths of the new triangles are left to the list pass, which starts at the front.
        // For 80000 triangles the prefaulted part begins at the 20000th. The addresses lie past
        // size() but inside the room reserved above.
        const auto from = reinterpret_cast<std::uintptr_t>(mesh.triangles.data() + mesh.triangles.size() +
                                                           quick * kPrefaultShare / 8);
        const auto to =
            reinterpret_cast<std::uintptr_t>(mesh.triangles.data() + mesh.triangles.size() + quick);
        // The start is rounded up and the end down to page boundaries. Example: 0x1010 to 0x5FF0
        // becomes 0x2000 to 0x5000, three pages. A short range can round to nothing, hence the
        // check that follows.
        const std::uintptr_t aligned = (from + kPage - 1) & ~(kPage - 1), end = to & ~(kPage - 1);
        if (end > aligned) {
            prefault_from = reinterpret_cast<void*>(aligned);
            prefault_bytes = end - aligned;
        }
    }
    Result<bool> positions_pass = false, normals_pass = false, uvs_pass = false;
    // Each pass writes one list and one result of its own, so they need no lock. They capture
    // locals by reference, and the results are read straight afterwards, so side_by_side must not
    // return before all of them have ended.
    const std::function<void()> passes[] = {
        [&] { normals_pass = append_normals(document, normals, count, normals_by, mesh.normals); },
        [&] {
            // Otherwise `listed` keeps its initial success, and strips, fans and other modes are
            // settled after the vertices.
            if (quick_listed) listed = quick_list(document, *indices_known, quick, count, base, mesh);
        },
        [&] {
            uvs_pass = append_uvs(document, uvs, count, mesh.uvs);
            // The triangle list is the largest and its pass the longest: this shorter pass faults in the
            // back of the list meanwhile, from the end back so the two meet rather than fault the same pages.
            prefault_backwards(prefault_from, prefault_bytes);
        },
        [&] { positions_pass = append_positions(document, *positions, world, mesh.positions); },
    };
    if (count >= kSideBySideVertices) {
        scene3d::side_by_side(passes);
    } else {
        for (const auto& pass : passes)
            pass();
    }
    // A read that failed means the file changed under us; nothing decoded from it counts.
    for (const Result<bool>* pass : {&positions_pass, &normals_pass, &uvs_pass})
        if (!*pass) return fail(pass->error());
    // Only a failed read is returned here. A bad index waits until the vertices have been checked,
    // as their faults take precedence.
    if (!listed && listed.error() != kBadVertex) return listed;
    const bool vertices_pass = *positions_pass && *normals_pass && *uvs_pass;
    if (!vertices_pass) {
        // Some value fails: again vertex by vertex, so the message is that of the first fault.
        mesh.positions.resize(base);
        mesh.normals.resize(base);
        mesh.uvs.resize(base);
        std::vector<std::uint8_t> position_bytes, normal_bytes, uv_bytes;
        // The fast passes kept no raw bytes of a GLB, so the accessors are read again, this time
        // whole, because the walk needs position, normal and uv of one vertex together.
        auto p0 = whole_accessor(document, *positions, 12, position_bytes);
        if (!p0) return fail(p0.error());
        Result<const std::uint8_t*> n0 = nullptr, t0 = nullptr;
        if (normals) n0 = whole_accessor(document, *normals, 12, normal_bytes);
        if (!n0) return fail(n0.error());
        if (uvs) t0 = whole_accessor(document, *uvs, 8, uv_bytes);
        if (!t0) return fail(t0.error());
        // Does the same arithmetic as the passes, but stops at the first fault in vertex order:
        // position, transformed position, normal, then uv. If all values pass this time, the three
        // lists have been rebuilt in full and decoding goes on.
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* p = *p0 + i * positions->stride;
            const float x = load_float(p), y = load_float(p + 4), z = load_float(p + 8);
            if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return fail(kBadFloat);
            const Vec3 w{world[0] * x + world[4] * y + world[8] * z + world[12],
                         world[1] * x + world[5] * y + world[9] * z + world[13],
                         world[2] * x + world[6] * y + world[10] * z + world[14]};
            if (!std::isfinite(w[0]) || !std::isfinite(w[1]) || !std::isfinite(w[2]))
                return fail("GLB-Knotentransformation erzeugt ungültige Koordinaten.");
            mesh.positions.push_back(w);

            Vec3 normal{0, 1, 0};
            if (normals && i < normals->count) {
                const std::uint8_t* q = *n0 + i * normals->stride;
                const float a = load_float(q), b = load_float(q + 4), c = load_float(q + 8);
                if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c)) return fail(kBadFloat);
                // Checked per vertex and not up front, so an invalid position in the same vertex
                // is still reported first.
                if (!normals_by)
                    return fail("GLB-Knotentransformation besitzt keine gültige Normalenmatrix.");
                const auto& n = *normals_by;
                const Vec3 t{n[0] * a + n[1] * b + n[2] * c, n[3] * a + n[4] * b + n[5] * c,
                             n[6] * a + n[7] * b + n[8] * c};
                const float length = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
                if (!std::isfinite(length) || !(length > kEpsilon)) return fail("GLB-Normale ist ungültig.");
                normal = {t[0] / length, t[1] / length, t[2] / length};
            }
            mesh.normals.push_back(normal);

            std::array<float, 2> uv{0, 0};
            if (uvs && i < uvs->count) {
                const std::uint8_t* q = *t0 + i * uvs->stride;
                uv = {load_float(q), load_float(q + 4)};
                if (!std::isfinite(uv[0]) || !std::isfinite(uv[1])) return fail(kBadFloat);
            }
            mesh.uvs.push_back(uv);
        }
    }

    // The vertices are settled now, so the index accessor's error from above may be returned.
    if (!indices_or) return fail(indices_or.error());
    const std::optional<AccessorLayout>& indices = *indices_or;
    const std::size_t n = listed_count;
    // Points, lines and lists too short for one triangle keep their vertices and add no triangles.
    // The return also makes n - 2 below at least 1.
    if (n < 3 || mode < 4 || mode > 6) return {};
    if (mode == 4) {
        if (!listed) return listed;
        // True when no whole triangle is left. Example: n = 8 with quick = 2 gives 6 + 2 >= 8, and
        // the two spare indices are ignored. With n = 12 and quick = 3, 11 < 12, so the walk goes
        // on at index 9.
        if (quick * 3 + 2 >= n) return {};
    }
    // The rest goes triangle by triangle, reading only the indices the quick pass has not read.
    const std::size_t first = mode == 4 ? quick * 3 : 0;
    std::vector<std::uint8_t> index_bytes;
    Result<const std::uint8_t*> i0 = nullptr;
    if (indices) {
        // A copy of the layout moved forward past the indices already used. At least three
        // elements remain here, so whole_accessor's count - 1 cannot wrap.
        AccessorLayout rest = *indices;
        rest.start += first * rest.stride;
        rest.count -= first;
        i0 = whole_accessor(document, rest, component_size(indices->component_type), index_bytes);
    }
    if (!i0) return fail(i0.error());
    // k counts from the start of the whole list, while the bytes start at `first`, hence the
    // subtraction. Without indices k is the vertex itself. The check against count comes before
    // base is added; afterwards a bad index could land on a vertex of another primitive.
    auto vertex = [&](std::size_t k) -> Result<std::uint64_t> {
        const std::uint64_t v =
            indices ? load_index(*i0 + (k - first) * indices->stride, indices->component_type) : k;
        if (v >= count) return fail(kBadVertex);
        return base + v;
    };
    // Resolves the corners in order before the push, so a bad index is reported ahead of a reached
    // triangle limit.
    auto triangle = [&](std::size_t a, std::size_t b, std::size_t c) -> Result<void> {
        auto va = vertex(a);
        if (!va) return fail(va.error());
        auto vb = vertex(b);
        if (!vb) return fail(vb.error());
        auto vc = vertex(c);
        if (!vc) return fail(vc.error());
        return mesh.push_triangle(*va, *vb, *vc);
    };

    if (mode == 4) {
        for (std::size_t k = quick * 3; k + 2 < n; k += 3)
            if (auto ok = triangle(k, k + 1, k + 2); !ok) return ok;
    } else if (mode == 5) {
        grow_for(mesh.triangles, n - 2);
        // Each further index adds a triangle with the two before it. Odd ones swap their first two
        // corners, or every second triangle would face the other way: five vertices give (0, 1,
        // 2), (2, 1, 3), (2, 3, 4).
        for (std::size_t k = 0; k + 2 < n; ++k)
            if (auto ok = k % 2 == 0 ? triangle(k, k + 1, k + 2) : triangle(k + 1, k, k + 2); !ok) return ok;
    } else {
        grow_for(mesh.triangles, n - 2);
        // All triangles share the first index: five vertices give (0, 1, 2), (0, 2, 3), (0, 3, 4).
        for (std::size_t k = 1; k + 1 < n; ++k)
            if (auto ok = triangle(0, k, k + 1); !ok) return ok;
    }
    return {};
}

// The elements of an array member that must be unsigned integers; an absent or non-array member is empty.
Result<std::vector<std::uint64_t>> index_list(const json& object, std::string_view key,
                                              std::string_view label) {
    std::vector<std::uint64_t> out;
    const json* list = json_member(object, key);
    if (!list || !list->is_array()) return out;
    out.reserve(list->size());
    // Order and repeated entries are kept; the first element that is no valid index fails the
    // whole list.
    for (const json& element : *list) {
        auto i = json_usize(&element, label);
        if (!i) return fail(i.error());
        out.push_back(*i);
    }
    return out;
}

} // namespace

// Resolves accessor and buffer view into one start, count and stride, and proves that the last
// element ends inside both the view and the buffer. The decoding code does its pointer arithmetic
// on the strength of this.
Result<AccessorLayout> accessor_layout(const GlbDocument& document, std::uint64_t index,
                                       std::string_view element_type,
                                       std::initializer_list<std::uint32_t> allowed) {
    auto accessor = json_element(document.json, "accessors", index);
    if (!accessor) return fail(accessor.error());
    const json& a = **accessor;
    // A sparse accessor replaces some of its values from a second place; reading only the base
    // values would show wrong geometry, so it is refused.
    if (json_member(a, "sparse"))
        return fail("Sparse GLB-Accessors werden für Vorschauen nicht unterstützt.");
    const json* type = json_member(a, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != element_type)
        return fail(fmt::format("GLB-Accessor {} besitzt den falschen Datentyp.", index));
    const auto component = json_unsigned(json_member(a, "componentType"));
    if (!component || *component > 0xFFFFFFFFu)
        return fail("GLB-Accessor besitzt keinen gültigen Komponententyp.");
    if (std::find(allowed.begin(), allowed.end(), *component) == allowed.end())
        return fail("GLB-Accessor verwendet einen nicht unterstützten Komponententyp.");
    auto count = json_usize(json_member(a, "count"), "GLB-Accessoranzahl");
    if (!count) return fail(count.error());
    // Besides being useless, a count of 0 would make count - 1 wrap, here and in the code that
    // reads the accessor.
    if (*count == 0) return fail("GLB-Accessor ist leer.");
    auto view_index = json_usize(json_member(a, "bufferView"), "GLB-BufferView");
    if (!view_index) return fail(view_index.error());
    auto view = json_index(document.json, *view_index);
    if (!view) return fail(view.error());
    const json& v = **view;
    // A missing or malformed buffer member compares unequal to 0 and is refused as well.
    if (json_unsigned(json_member(v, "buffer")) != std::optional<std::uint64_t>{0})
        return fail("Nur der eingebettete GLB-Buffer wird unterstützt.");
    const std::uint64_t view_offset = json_unsigned(json_member(v, "byteOffset")).value_or(0);
    auto view_length = json_usize(json_member(v, "byteLength"), "GLB-BufferView-Länge");
    if (!view_length) return fail(view_length.error());
    const std::uint64_t accessor_offset = json_unsigned(json_member(a, "byteOffset")).value_or(0);

    const std::uint64_t element =
        components_of(element_type) * component_size(static_cast<std::uint32_t>(*component));
    // Without a byteStride the elements are tightly packed, so the stride is the element size: 12
    // bytes for a VEC3 of floats.
    const std::uint64_t stride = json_unsigned(json_member(v, "byteStride")).value_or(element);
    // A stride of at least one element also rules out 0, by which in_windows would otherwise
    // divide.
    if (stride < element || stride > kMaxAccessorStride)
        return fail("GLB-Accessor besitzt eine ungültige Schrittweite.");
    std::uint64_t start = 0, end = 0, view_end = 0;
    if (__builtin_add_overflow(view_offset, accessor_offset, &start))
        return fail("GLB-Accessoroffset ist ungültig.");
    // The end is that of the last element, with no trailing stride. Example: offsets 100 and 12,
    // three 12-byte elements at stride 16 give start 112 and end 32 + 112 + 12 = 156, which just
    // fits a view at 100 of length 56. Each step is checked, since a wrapped sum would look small
    // and pass the comparison.
    if (__builtin_mul_overflow(*count - 1, stride, &end) || __builtin_add_overflow(end, start, &end) ||
        __builtin_add_overflow(end, element, &end))
        return fail("GLB-Accessorbereich ist zu groß.");
    if (__builtin_add_overflow(view_offset, *view_length, &view_end))
        return fail("GLB-BufferView-Bereich ist zu groß.");
    // Both bounds are needed: a view's own length is only a claim of the file and may reach past
    // the buffer. Within document.length, the casts to size_t below lose nothing.
    if (end > view_end || end > document.length)
        return fail("GLB-Accessor reicht über seinen BufferView hinaus.");
    return AccessorLayout{.start = static_cast<std::size_t>(start),
                          .count = static_cast<std::size_t>(*count),
                          .stride = static_cast<std::size_t>(stride),
                          .component_type = static_cast<std::uint32_t>(*component)};
}

Result<void> append_mesh(const GlbDocument& document, std::uint64_t index, const Matrix4& world, Mesh& mesh) {
    auto element = json_element(document.json, "meshes", index);
    if (!element) return fail(element.error());
    const json* primitives = json_member(**element, "primitives");
    if (!primitives || !primitives->is_array()) return fail("GLB-Mesh enthält keine Primitives.");
    // Computed once for all primitives, as they share the node's world matrix. A mesh used by two
    // nodes is appended twice, each time with its own transform.
    const auto normals_by = normal_matrix(world);
    for (const json& primitive : *primitives)
        if (auto ok = append_primitive(document, primitive, world, normals_by, mesh); !ok) return ok;
    return {};
}

// Goes depth first: the node's own mesh, then its children in listed order. `active` holds only
// the nodes on the path from the root to here, so a node may be reached by several paths but not
// from below itself.
Result<void> append_node(const GlbDocument& document, std::uint64_t index, const Matrix4& parent, Mesh& mesh,
                         std::unordered_set<std::uint64_t>& active, unsigned depth, std::size_t& visits) {
    // Bounds the recursion, and with it the stack used; roots start at depth 0.
    if (depth > kMaxNodeDepth) return fail("GLB-Knotenhierarchie ist zu tief.");
    if (visits != std::numeric_limits<std::size_t>::max()) ++visits;
    // The cycle check does not limit repeated visits. If each of 30 levels lists the next node
    // twice, there is no cycle, yet the last level is reached 2^30 times; this count, kept over
    // all roots, stops that.
    if (visits > kMaxNodeVisits) return fail("GLB enthält zu viele Knoten.");
    if (!active.insert(index).second) return fail("GLB-Knotenhierarchie enthält einen Zyklus.");
    auto node = json_element(document.json, "nodes", index);
    if (!node) return fail(node.error());
    auto local = local_matrix(**node);
    if (!local) return fail(local.error());
    // The node's own transform acts first, then those of its ancestors.
    const Matrix4 world = multiply(parent, *local);
    // A mesh member that is no unsigned integer is treated like an absent one; the children are
    // still visited.
    if (const auto m = json_unsigned(json_member(**node, "mesh")))
        if (auto ok = append_mesh(document, *m, world, mesh); !ok) return ok;
    auto children = index_list(**node, "children", "GLB-Kindknoten");
    if (!children) return fail(children.error());
    for (const std::uint64_t child : *children)
        if (auto ok = append_node(document, child, world, mesh, active, depth + 1, visits); !ok) return ok;
    // Leaves the path, so that a sibling or another root may use this node again. Error returns
    // skip this, which does no harm because they end the whole decode.
    active.erase(index);
    return {};
}

// Starts from the default scene's nodes or, when there are none, from the nodes that are no other
// node's child.
Result<Mesh> decode_mesh(const GlbDocument& document) {
    const json& root = document.json;
    std::vector<std::uint64_t> roots;
    if (const json* scenes = json_member(root, "scenes"); scenes && scenes->is_array()) {
        // An absent scene index means scene 0. An empty scenes array therefore fails here, while a
        // document without the array goes on to the search for roots below.
        const std::uint64_t scene = json_unsigned(json_member(root, "scene")).value_or(0);
        if (scene >= scenes->size()) return fail("GLB-Standardszene ist ungültig.");
        auto listed = index_list((*scenes)[static_cast<std::size_t>(scene)], "nodes", "GLB-Szenenknoten");
        if (!listed) return fail(listed.error());
        roots = std::move(*listed);
    }
    // Reached without a scenes array and also when the chosen scene lists no nodes.
    if (roots.empty()) {
        const json* nodes = json_member(root, "nodes");
        if (!nodes || !nodes->is_array()) return fail("GLB enthält keine Szenenknoten.");
        std::set<std::uint64_t> children;
        for (const json& node : *nodes) {
            auto listed = index_list(node, "children", "GLB-Kindknoten");
            if (!listed) return fail(listed.error());
            children.insert(listed->begin(), listed->end());
        }
        // Example: four nodes where node 0 has the children 1 and 2 give the roots 0 and 3. If
        // every node is some node's child, no root is found and the check for an empty mesh fails.
        for (std::uint64_t i = 0; i < nodes->size(); ++i)
            if (!children.contains(i)) roots.push_back(i);
    }
    Mesh mesh;
    // Shared by all roots: the set is empty again after each one, while the visit count keeps
    // adding up.
    std::unordered_set<std::uint64_t> active;
    std::size_t visits = 0;
    for (const std::uint64_t node : roots)
        if (auto ok = append_node(document, node, kIdentity, mesh, active, 0, visits); !ok)
            return fail(ok.error());
    // Vertices alone are not enough, since points and lines leave some without any triangle.
    if (mesh.positions.size() < 3 || mesh.triangles.empty())
        return fail("GLB enthält keine darstellbare Dreiecksgeometrie.");
    return mesh;
}

} // namespace kestrova::model_preview
