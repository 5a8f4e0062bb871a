/*
 * Turns the entities of a drawing document into line positions and index pairs, and wraps that in
 * loaders for a viewer scene and a thumbnail. Control runs from a load function through the byte
 * reader to a Walker, whose walk_block and draw call each other through inserts and dimensions
 * while a Transform carries the placement down. Curves are sampled to points first, and path is
 * the one place that appends to the shared Builder, so the coordinate filter and the output limits
 * sit there. Once the walk has succeeded, lines_from_document centres the result and narrows it to
 * floats.
 */
#include "scene3d/dwg_geometry.hpp"

#include "core/text.hpp"
#include "scene3d/dwg_reader.hpp"
#include "scene3d/line_scene.hpp"
#include "scene3d/model_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace kestrova::dwg_geometry {

namespace {

namespace fs = std::filesystem;

constexpr double kPi = std::numbers::pi;
constexpr double kTurn = 2 * kPi;

Point sub(const Point& a, const Point& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

Point cross(const Point& a, const Point& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double length(const Point& a) {
    return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
}

// Below 1e-12 the vector comes back unchanged, so a zero vector stays zero instead of turning into
// NaN by division.
Point normalised_unless_tiny(const Point& a) {
    const double d = length(a);
    if (d < 1e-12) return a;
    return {a[0] / d, a[1] / d, a[2] / d};
}

// NaN and infinity fail this test as well as finite values beyond the limit, so later bounds and
// sums stay finite.
bool usable(const Point& p) {
    return std::all_of(p.begin(), p.end(),
                       [](double v) { return std::isfinite(v) && std::fabs(v) <= kMaxCoordinate; });
}

// Segments per curve: one per 6 degrees of sweep, within the given bounds.
std::size_t curve_steps(double sweep, double low, double high) {
    // A sweep of 100 degrees gives 16.67, rounded up to 17 steps. One of 30 degrees gives 5, which
    // a lower bound of 8 raises to 8.
    const double n = std::ceil(std::fabs(sweep) * 180 / kPi / 6);
    return static_cast<std::size_t>(std::clamp(n, low, high));
}

// Raises `end` by the fewest whole turns that make it exceed `start`.
double raise_by_turns(double start, double end) {
    if (end > start) return end;
    // With start 5 and end 1 the quotient is 0.64, plus one and floored gives one turn, so the end
    // becomes about 7.28. Equal values also gain one turn, which makes them a full sweep.
    return end + std::floor((start - end) / kTurn + 1) * kTurn;
}

std::vector<Point> polyline_points(const std::vector<Vertex>& vertices) {
    std::vector<Point> points;
    points.reserve(vertices.size());
    for (const auto& v : vertices)
        if ((v.flags & 16) == 0) points.push_back(v.location);
    return points;
}

} // namespace

// Storing and looking up both go through this function, so the two sides must keep using the same
// folding or entries can no longer be found.
std::string normalise_name(std::string_view name) {
    return text::ascii_upper(name);
}

// The span points into the stored vector. Walker keeps such spans for its whole walk, so the
// document must not gain entities while one is running.
std::span<const Entity> MemoryDocument::entities(std::string_view block_name) const {
    const auto found = blocks_.find(normalise_name(block_name));
    if (found == blocks_.end()) return {};
    return found->second;
}

// Null means the layer is unknown, which walk_block treats as visible. The pointer refers to the
// map's own entry, so it must not outlive the document.
const Layer* MemoryDocument::layer(std::string_view name) const {
    const auto found = layers_.find(normalise_name(name));
    return found == layers_.end() ? nullptr : &found->second;
}

const BlockRecord* MemoryDocument::block_record(std::string_view name) const {
    const auto found = records_.find(normalise_name(name));
    return found == records_.end() ? nullptr : &found->second;
}

// Unlike entities, this inserts an empty list for an unknown name. It creates no block record, and
// insert needs one before it expands the block.
std::vector<Entity>& MemoryDocument::block(std::string_view name) {
    return blocks_[normalise_name(name)];
}

void MemoryDocument::set_layer(std::string_view name, Layer layer) {
    layers_[normalise_name(name)] = layer;
}

void MemoryDocument::set_block_record(std::string_view name, BlockRecord record) {
    records_[normalise_name(name)] = std::move(record);
}

Transform Transform::translate(const Point& d) {
    Transform t;
    for (int r = 0; r < 3; ++r)
        t.m[r][3] = d[r];
    return t;
}

Transform Transform::scale(const Point& s) {
    Transform t;
    for (int r = 0; r < 3; ++r)
        t.m[r][r] = s[r];
    return t;
}

Transform Transform::rotate_z(double radians) {
    Transform t;
    const double c = std::cos(radians), s = std::sin(radians);
    t.m[0][0] = c;
    t.m[0][1] = -s;
    t.m[1][0] = s;
    t.m[1][1] = c;
    return t;
}

// Builds the axes as matrix columns, so entity coordinates map to the coordinates around them. For
// the normal (0, 0, -1) the x axis becomes (-1, 0, 0) and y stays (0, 1, 0), so (2, 3, 0) lands on
// (-2, 3, 0).
Transform Transform::ocs(const Point& normal) {
    const double d = length(normal);
    // A normal without a usable direction counts as the default one, so the entity is drawn
    // unrotated.
    if (!std::isfinite(d) || d < 1e-12) return identity();
    const Point n{normal[0] / d, normal[1] / d, normal[2] / d};
    if (std::fabs(n[0]) < 1e-12 && std::fabs(n[1]) < 1e-12 && n[2] > 0) return identity();
    // Close to the z axis, a cross product with z would be almost zero and give no stable x axis,
    // so y is the reference there. The 1/64 threshold belongs to the format's rule, and another
    // value would turn entities around their normal.
    const bool near_z = std::fabs(n[0]) < 1.0 / 64 && std::fabs(n[1]) < 1.0 / 64;
    const Point ax = normalised_unless_tiny(cross(near_z ? Point{0, 1, 0} : Point{0, 0, 1}, n));
    const Point ay = normalised_unless_tiny(cross(n, ax));
    Transform t;
    for (int r = 0; r < 3; ++r)
        t.m[r] = {ax[r], ay[r], n[r], 0};
    return t;
}

Transform Transform::then(const Transform& other) const {
    Transform out;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            // The matrices leave out their fourth row, (0, 0, 0, 1). Its 1 contributes this map's
            // own translation to the last column and nothing to the other three.
            double v = c == 3 ? m[r][3] : 0;
            for (int k = 0; k < 3; ++k)
                v += m[r][k] * other.m[k][c];
            out.m[r][c] = v;
        }
    }
    return out;
}

Point Transform::apply(const Point& p) const {
    Point out;
    for (int r = 0; r < 3; ++r)
        out[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3];
    return out;
}

// Appends the arc from a to b without a itself, so the caller must already have stored a. The
// bulge is the tangent of a quarter of the arc's angle, positive for counter-clockwise. From (0,
// 0) to (2, 0) with bulge 0.5 the radius is 1.25, the centre (1, 0.75), and the arc dips to y =
// -0.5.
void bulge_points(const Point& a, const Point& b, std::vector<Point>& out, double bulge) {
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    const double f = std::hypot(dx, dy);
    // Such segments are drawn straight. A bulge near zero would need an enormous radius, and a
    // zero chord has no direction to place the centre from.
    if (!std::isfinite(bulge) || std::fabs(bulge) < 1e-9 || f < 1e-12) {
        out.push_back(b);
        return;
    }
    const double theta = std::atan(bulge);
    const double radius = f / std::fabs(2 * std::sin(2 * theta));
    const double h = std::fabs(std::cos(2 * theta)) * radius;
    // The centre lies left of the chord for a counter-clockwise arc up to a half circle and
    // changes sides once the arc is longer. Negative bulges mirror this. At exactly 1 or -1 the
    // distance h is practically zero, so the side hardly matters.
    const double side = ((bulge > 0 && bulge < 1) || bulge <= -1) ? 1 : -1;
    const double cx = (a[0] + b[0]) / 2 + side * h * (-dy / f);
    const double cy = (a[1] + b[1]) / 2 + side * h * (dx / f);
    const double phi0 = std::atan2(a[1] - cy, a[0] - cx);
    const std::size_t n = curve_steps(4 * theta, 8, 128);
    for (std::size_t t = 1; t < n; ++t) {
        const double k = static_cast<double>(t) / static_cast<double>(n);
        // The signed theta makes the angle run clockwise for negative bulges, while z is
        // interpolated evenly from one end to the other.
        const double phi = phi0 + 4 * theta * k;
        out.push_back({cx + radius * std::cos(phi), cy + radius * std::sin(phi), a[2] + (b[2] - a[2]) * k});
    }
    // The end point is copied rather than computed, so neighbouring segments meet exactly despite
    // rounding.
    out.push_back(b);
}

// Each vertex's bulge shapes the segment that leaves it, so the closing segment uses the last
// vertex's bulge. That segment ends in a copy of the first point, so the result must go to path as
// open or a zero-length segment is added.
std::vector<Point> bulged_path(const std::vector<BulgeVertex>& vertices, bool closed) {
    std::vector<Point> out;
    if (vertices.empty()) return out;
    out.push_back(vertices[0].point);
    for (std::size_t i = 0; i + 1 < vertices.size(); ++i)
        bulge_points(vertices[i].point, vertices[i + 1].point, out, vertices[i].bulge);
    if (closed && vertices.size() > 2)
        bulge_points(vertices.back().point, vertices[0].point, out, vertices.back().bulge);
    return out;
}

// Takes the points by value and compacts them in place after transforming them. Unusable points
// drop out and their neighbours are joined directly. Fewer than two remaining points are no error,
// they just draw nothing.
Result<void> Walker::path(const Transform& t, std::vector<Point> points, bool closed) {
    std::size_t kept = 0;
    for (const auto& p : points) {
        const Point q = t.apply(p);
        if (usable(q)) points[kept++] = q;
    }
    points.resize(kept);
    if (kept < 2) return {};
    // Closing a path of two points would draw the same edge a second time.
    if (kept == 2) closed = false;
    const std::size_t new_segments = kept - 1 + (closed ? 1 : 0);
    // Both limits are checked before anything is appended, so a failure leaves the builder as it
    // was. Four points of a closed path count as four segments, of an open one as three.
    if (builder_.positions.size() + kept > kMaxPositions ||
        builder_.segments.size() + new_segments > kMaxSegments)
        return fail("DWG überschreitet das sichere Geometrielimit.");
    // Segments hold indices into the whole position list, so the points of this path start at its
    // current size.
    const std::size_t first = builder_.positions.size();
    builder_.positions.insert(builder_.positions.end(), points.begin(), points.end());
    for (std::size_t i = 0; i + 1 < kept; ++i)
        builder_.segments.push_back({first + i, first + i + 1});
    if (closed) builder_.segments.push_back({first + kept - 1, first});
    return {};
}

// The centre is in the coordinate system of the normal, so the samples are made flat there and
// transformed together. The start angle is not checked here, because a non-finite one yields
// points that path drops.
Result<void> Walker::arc_points(const Point& c, const Point& normal, const Transform& t, bool closed,
                                double radius, double start, double sweep) {
    // Written as a negation so that a NaN radius is rejected too.
    if (!(radius > 0) || !std::isfinite(radius) || radius > kMaxCoordinate || !std::isfinite(sweep))
        return {};
    const std::size_t n = curve_steps(sweep, 8, 128);
    std::vector<Point> points;
    // A closed arc leaves out the last sample, which would repeat the first, because path adds the
    // closing segment itself.
    const std::size_t count = closed ? n : n + 1;
    points.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double angle = start + sweep * static_cast<double>(i) / static_cast<double>(n);
        points.push_back({c[0] + radius * std::cos(angle), c[1] + radius * std::sin(angle), c[2]});
    }
    return path(t.then(Transform::ocs(normal)), std::move(points), closed);
}

// Counts every expanded array cell and dimension block over the whole walk. The depth limit alone
// would not do, since blocks that each insert the next one several times multiply at every level.
Result<void> Walker::count_reference() {
    if (++references_ > kMaxBlockReferences) return fail("DWG überschreitet das sichere Blockreferenzlimit.");
    return {};
}

// Draws one block's visible entities and stops at the first error, which passes up through all
// levels. The iterator into the block cache stays valid while nested calls add entries, because
// inserting into a std::map does not invalidate iterators. A container that moves its elements
// would break this.
Result<void> Walker::walk_block(std::string_view name, const Transform& t, std::string_view parent_layer,
                                int depth) {
    auto block = blocks_.find(name);
    if (block == blocks_.end()) block = blocks_.emplace(std::string(name), document_.entities(name)).first;
    for (const Entity& e : block->second) {
        if (e.invisible) continue;
        // Inside a block, layer 0 stands for the layer of the insert or dimension that draws it.
        // The resolved name is passed on, so the rule also holds through several levels.
        const std::string layer = depth > 0 && e.layer == "0" ? std::string(parent_layer) : e.layer;
        auto known = layers_.find(layer);
        if (known == layers_.end()) {
            const Layer* found = document_.layer(layer);
            known = layers_.emplace(layer, found && (found->frozen || found->off)).first;
        }
        if (known->second) continue;
        if (auto drawn = draw(e, t, layer, depth); !drawn) return drawn;
    }
    return {};
}

// Lines, ellipses, 3D polylines, splines, faces, leaders and meshes are drawn with t, their points
// being in the block's own coordinates. Circles, arcs, 2D and lightweight polylines, solids and
// inserts go through the system of their normal first.
Result<void> Walker::draw(const Entity& e, const Transform& t, const std::string& layer, int depth) {
    const Transform in_ocs = t.then(Transform::ocs(e.normal));
    switch (e.kind) {
    case EntityKind::Line:
        return path(t, {e.points[0], e.points[1]}, false);
    case EntityKind::Circle:
        return arc_points(e.points[0], e.normal, t, true, e.radius, 0, kTurn);
    case EntityKind::Arc: {
        double sweep = e.end - e.start;
        if (!std::isfinite(sweep)) return {};
        // Arcs run counter-clockwise, so one from 350 to 10 degrees has a difference of -340 and
        // gains one turn to sweep 20. Equal angles give a full turn.
        if (sweep <= 0) sweep += std::floor(-sweep / kTurn + 1) * kTurn;
        return arc_points(e.points[0], e.normal, t, false, e.radius, e.start, sweep);
    }
    case EntityKind::Ellipse:
        return ellipse(e, t);
    case EntityKind::Polyline3d:
        return path(t, polyline_points(e.vertices), (e.flags & 1) != 0 || e.closed);
    case EntityKind::Polyline2d:
    case EntityKind::LwPolyline: {
        std::vector<BulgeVertex> vertices;
        vertices.reserve(e.vertices.size());
        for (const auto& v : e.vertices)
            if (e.kind == EntityKind::LwPolyline || (v.flags & 16) == 0)
                vertices.push_back({{v.location[0], v.location[1], e.elevation}, v.bulge});
        const bool closed = e.kind == EntityKind::LwPolyline ? e.closed : (e.flags & 1) != 0;
        // Passed as open because bulged_path has already added the closing segment.
        return path(in_ocs, bulged_path(vertices, closed), false);
    }
    case EntityKind::Spline:
        return spline(e, t);
    case EntityKind::Dimension:
        // Blocks may contain themselves, directly or through others. At depth 16 the reference is
        // skipped without an error, which ends the recursion and keeps the rest of the drawing.
        if (depth > kMaxDepth - 1 || e.block.empty()) return {};
        if (auto counted = count_reference(); !counted) return counted;
        return walk_block(e.block, t, layer, depth + 1);
    case EntityKind::Solid: {
        std::vector<Point> corners;
        // Solids store their corners in zigzag order, so going round the outline means 0, 1, 3, 2.
        // A triangle repeats its third corner as the fourth, and the comparison drops the copy to
        // avoid a zero-length edge.
        for (const std::size_t i : {0, 1, 3, 2})
            if (corners.empty() || corners.back() != e.points[i]) corners.push_back(e.points[i]);
        return path(in_ocs, std::move(corners), true);
    }
    case EntityKind::Face3d: {
        const bool triangle = e.points[2] == e.points[3];
        const std::size_t edges = triangle ? 3 : 4;
        for (std::size_t k = 0; k < edges; ++k) {
            // Bit k of the flags hides the edge that starts at corner k. Each edge is a path of
            // its own, so a hidden one leaves a gap.
            if ((e.flags >> k) & 1) continue;
            if (auto drawn = path(t, {e.points[k], e.points[(k + 1) % edges]}, false); !drawn) return drawn;
        }
        return {};
    }
    case EntityKind::Insert:
        return insert(e, t, layer, depth);
    case EntityKind::Leader:
        return path(t, polyline_points(e.vertices), false);
    case EntityKind::PolyfaceMesh:
        return polyface(e, t);
    case EntityKind::PolygonMesh:
        return polygon_mesh(e, t);
    case EntityKind::Other:
        return {};
    }
    return {};
}

// Places a block once per array cell. Blocks without a record, external references and inserts
// with a scale factor near zero draw nothing and are not errors.
Result<void> Walker::insert(const Entity& e, const Transform& t, const std::string& layer, int depth) {
    if (depth > kMaxDepth - 1) return {};
    const BlockRecord* record = document_.block_record(e.block);
    if (record == nullptr || record->not_expanded || !record->xref_path.empty()) return {};
    const Point base = record->base_point.value_or(Point{0, 0, 0});
    for (const double s : e.scale)
        if (!std::isfinite(s) || std::fabs(s) < 1e-12) return {};
    // A count of zero means a single row or column. Both are widened to 64 bits, so the product of
    // two 32-bit values cannot overflow before the limit test.
    const std::uint64_t columns = std::max<std::uint32_t>(e.columns, 1);
    const std::uint64_t rows = std::max<std::uint32_t>(e.rows, 1);
    if (columns * rows > kMaxArrayCells) return fail("DWG-Blockreihe überschreitet das sichere Limit.");
    const Transform placed = t.then(Transform::ocs(e.normal));
    const Transform rotation = Transform::rotate_z(e.rotation);
    // Read from right to left, the base point moves to the origin, then scale applies, then
    // rotation. Another order would scale or turn the block around the wrong point.
    const Transform local =
        rotation.then(Transform::scale(e.scale)).then(Transform::translate(sub({0, 0, 0}, base)));
    for (std::uint64_t j = 0; j < rows; ++j) {
        for (std::uint64_t k = 0; k < columns; ++k) {
            // The grid turns with the insert but its spacing is not scaled. With a rotation of 90
            // degrees and a column spacing of 10, the third column is offset by (0, 20, 0).
            const Point offset = rotation.apply(
                {static_cast<double>(k) * e.column_spacing, static_cast<double>(j) * e.row_spacing, 0});
            const Point at{e.points[0][0] + offset[0], e.points[0][1] + offset[1],
                           e.points[0][2] + offset[2]};
            const Transform cell = placed.then(Transform::translate(at)).then(local);
            if (auto counted = count_reference(); !counted) return counted;
            if (auto walked = walk_block(e.block, cell, layer, depth + 1); !walked) return walked;
        }
    }
    return {};
}

Result<void> Walker::ellipse(const Entity& e, const Transform& t) {
    const Point n = normalised_unless_tiny(e.normal);
    const double ratio = std::clamp(std::fabs(e.ratio), 1e-6, 1.0);
    // The minor axis is perpendicular to the normal and the major axis, shortened by the ratio.
    // For normal z, major axis (4, 0, 0) and ratio 0.5 it is (0, 2, 0).
    const Point side = cross(n, e.major_axis);
    const Point minor{ratio * side[0], ratio * side[1], ratio * side[2]};
    if (!std::isfinite(e.start) || !std::isfinite(e.end) || !std::isfinite(ratio)) return {};
    const double end = raise_by_turns(e.start, e.end);
    const double sweep = end - e.start;
    const std::size_t n_steps = curve_steps(sweep, 8, 128);
    // A full turn is recognised with a tolerance because the parameters carry rounding. It is then
    // sampled without the repeated end point and closed by path.
    const bool closed = std::fabs(sweep - kTurn) < 1e-9;
    const std::size_t count = closed ? n_steps : n_steps + 1;
    std::vector<Point> points;
    points.reserve(count);
    const Point& c = e.points[0];
    const Point& major = e.major_axis;
    for (std::size_t i = 0; i < count; ++i) {
        const double u = e.start + sweep * static_cast<double>(i) / static_cast<double>(n_steps);
        const double cu = std::cos(u), su = std::sin(u);
        points.push_back({c[0] + major[0] * cu + minor[0] * su, c[1] + major[1] * cu + minor[1] * su,
                          c[2] + major[2] * cu + minor[2] * su});
    }
    return path(t, std::move(points), closed);
}

// Evaluates the curve with de Boor's algorithm on weighted coordinates, which covers rational
// splines too. Data that does not fit together falls back to straight lines through the fit points
// or the control points.
Result<void> Walker::spline(const Entity& e, const Transform& t) {
    const auto& P = e.control_points;
    const auto& U = e.knots;
    const std::size_t k = P.size();
    const int p = e.degree;
    // These checks keep the indexing below within bounds. A cubic with four control points needs
    // exactly eight knots, and its curve runs from knot 3 to knot 4.
    const bool well_formed = p >= 1 && p <= 11 && static_cast<std::size_t>(p) < k &&
                             U.size() == k + static_cast<std::size_t>(p) + 1;
    if (!well_formed) return path(t, e.fit_points.size() >= 2 ? e.fit_points : P, false);
    std::vector<double> w = e.weights.size() == k ? e.weights : std::vector<double>(k, 1.0);
    const std::size_t up = static_cast<std::size_t>(p);
    const bool bad_weight =
        std::any_of(w.begin(), w.end(), [](double v) { return !(v > 0) || !std::isfinite(v); });
    if (!(U[up] < U[k]) || !std::isfinite(U[up]) || !std::isfinite(U[k]) || bad_weight)
        return path(t, P, false);
    // Eight samples per control point, 16 for two points and at most 512, which 64 control points
    // already reach.
    std::size_t s = 8 * k < 24 ? 16 : 8 * k;
    s = std::min<std::size_t>(s, 512);
    std::vector<Point> points;
    points.reserve(s + 1);
    std::vector<std::array<double, 4>> d(up + 1);
    const std::size_t last_span = std::max(k - 1, up);
    for (std::size_t l = 0; l <= s; ++l) {
        const double u = U[up] + (U[k] - U[up]) * static_cast<double>(l) / static_cast<double>(s);
        // Finds the knot span that holds u. Stopping at last_span puts the end of the curve in the
        // last span and keeps P[m] within the control points.
        std::size_t m = up;
        while (m + 1 <= last_span && u >= U[m + 1])
            ++m;
        for (std::size_t j = 0; j <= up; ++j) {
            const Point& q = P[m - up + j];
            const double wj = w[m - up + j];
            d[j] = {q[0] * wj, q[1] * wj, q[2] * wj, wj};
        }
        for (std::size_t r = 1; r <= up; ++r) {
            // Runs downwards because each value needs its lower neighbour from the previous round.
            // As r is at least 1, the unsigned j never wraps below zero.
            for (std::size_t j = up; j >= r; --j) {
                const std::size_t i = m - up + j;
                const double denom = U[i + up + 1 - r] - U[i];
                // Repeated knots make the interval empty, and an alpha of zero avoids the
                // division.
                const double alpha = std::fabs(denom) < 1e-15 ? 0 : (u - U[i]) / denom;
                for (int c = 0; c < 4; ++c)
                    d[j][c] = (1 - alpha) * d[j - 1][c] + alpha * d[j][c];
            }
        }
        const auto& h = d[up];
        if (std::fabs(h[3]) > 1e-15) points.push_back({h[0] / h[3], h[1] / h[3], h[2] / h[3]});
    }
    return path(t, std::move(points), false);
}

// Face entries are vertex numbers from 1, zero is unused, and a negative number hides the edge
// starting there. For {1, 2, -3, 0} the edges 1-2 and 2-3 are drawn and 3-1 is not.
Result<void> Walker::polyface(const Entity& e, const Transform& t) {
    const std::size_t count = e.vertices.size();
    for (const auto& face : e.faces) {
        std::vector<std::pair<bool, std::size_t>> entries;
        // Zeros must go before the edges are formed, or the last edge would not lead back to the
        // first vertex. Widening to int keeps the absolute value of -32768 representable.
        for (const std::int16_t i : face)
            if (i != 0) entries.emplace_back(i > 0, static_cast<std::size_t>(std::abs(static_cast<int>(i))));
        if (entries.size() < 2) continue;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& [visible, a] = entries[i];
            const std::size_t b = entries[(i + 1) % entries.size()].second;
            if (!visible || a < 1 || a > count || b < 1 || b > count) continue;
            if (auto drawn = path(t, {e.vertices[a - 1].location, e.vertices[b - 1].location}, false); !drawn)
                return drawn;
        }
    }
    return {};
}

// Vertices lie row by row, m rows of n. Flag 32 closes the rows and flag 1 the columns. A count
// that does not match the vertex list draws nothing, which keeps the index r * n + c valid.
Result<void> Walker::polygon_mesh(const Entity& e, const Transform& t) {
    const std::size_t m = e.m_count > 0 ? static_cast<std::size_t>(e.m_count) : 0;
    const std::size_t n = e.n_count > 0 ? static_cast<std::size_t>(e.n_count) : 0;
    if (m < 1 || n < 1 || m * n != e.vertices.size()) return {};
    for (std::size_t r = 0; r < m; ++r) {
        std::vector<Point> row;
        for (std::size_t c = 0; c < n; ++c)
            row.push_back(e.vertices[r * n + c].location);
        if (auto drawn = path(t, std::move(row), (e.flags & 32) != 0); !drawn) return drawn;
    }
    for (std::size_t c = 0; c < n; ++c) {
        std::vector<Point> column;
        for (std::size_t r = 0; r < m; ++r)
            column.push_back(e.vertices[r * n + c].location);
        if (auto drawn = path(t, std::move(column), (e.flags & 1) != 0); !drawn) return drawn;
    }
    return {};
}

// An error or exception discards all geometry gathered so far, so callers never get a partial
// drawing.
Result<Lines> lines_from_document(const Document& document) {
    Walker walker(document);
    try {
        if (auto walked = walker.walk_block("*Model_Space", Transform::identity(), "0", 0); !walked)
            return fail(walked.error());
    } catch (...) {
        return fail("DWG-Geometrie wurde wegen ungültiger Zeichnungsdaten beendet.");
    }
    Builder& b = walker.builder();
    if (b.segments.empty()) return fail("DWG enthält keine unterstützte sichtbare Liniengeometrie.");
    Point low{}, high{};
    for (int a = 0; a < 3; ++a) {
        low[a] = std::numeric_limits<double>::infinity();
        high[a] = -std::numeric_limits<double>::infinity();
    }
    for (const auto& p : b.positions)
        for (int a = 0; a < 3; ++a) {
            if (std::isnan(p[a])) continue;
            low[a] = std::min(low[a], p[a]);
            high[a] = std::max(high[a], p[a]);
        }
    Point centre;
    // The middle of the bounds becomes the origin, so x values from 10 to 30 end up between -10
    // and 10. The subtraction must happen in doubles: around 5,000,000 neighbouring floats are 0.5
    // apart, and smaller details would be lost.
    for (int a = 0; a < 3; ++a)
        centre[a] = (low[a] + high[a]) / 2;
    Lines lines;
    lines.positions.reserve(b.positions.size());
    for (const auto& p : b.positions)
        lines.positions.push_back({static_cast<float>(p[0] - centre[0]), static_cast<float>(p[1] - centre[1]),
                                   static_cast<float>(p[2] - centre[2])});
    lines.segments = std::move(b.segments);
    return lines;
}

Result<Lines> lines_from_bytes(std::span<const std::uint8_t> bytes) {
    Result<MemoryDocument> document = fail("");
    try {
        // The second read happens only when the first returns an error, and its error is the one
        // reported. An exception ends the import without another attempt.
        document = dwg_reader::read(bytes, false);
        if (!document) document = dwg_reader::read(bytes, true);
    } catch (...) {
        return fail("DWG-Import wurde wegen ungültiger Zeichnungsdaten beendet.");
    }
    if (!document) return fail(fmt::format("DWG-Datei kann nicht gelesen werden: {}", document.error()));
    return lines_from_document(*document);
}

Result<Lines> load_dwg_lines(const scene3d::ModelSource& source) {
    if (!scene3d::has_extension(source.path, "dwg"))
        return fail("Der DWG-Geometriepfad unterstützt nur DWG.");
    auto file = scene3d::open_model_file(source);
    if (!file) return fail(fmt::format("DWG-Datei kann nicht geprüft werden: {}", file.error()));
    const std::string too_large =
        fmt::format("DWG-Datei liegt außerhalb des Viewer-Limits von {} MiB.", kMaxFileBytes >> 20);
    // The size is tested before the content is read. Files under 128 bytes get the same message as
    // those above 256 MiB.
    if (file->size() < kMinFileBytes || file->size() > kMaxFileBytes) return fail(too_large);
    auto bytes = scene3d::read_model_file(*file, kMaxFileBytes, too_large);
    if (!bytes) {
        // The reader receives this message for its own limit check, so comparing the text tells an
        // exceeded limit from other read errors, which get a prefix.
        if (bytes.error() == too_large) return fail(too_large);
        return fail(fmt::format("DWG-Datei kann nicht gelesen werden: {}", bytes.error()));
    }
    return lines_from_bytes(*bytes);
}

Result<viewer_scene::ViewerScene> load_dwg_viewer_scene(const fs::path& path) {
    auto lines = load_dwg_lines(path);
    if (!lines) return fail(lines.error());
    // Taken before the call, because the segments are moved into its arguments.
    const std::uint64_t count = lines->segments.size();
    return viewer_scene::line_scene("dwg", std::move(lines->positions), std::move(lines->segments), count);
}

Result<model_preview::RgbImage> render_dwg_thumbnail(const scene3d::ModelSource& source, std::uint32_t side) {
    auto lines = load_dwg_lines(source);
    if (!lines) return fail(lines.error());
    return model_preview::render_indexed_line_mesh(std::move(lines->positions), std::move(lines->segments),
                                                   side);
}

} // namespace kestrova::dwg_geometry
