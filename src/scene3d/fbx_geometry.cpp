/*
 * Turns raw FBX vertex and polygon arrays into a bounded triangle preview, then either moves it
 * into scene space or, for skeletons, draws thin boxes instead. append_geometry feeds a mesh to
 * PreviewGeometry::append and notes which position range belongs to which geometry id;
 * SceneData::apply_to_geometry later relies on those ranges, so positions must keep their order in
 * between. Models and bones get their world poses from one recursive resolver with a cache of
 * finished poses. Skeleton boxes and mesh polygons alike pass through store_triangle, which counts
 * what it is offered but keeps a capped sample.
 */
#include "scene3d/fbx_preview.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace kestrova::fbx_preview {

namespace {

using viewer_scene::kEpsilon;

bool finite(const Vec3& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

Vec3 add(const Vec3& a, const Vec3& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Vec3 sub(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec3 scale(const Vec3& a, float s) {
    return {a[0] * s, a[1] * s, a[2] * s};
}
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float length(const Vec3& a) {
    return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
}

// Treats the matrix as row-major and the vector as a column: m[0] to m[2] form the row that yields
// x.
Vec3 transform(const Matrix3& m, const Vec3& p) {
    return {m[0] * p[0] + m[1] * p[1] + m[2] * p[2], m[3] * p[0] + m[4] * p[1] + m[5] * p[2],
            m[6] * p[0] + m[7] * p[1] + m[8] * p[2]};
}

Matrix3 diagonal(const Vec3& s) {
    return {s[0], 0, 0, 0, s[1], 0, 0, 0, s[2]};
}

// Scaling acts first, then rotation, then pre_rotation, since the rightmost factor meets the point
// first. Translation stays outside the matrix, so a node's scale does not alter its own offset,
// only those of its children.
Pose local_pose(const SceneModel& m) {
    return {m.translation,
            matrix_multiply(matrix_multiply(euler_rotation(m.pre_rotation), euler_rotation(m.rotation)),
                            diagonal(m.scaling))};
}

// Bones carry no scaling here, so the matrix of a whole chain stays a pure rotation.
Pose local_pose(const SkeletonBone& b) {
    return {b.translation, matrix_multiply(euler_rotation(b.pre_rotation), euler_rotation(b.rotation))};
}

// Walks up the parents and composes on the way back, so a pose is cached only once its whole
// ancestry is resolved. A failure is not cached and leaves ids in `visiting`, so a top-level call
// needs a fresh set, while the cache can be shared between calls on the same records. A node whose
// parent is not among the records counts as a root.
template <class Record>
std::optional<Pose> resolve(std::int64_t id, const std::unordered_map<std::int64_t, Record>& records,
                            const ParentMap& parent_of, PoseCache& cache, Visiting& visiting,
                            std::uint32_t depth) {
    if (auto hit = cache.find(id); hit != cache.end()) return hit->second;
    // Depth counts only ancestors that are not cached yet, because the cache is asked first.
    if (depth > kMaxDepth || visiting.contains(id) || records.empty()) return std::nullopt;
    visiting.insert(id);
    const auto record = records.find(id);
    if (record == records.end()) return std::nullopt;
    Pose pose = local_pose(record->second);
    if (auto parent = parent_of.find(id); parent != parent_of.end() && records.contains(parent->second)) {
        // A node on a cycle stays in `visiting`, so the whole cycle stays unresolved.
        auto up = resolve(parent->second, records, parent_of, cache, visiting, depth + 1);
        if (!up) return std::nullopt;
        // The parent's matrix also acts on the child's offset: a parent at (10,0,0) with scale 2
        // puts a child offset of (1,0,0) at (12,0,0).
        pose = {add(up->position, transform(up->matrix, pose.position)),
                matrix_multiply(up->matrix, pose.matrix)};
    }
    visiting.erase(id);
    cache.emplace(id, pose);
    return pose;
}

// Keeps a link only if both ends are known records. When a child is linked to several such
// parents, the last connection wins.
template <class Record>
ParentMap parents_among(const std::vector<Connection>& connections,
                        const std::unordered_map<std::int64_t, Record>& records) {
    ParentMap parent_of;
    for (const auto& [child, parent] : connections)
        if (records.contains(child) && records.contains(parent)) parent_of[child] = parent;
    return parent_of;
}

// A fixed hash of the running count: the same file always gives the same sample.
std::uint64_t replacement_slot(std::uint64_t count) {
    // The count must not be zero. The slot lies in 0 to count - 1, so with a store of C triangles
    // and a count of 4C, roughly one slot in four falls inside the store and replaces an entry.
    return std::rotl(count * 0x9e3779b97f4a7c15ULL, 17) % count;
}
// Measured in triangles: at count 5000 the slot for count 5016 is fetched.
constexpr std::uint64_t kSlotsAhead = 16;

// Room for `more` elements up to the cap, growing geometrically: an exact reserve per mesh would copy the
// whole store again for every one of a file's many small meshes.
template <class T> void grow_for(std::vector<T>& v, std::size_t more, std::size_t cap) {
    // Clamping `more` first keeps the sum from wrapping. With size and capacity 100, `more` 10 and
    // cap 1000, `want` is 110 and the reserve takes 200.
    const std::size_t want = std::min(cap, v.size() + std::min(more, cap));
    if (want > v.capacity()) v.reserve(std::max(want, std::min(cap, 2 * v.capacity())));
}

} // namespace

// Fills the store first, then overwrites the slots picked by replacement_slot, so a large model
// leaves a sample from all of it rather than just its start. source_triangles counts what was
// offered, not what was kept, and passing kMaxSourceTriangles is an error.
Result<void> PreviewGeometry::store_triangle(const Triangle& triangle) {
    // Saturates instead of wrapping, since a wrapped count would slip under the limit and hand
    // replacement_slot a zero divisor.
    if (source_triangles != std::numeric_limits<std::uint64_t>::max()) ++source_triangles;
    if (source_triangles > kMaxSourceTriangles) return fail("FBX überschreitet das sichere Dreieckslimit.");
    if (triangles.size() < kMaxStoredTriangles) {
        triangles.push_back(triangle);
        return {};
    }
    const std::uint64_t slot = replacement_slot(source_triangles);
    // The slots are spread over the whole store, so each write would miss; fetching a later count's slot
    // now hides most of that.
    if (const std::uint64_t ahead = replacement_slot(source_triangles + kSlotsAhead);
        ahead < kMaxStoredTriangles)
        __builtin_prefetch(&triangles[ahead], 1);
    if (slot < kMaxStoredTriangles) triangles[slot] = triangle;
    return {};
}

// Consumes the arrays and appends one mesh, rebasing its indices by the current size of positions.
// An empty optional means nothing was added, because an array is absent or the mesh no longer
// fits. An error can come after part of the mesh is already stored.
Result<std::optional<Appended>> PreviewGeometry::append(GeometryArrays&& arrays) {
    if (!arrays.vertices || !arrays.polygon_vertex_index) return std::optional<Appended>{};
    const std::vector<double> coords = std::move(*arrays.vertices);
    const std::vector<std::int64_t> indices = std::move(*arrays.polygon_vertex_index);
    if (coords.size() % 3 != 0) return fail("FBX-Vertexliste besitzt keine vollständigen XYZ-Werte.");
    const std::size_t n = coords.size() / 3;
    const std::size_t base = positions.size();
    // Written as a subtraction so that a huge n cannot overflow; this relies on positions not
    // exceeding kMaxPositions beforehand. A mesh that does not fit is skipped if there is already
    // something to show, and is an error only while no triangle is stored.
    if (n > kMaxPositions - base) {
        if (!triangles.empty()) return std::optional<Appended>{};
        return fail("FBX überschreitet das sichere Vertexlimit.");
    }
    grow_for(positions, n, kMaxPositions);
    // A polygon of k corners gives at most k - 2 triangles once k is 3 or more, so the index count
    // is a sure upper bound.
    grow_for(triangles, indices.size(), kMaxStoredTriangles);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 p{static_cast<float>(coords[3 * i]), static_cast<float>(coords[3 * i + 1]),
                     static_cast<float>(coords[3 * i + 2])};
        // Checked after narrowing, since a finite double such as 1e300 does not fit a float.
        if (!finite(p)) return fail("FBX enthält ungültige Vertexkoordinaten.");
        positions.push_back(p);
    }
    std::vector<std::size_t> polygon;
    for (const std::int64_t v : indices) {
        if (v == std::numeric_limits<std::int64_t>::min())
            return fail("FBX enthält einen ungültigen Polygonindex.");
        // FBX marks a polygon's last corner by storing its complement: 0, 1, 2, -4 is a quad
        // ending at vertex 3, as ~(-4) is 3.
        const auto local = static_cast<std::uint64_t>(v >= 0 ? v : ~v);
        if (local >= n) return fail("FBX-Polygon verweist auf einen ungültigen Vertex.");
        polygon.push_back(base + static_cast<std::size_t>(local));
        if (v >= 0) {
            if (polygon.size() > kMaxPolygon) return fail("FBX enthält ein übergroßes Polygon.");
            continue;
        }
        // Fans out from the first corner: corners 0 to 3 give (0,1,2) and (0,2,3). A polygon of
        // one or two corners gives nothing.
        for (std::size_t j = 1; j + 1 < polygon.size(); ++j)
            if (auto stored = store_triangle({polygon[0], polygon[j], polygon[j + 1]}); !stored)
                return fail(stored.error());
        polygon.clear();
    }
    // Corners left over mean that the last polygon never got its negative end marker.
    if (!polygon.empty()) return fail("FBX-Polygonliste ist unvollständig.");
    return std::optional<Appended>{Appended{arrays.id, {base, base + n}}};
}

// The product applies b first, then a; each element is a row of a times a column of b.
Matrix3 matrix_multiply(const Matrix3& a, const Matrix3& b) {
    Matrix3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    return r;
}

// Turns about X first, then Y, then Z. With 90 degrees about Z alone, (1,0,0) becomes (0,1,0).
Matrix3 euler_rotation(const Vec3& degrees) {
    constexpr float kRadians = 0.017453292f;
    const float x = degrees[0] * kRadians, y = degrees[1] * kRadians, z = degrees[2] * kRadians;
    const Matrix3 rx{1, 0, 0, 0, std::cos(x), -std::sin(x), 0, std::sin(x), std::cos(x)};
    const Matrix3 ry{std::cos(y), 0, std::sin(y), 0, 1, 0, -std::sin(y), 0, std::cos(y)};
    const Matrix3 rz{std::cos(z), -std::sin(z), 0, std::sin(z), std::cos(z), 0, 0, 0, 1};
    return matrix_multiply(matrix_multiply(rz, ry), rx);
}

std::optional<ScenePose> resolve_scene_pose(std::int64_t id,
                                            const std::unordered_map<std::int64_t, SceneModel>& models,
                                            const ParentMap& parent_of, PoseCache& cache, Visiting& visiting,
                                            std::uint32_t depth) {
    return resolve(id, models, parent_of, cache, visiting, depth);
}

std::optional<SkeletonPose> resolve_skeleton_pose(std::int64_t id,
                                                  const std::unordered_map<std::int64_t, SkeletonBone>& bones,
                                                  const ParentMap& parent_of, PoseCache& cache,
                                                  Visiting& visiting, std::uint32_t depth) {
    return resolve(id, bones, parent_of, cache, visiting, depth);
}

// Rewrites positions in place, so a second call would transform them twice; it belongs after the
// meshes have been appended. Geometry without a resolvable model keeps its file coordinates.
void SceneData::apply_to_geometry(std::vector<Vec3>& positions) const {
    if (geometry_ranges.empty() || models.empty()) return;
    const ParentMap parent_of = parents_among(connections, models);
    std::unordered_map<std::int64_t, std::int64_t> model_of;
    for (const auto& [child, parent] : connections)
        if (geometry_ranges.contains(child) && models.contains(parent)) model_of[child] = parent;
    PoseCache cache;
    for (const auto& [geometry, ranges] : geometry_ranges) {
        const auto owner = model_of.find(geometry);
        if (owner == model_of.end()) continue;
        const auto model = models.find(owner->second);
        if (model == models.end()) continue;
        // A new set per geometry: ids left behind by a failed walk would block sound models in
        // later ones.
        Visiting visiting;
        const auto pose = resolve_scene_pose(owner->second, models, parent_of, cache, visiting, 0);
        if (!pose) continue;
        // The geometric transform belongs to this model's mesh and is not part of the pose, so
        // child models do not inherit it.
        const Matrix3 g = matrix_multiply(euler_rotation(model->second.geometric_rotation),
                                          diagonal(model->second.geometric_scaling));
        const Vec3& offset = model->second.geometric_translation;
        for (const PositionRange& r : ranges) {
            if (r.start > r.end || r.end > positions.size()) continue;
            for (std::size_t i = r.start; i < r.end; ++i) {
                // Geometric matrix, geometric offset, then world pose. With geometric scale 2,
                // offset (1,0,0) and an unrotated pose at (10,0,0), the point (1,0,0) goes to 2, 3
                // and then 13 on X.
                const Vec3 w =
                    add(pose->position, transform(pose->matrix, add(transform(g, positions[i]), offset)));
                // An overflowing result leaves the vertex where it was, so no infinity or NaN gets
                // into positions here.
                if (finite(w)) positions[i] = w;
            }
        }
    }
}

// Draws a parent-child link as a box of 8 positions and 12 triangles. Fewer than two bones, no
// usable link or no measurable extent gives an empty geometry rather than an error.
Result<PreviewGeometry> SkeletonData::into_preview_geometry() const {
    PreviewGeometry out;
    if (bones.size() < 2) return out;
    const ParentMap parent_of = parents_among(connections, bones);
    PoseCache cache;
    for (const auto& [id, bone] : bones) {
        Visiting visiting;
        // Called for its effect on the cache; a bone that fails to resolve is simply missing
        // there, and its links are dropped below.
        resolve_skeleton_pose(id, bones, parent_of, cache, visiting, 0);
    }
    struct Segment {
        Vec3 from, to;
    };
    std::vector<Segment> segments;
    for (const auto& [child, parent] : parent_of) {
        if (segments.size() >= kMaxSkeletonConnections) break;
        const auto c = cache.find(child), p = cache.find(parent);
        if (c == cache.end() || p == cache.end()) continue;
        // Joints at the same spot have no direction to draw along, and a NaN length fails this
        // test too.
        if (length(sub(c->second.position, p->second.position)) > kEpsilon)
            segments.push_back({p->second.position, c->second.position});
    }
    if (segments.empty()) return out;
    Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    for (const auto& s : segments)
        for (const Vec3* e : {&s.from, &s.to})
            for (int k = 0; k < 3; ++k)
                if (!std::isnan((*e)[k])) lo[k] = std::min(lo[k], (*e)[k]), hi[k] = std::max(hi[k], (*e)[k]);
    float extent = 0;
    for (int k = 0; k < 3; ++k)
        if (hi[k] >= lo[k]) extent = std::max(extent, hi[k] - lo[k]);
    if (!std::isfinite(extent) || extent <= kEpsilon) return out;
    // Half the box width, tied to the overall size: a skeleton 200 units tall gets boxes 2.4 wide.
    const float r = extent * 0.006f;
    // Corners 0 to 3 surround the parent joint and 4 to 7 the child joint in the same order. Each
    // side is two triangles, wound so that their normals point outwards.
    static constexpr std::array<std::array<std::size_t, 3>, 12> kBox = {{{0, 2, 1},
                                                                         {0, 3, 2},
                                                                         {4, 5, 6},
                                                                         {4, 6, 7},
                                                                         {0, 1, 5},
                                                                         {0, 5, 4},
                                                                         {1, 2, 6},
                                                                         {1, 6, 5},
                                                                         {2, 3, 7},
                                                                         {2, 7, 6},
                                                                         {3, 0, 4},
                                                                         {3, 4, 7}}};
    for (const auto& [p, c] : segments) {
        const float len = length(sub(c, p));
        if (!std::isfinite(len) || len <= kEpsilon) return fail("FBX-Knochen besitzt keine Länge.");
        const Vec3 d = scale(sub(c, p), 1 / len);
        // The helper axis must not be parallel to the bone, or the cross product vanishes. A
        // vertical bone (0,1,0) therefore takes X, which gives (0,0,-1).
        const Vec3 h = std::abs(d[1]) < 0.9f ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
        const Vec3 a = cross(d, h);
        const float la = length(a);
        if (!std::isfinite(la) || la <= kEpsilon) return fail("FBX-Knochenachse ist ungültig.");
        const Vec3 u = scale(a, r / la);
        const Vec3 b = cross(d, u);
        const float lb = length(b);
        if (!std::isfinite(lb) || lb <= kEpsilon) return fail("FBX-Knochenachse ist ungültig.");
        const Vec3 v = scale(b, r / lb);
        const std::size_t o = out.positions.size();
        for (const Vec3& end : {p, c}) {
            // The order of these four pushes fixes the corner numbers that kBox uses.
            out.positions.push_back(sub(sub(end, u), v));
            out.positions.push_back(sub(add(end, u), v));
            out.positions.push_back(add(add(end, u), v));
            out.positions.push_back(add(sub(end, u), v));
        }
        for (const auto& t : kBox)
            if (auto stored = out.store_triangle({o + t[0], o + t[1], o + t[2]}); !stored)
                return fail(stored.error());
    }
    return out;
}

// A range is recorded only in scene mode and for a mesh with an id; other meshes keep their raw
// coordinates when the scene is applied. A skipped mesh counts as success, and several meshes
// under one id gather their ranges.
Result<void> append_geometry(PreviewGeometry& geometry, SceneData& scene, GeometryArrays&& arrays,
                             bool scene_mode) {
    auto appended = geometry.append(std::move(arrays));
    if (!appended) return fail(appended.error());
    if (scene_mode && *appended && (*appended)->id)
        scene.geometry_ranges[*(*appended)->id].push_back((*appended)->range);
    return {};
}

} // namespace kestrova::fbx_preview
