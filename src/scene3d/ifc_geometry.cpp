/*
 * Turns IFC records into triangle meshes and cuts convex volumes out of them. Producer::element
 * finds the placement and one shape representation of a building element; items and item then
 * dispatch on the record type to extrusions, revolutions, face sets, shells, mapped copies and
 * clippings, which draw on profile, curve and triangulate. Coordinates stay in file units until
 * element applies the placement and the length unit. Points, placements and mapped meshes are
 * cached in the Producer, and its two budgets are passed by reference and used up across calls.
 * index_openings only records which openings belong to which element; element does not cut them.
 */
#include "scene3d/ifc_geometry.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace kestrova::ifc_geometry {

namespace {

using ifc_step::Kind;
using ifc_step::Value;

// kUnsupported stands for input this code does not handle, and also for a used-up budget when
// joining holes or subtracting. kBroken stands for a record with a missing, mistyped or impossible
// value. Callers pass both on unchanged.
constexpr const char* kUnsupported = "IFC-Geometrie wird nicht unterstützt.";
constexpr const char* kBroken = "IFC-Geometrie ist fehlerhaft.";
constexpr const char* kTooLarge = "IFC-Bauteil ist zu groß für den Viewer.";
constexpr const char* kTooDeep = "IFC-Verweise sind zu tief verschachtelt oder zyklisch.";

D3 add(const D3& a, const D3& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
D3 sub(const D3& a, const D3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
D3 mul(const D3& a, double s) {
    return {a[0] * s, a[1] * s, a[2] * s};
}
double dot(const D3& a, const D3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
D3 cross(const D3& a, const D3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double length(const D3& a) {
    return std::sqrt(dot(a, a));
}
// The negated comparison also catches NaN, which would pass a plain "less than" test. The
// threshold is absolute, in the units of the vector. Some callers skip the item on an empty result
// and others report it as broken, so check which applies before adding one.
std::optional<D3> normalized(const D3& a) {
    const double l = length(a);
    if (!(l > 1e-12) || !std::isfinite(l)) return std::nullopt;
    return mul(a, 1 / l);
}
// Twice the signed area of the triangle o, a, b: positive for a left turn, negative for a right
// turn, zero on a line. For (0,0), (1,0), (0,1) it is 1.
double cross2(const D2& o, const D2& a, const D2& b) {
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

// The shoelace sum, positive for a counter-clockwise loop. The unit square from (0,0) over (1,0)
// gives the terms 0, 1, 1, 0 and so an area of 1. The last point joins the first by itself, so a
// loop needs no closing point.
double signed_area(const std::vector<D2>& loop) {
    double a = 0;
    for (std::size_t i = 0, n = loop.size(); i < n; ++i) {
        const D2& p = loop[i];
        const D2& q = loop[(i + 1) % n];
        a += p[0] * q[1] - q[0] * p[1];
    }
    return a / 2;
}

// Drops repeated neighbours and a closing point equal to the first.
void tidy_loop(std::vector<D2>& loop) {
    // Each point is compared with the last one kept, not with its input neighbour, so a run of
    // tiny steps cannot vanish as a whole: points 0.6e-9 apart lose the second but keep the third.
    // The result can have fewer than three points, which callers must check.
    std::vector<D2> out;
    out.reserve(loop.size());
    for (const D2& p : loop)
        if (out.empty() || std::hypot(p[0] - out.back()[0], p[1] - out.back()[1]) > 1e-9) out.push_back(p);
    // More than one trailing point can lie on the start, hence the loop. The size test keeps the
    // last remaining point, so front and back stay valid.
    while (out.size() > 1 &&
           std::hypot(out.front()[0] - out.back()[0], out.front()[1] - out.back()[1]) <= 1e-9)
        out.pop_back();
    loop = std::move(out);
}

// Null for a record that is shorter than expected, so callers treat absent trailing parameters
// without a range check of their own. The pointer refers into the record and is valid only as long
// as that record lives.
const Value* param(const ifc_step::Decoder::Record& r, std::size_t i) {
    return i < r.parameters.size() ? &r.parameters[i] : nullptr;
}
std::optional<double> number_at(const ifc_step::Decoder::Record& r, std::size_t i) {
    const Value* v = param(r, i);
    return v ? v->number() : std::nullopt;
}
// Anything but a reference gives an empty result, so a caller cannot tell a missing parameter from
// one of the wrong kind. Where that difference matters, use param and look at the kind.
std::optional<std::uint32_t> ref_at(const ifc_step::Decoder::Record& r, std::size_t i) {
    const Value* v = param(r, i);
    if (v == nullptr || v->kind != Kind::Ref) return std::nullopt;
    return v->ref;
}
// False for a missing parameter too. Flags are therefore tested against "F", so that an absent
// flag counts as true.
bool enum_is(const Value* v, std::string_view text) {
    return v && v->kind == Kind::Enum && v->text == text;
}

// Rounds up to a share of kSegmentsPerTurn, so a quarter turn gets a quarter of the segments. The
// small deduction keeps an angle that is a hair above an exact multiple from gaining an extra
// segment. The result is at least 1, so callers can divide by it.
int segments_for(double angle) {
    if (!std::isfinite(angle)) return 1;
    const int n =
        static_cast<int>(std::ceil(kSegmentsPerTurn * std::abs(angle) / (2 * std::numbers::pi) - 1e-9));
    return std::clamp(n, 1, kSegmentsPerTurn);
}

// Counter-clockwise, with the start point not repeated at the end, as signed_area and triangulate
// expect of a loop.
std::vector<D2> ellipse_loop(double a, double b) {
    std::vector<D2> loop;
    for (int i = 0; i < kSegmentsPerTurn; ++i) {
        const double t = 2 * std::numbers::pi * i / kSegmentsPerTurn;
        loop.push_back({a * std::cos(t), b * std::sin(t)});
    }
    return loop;
}

std::vector<D2> rectangle_loop(double x, double y) {
    return {{-x / 2, -y / 2}, {x / 2, -y / 2}, {x / 2, y / 2}, {-x / 2, y / 2}};
}

// Expects a counter-clockwise triangle; for a clockwise one the signs turn round. Points on an
// edge count as inside, so in ear clipping a corner touching the triangle blocks the ear.
bool in_triangle(const D2& p, const D2& a, const D2& b, const D2& c) {
    return cross2(a, b, p) >= 0 && cross2(b, c, p) >= 0 && cross2(c, a, p) >= 0;
}

// The strict signs make this true only for a crossing in the inner part of both segments. A shared
// end point or a touch gives a zero and does not count, which lets a bridge start and end on
// corners of the very edges it is tested against.
bool segments_cross(const D2& a, const D2& b, const D2& c, const D2& d) {
    const double d1 = cross2(a, b, c), d2 = cross2(a, b, d), d3 = cross2(c, d, a), d4 = cross2(c, d, b);
    return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

// The plane of a polygon by Newell's method.
D3 newell(const std::vector<D3>& points) {
    // The sum works for concave and slightly uneven polygons, where the cross product at one
    // corner could be zero or point the wrong way. Its length is twice the area and its direction
    // follows the winding: the counter-clockwise unit square in the xy plane gives (0, 0, 2).
    D3 n{0, 0, 0};
    for (std::size_t i = 0, k = points.size(); i < k; ++i) {
        const D3& p = points[i];
        const D3& q = points[(i + 1) % k];
        n[0] += (p[1] - q[1]) * (p[2] + q[2]);
        n[1] += (p[2] - q[2]) * (p[0] + q[0]);
        n[2] += (p[0] - q[0]) * (p[1] + q[1]);
    }
    return n;
}

// Triangulates a planar 3D face (outer loop first) into `out`, keeping its orientation.
Result<void> add_face(const std::vector<std::vector<D3>>& loops, Mesh& out, std::uint64_t& budget) {
    // An outer loop with fewer than three points is skipped as success, like a face without area,
    // so one such face does not cost the whole shape.
    if (loops.empty() || loops.front().size() < 3) return {};
    const auto n = normalized(newell(loops.front()));
    if (!n) return {}; // no area: nothing to draw
    // triangulate numbers its points over the loops in sequence, including holes it leaves out.
    // Adding base to its indices is right only because every loop is appended here whole and in
    // the same order.
    const auto base = static_cast<std::uint32_t>(out.positions.size());
    for (const auto& loop : loops)
        out.positions.insert(out.positions.end(), loop.begin(), loop.end());
    // A single triangle already has the wanted orientation, so it needs neither projection nor
    // budget.
    if (loops.size() == 1 && loops.front().size() == 3) {
        out.indices.insert(out.indices.end(), {base, base + 1, base + 2});
        return {};
    }
    // Project along the normal's largest axis.
    int drop = 0;
    // Dropping the largest component keeps the projected area from collapsing: that component is
    // at least about 0.577 of the unit normal. For a normal near (0.1, 0.97, 0.2) y is dropped,
    // and u and v become z and x.
    for (int k = 1; k < 3; ++k)
        if (std::abs((*n)[k]) > std::abs((*n)[drop])) drop = k;
    const int u = (drop + 1) % 3, v = (drop + 2) % 3;
    std::vector<std::vector<D2>> flat;
    for (const auto& loop : loops) {
        std::vector<D2> f;
        for (const D3& p : loop)
            f.push_back({p[u], p[v]});
        flat.push_back(std::move(f));
    }
    auto tris = triangulate(flat, budget);
    if (!tris) return fail(tris.error());
    for (std::size_t i = 0; i + 2 < tris->size(); i += 3) {
        std::uint32_t a = base + (*tris)[i], b = base + (*tris)[i + 1], c = base + (*tris)[i + 2];
        const D3 tn = cross(sub(out.positions[b], out.positions[a]), sub(out.positions[c], out.positions[a]));
        // triangulate turns the outer loop counter-clockwise in the projection, which can be the
        // reverse of the loop in space. Comparing with the Newell normal restores the side the
        // face is meant to show.
        if (dot(tn, *n) < 0) std::swap(b, c);
        out.indices.insert(out.indices.end(), {a, b, c});
    }
    return {};
}

} // namespace

// Vertices are copied without merging, and the other mesh's indices are shifted by the old vertex
// count: after four positions its index 0 becomes 4.
void Mesh::append(const Mesh& other) {
    const auto base = static_cast<std::uint32_t>(positions.size());
    positions.insert(positions.end(), other.positions.begin(), other.positions.end());
    for (const std::uint32_t i : other.indices)
        indices.push_back(base + i);
}

// The axes are the images of the unit vectors and may carry a scale, as those from
// transform_operator do; nothing here assumes unit length.
D3 Transform::apply(const D3& p) const {
    return add(add(add(mul(axes[0], p[0]), mul(axes[1], p[1])), mul(axes[2], p[2])), origin);
}

// The result applies inner first and this transform second, so parent.then(local) takes local
// points to the parent's outer space.
Transform Transform::then(const Transform& inner) const {
    Transform t;
    // apply adds the origin, which belongs to points and not to directions. Taking it off again
    // leaves the turned and scaled axis.
    for (int k = 0; k < 3; ++k)
        t.axes[k] = sub(apply(inner.axes[k]), origin);
    t.origin = apply(inner.origin);
    return t;
}

// Returns index triples into the loops taken in sequence, wound counter-clockwise in the plane of
// the input. The first loop is the outline and the others are holes. The route is a fan for a
// convex outline, otherwise holes are bridged into one polygon that is clipped ear by ear, with
// the work charged to budget.
Result<std::vector<std::uint32_t>> triangulate(const std::vector<std::vector<D2>>& input,
                                               std::uint64_t& budget) {
    // Points by index into the concatenated loops; the outer loop counter-clockwise, holes clockwise.
    std::vector<D2> pts;
    std::vector<std::vector<std::uint32_t>> loops;
    for (std::size_t l = 0; l < input.size(); ++l) {
        if (input[l].size() < 3) {
            if (l == 0) return std::vector<std::uint32_t>{};
            // The points of a hole too small to matter still take up numbers. Without this,
            // indices of later loops would no longer match the caller's own point list.
            pts.insert(pts.end(), input[l].begin(), input[l].end());
            continue;
        }
        std::vector<std::uint32_t> idx;
        for (const D2& p : input[l]) {
            idx.push_back(static_cast<std::uint32_t>(pts.size()));
            pts.push_back(p);
        }
        std::vector<D2> ordered;
        for (auto i : idx)
            ordered.push_back(pts[i]);
        const double area = signed_area(ordered);
        // The outline needs a positive area and holes need a non-positive one. A hole with area +2
        // is reversed, so that after bridging the polygon's interior stays on its left all the way
        // round.
        if ((l == 0) != (area > 0)) std::reverse(idx.begin(), idx.end());
        loops.push_back(std::move(idx));
    }
    if (loops.empty()) return std::vector<std::uint32_t>{};
    std::vector<std::uint32_t> poly = loops.front();
    // A convex face without holes is a fan and costs no budget.
    if (loops.size() == 1) {
        bool convex = true;
        // Zero is allowed, so collinear points on a straight edge do not force the slower route. A
        // fan from the first corner then gives n - 2 triangles.
        for (std::size_t i = 0, n = poly.size(); i < n && convex; ++i)
            convex = cross2(pts[poly[i]], pts[poly[(i + 1) % n]], pts[poly[(i + 2) % n]]) >= 0;
        if (convex) {
            std::vector<std::uint32_t> fan;
            for (std::size_t i = 1; i + 1 < poly.size(); ++i)
                fan.insert(fan.end(), {poly[0], poly[i], poly[i + 1]});
            return fan;
        }
    }
    // Holes joined by a bridge from their rightmost point to the nearest visible polygon point.
    std::vector<std::vector<std::uint32_t>> holes(loops.begin() + 1, loops.end());
    // Holes further to the right are merged first and are part of the polygon by the time the next
    // one looks for its bridge, so a later bridge can end on them.
    std::sort(holes.begin(), holes.end(), [&](const auto& a, const auto& b) {
        auto mx = [&](const auto& h) {
            double m = -std::numeric_limits<double>::infinity();
            for (auto i : h)
                m = std::max(m, pts[i][0]);
            return m;
        };
        return mx(a) > mx(b);
    });
    for (const auto& hole : holes) {
        std::size_t hi = 0;
        for (std::size_t k = 1; k < hole.size(); ++k)
            if (pts[hole[k]][0] > pts[hole[hi]][0]) hi = k;
        const D2& h = pts[hole[hi]];
        // Positions in poly are sorted, not point numbers, because after a merge the same point
        // can occur twice and the splice below needs the exact place.
        std::vector<std::size_t> order(poly.size());
        for (std::size_t k = 0; k < order.size(); ++k)
            order[k] = k;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const D2 &pa = pts[poly[a]], &pb = pts[poly[b]];
            return std::hypot(pa[0] - h[0], pa[1] - h[1]) < std::hypot(pb[0] - h[0], pb[1] - h[1]);
        });
        std::optional<std::size_t> bridge;
        for (const std::size_t cand : order) {
            const D2& p = pts[poly[cand]];
            bool blocked = false;
            for (std::size_t e = 0; e < poly.size() && !blocked; ++e)
                blocked = segments_cross(h, p, pts[poly[e]], pts[poly[(e + 1) % poly.size()]]);
            for (std::size_t e = 0; e < hole.size() && !blocked; ++e)
                blocked = segments_cross(h, p, pts[hole[e]], pts[hole[(e + 1) % hole.size()]]);
            // A candidate costs one unit per edge tested, blocked or not. A square hole in a
            // square outline costs 4 + 4 = 8 for each corner tried.
            if (budget < poly.size() + hole.size()) return fail(kUnsupported);
            budget -= poly.size() + hole.size();
            if (!blocked) {
                bridge = cand;
                break;
            }
        }
        if (!bridge) return fail(kUnsupported);
        // Walks the outline to the bridge corner, once round the hole from its rightmost point
        // back to it, and on from the bridge corner again. Both bridge ends thus appear twice and
        // the size grows by the hole's plus two: with outline 0 to 3, bridge 1 and hole start 2
        // the order is 0, 1, h2, h3, h0, h1, h2, 1, 2, 3.
        std::vector<std::uint32_t> merged(poly.begin(),
                                          poly.begin() + static_cast<std::ptrdiff_t>(*bridge) + 1);
        for (std::size_t k = 0; k <= hole.size(); ++k)
            merged.push_back(hole[(hi + k) % hole.size()]);
        merged.insert(merged.end(), poly.begin() + static_cast<std::ptrdiff_t>(*bridge), poly.end());
        poly = std::move(merged);
    }

    std::vector<std::uint32_t> out;
    // poly has at least three entries here, because a smaller outline returned early, so the
    // subtraction cannot wrap.
    out.reserve((poly.size() - 2) * 3);
    // A full pass without an ear (collinear or self-touching input) clips the current corner anyway, so the
    // loop always ends.
    std::size_t since_ear = 0;
    std::size_t i = 0;
    while (poly.size() > 3) {
        const std::size_t n = poly.size();
        const std::size_t ip = (i + n - 1) % n, in = (i + 1) % n;
        const D2 &a = pts[poly[ip]], &b = pts[poly[i]], &c = pts[poly[in]];
        // A reflex or straight corner cannot be an ear and skips the scan, so it costs no budget.
        bool ear = cross2(a, b, c) > 0;
        if (ear) {
            if (budget < n) return fail("IFC-Fläche ist zu komplex für die Zerlegung.");
            budget -= n;
            for (std::size_t k = 0; k < n && ear; ++k) {
                if (k == ip || k == i || k == in) continue;
                const D2& p = pts[poly[k]];
                // Bridge copies of a corner sit on the triangle and do not block it.
                if (p == a || p == b || p == c) continue;
                ear = !in_triangle(p, a, b, c);
            }
        }
        // Every clip removes one corner, so a polygon of n corners ends as n - 2 triangles even
        // when a clip was forced; such a forced triangle can be flat. After the erase, i already
        // points at the next corner and needs wrapping only if the last one went.
        if (ear || since_ear >= n) {
            out.insert(out.end(), {poly[ip], poly[i], poly[in]});
            poly.erase(poly.begin() + static_cast<std::ptrdiff_t>(i));
            if (i >= poly.size()) i = 0;
            since_ear = 0;
            continue;
        }
        ++since_ear;
        i = (i + 1) % n;
    }
    if (poly.size() == 3) out.insert(out.end(), {poly[0], poly[1], poly[2]});
    return out;
}

// Removes triangles with a repeated index or next to no area. Positions stay as they are, possibly
// unused, so the remaining indices keep their meaning.
void remove_degenerate(Mesh& mesh) {
    std::vector<std::uint32_t> kept;
    kept.reserve(mesh.indices.size());
    for (std::size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
        const auto a = mesh.indices[i], b = mesh.indices[i + 1], c = mesh.indices[i + 2];
        if (a == b || b == c || a == c) continue;
        const D3& pa = mesh.positions[a];
        // This is the length of the cross product, twice the true area. It is measured against the
        // squared longer edge from the first corner, so the test does not depend on the unit: with
        // a base of 1, a height of 1e-13 is dropped. The negated comparison drops NaN as well.
        const double area = length(cross(sub(mesh.positions[b], pa), sub(mesh.positions[c], pa)));
        const double scale =
            std::max({length(sub(mesh.positions[b], pa)), length(sub(mesh.positions[c], pa))});
        if (!(area > 1e-12 * scale * scale) || !(area > 0)) continue;
        kept.insert(kept.end(), {a, b, c});
    }
    mesh.indices = std::move(kept);
}

namespace {

// Starts inside out, so the first point sets both ends. An empty box overlaps nothing, but its
// diagonal is infinite, so take the diagonal only after adding a point.
struct Box {
    D3 min{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
           std::numeric_limits<double>::infinity()};
    D3 max{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
           -std::numeric_limits<double>::infinity()};
    void add(const D3& p) {
        for (int k = 0; k < 3; ++k)
            min[k] = std::min(min[k], p[k]), max[k] = std::max(max[k], p[k]);
    }
    // Boxes that touch or miss each other by up to tol still count as overlapping. The test only
    // rules pairs out; the exact work follows it.
    bool overlaps(const Box& o, double tol) const {
        for (int k = 0; k < 3; ++k)
            if (min[k] > o.max[k] + tol || o.min[k] > max[k] + tol) return false;
        return true;
    }
    double diagonal() const { return length(sub(max, min)); }
};

Box box_of(const std::vector<D3>& points) {
    Box b;
    for (const D3& p : points)
        b.add(p);
    return b;
}

// With a unit normal, at() is the signed distance from the plane. subtract_convex also stores a
// zero normal as a placeholder for a triangle without area.
struct Plane {
    D3 n;
    double d; // n . p - d > 0 is outside
    double at(const D3& p) const { return dot(n, p) - d; }
};

using Polygon = std::vector<D3>;

// Splits a convex polygon at a plane: the part with distance above `tol`, and the rest.
void split(const Polygon& poly, const Plane& plane, double tol, Polygon& outside, Polygon& inside) {
    // The outputs are cleared first, so neither may be the polygon being split. Callers split into
    // two scratch polygons and copy the wanted one back.
    outside.clear();
    inside.clear();
    const std::size_t n = poly.size();
    for (std::size_t i = 0; i < n; ++i) {
        const D3& a = poly[i];
        const D3& b = poly[(i + 1) % n];
        const double da = plane.at(a), db = plane.at(b);
        // Only a distance above tol is outside. A polygon lying in the plane therefore goes to the
        // inside as a whole and is not shredded by rounding.
        const bool ao = da > tol, bo = db > tol;
        (ao ? outside : inside).push_back(a);
        if (ao != bo) {
            // The distances 2 and -1 give t = 2/3 of the way from a to b. The two points differ in
            // class, so da and db differ and the division holds. If both are above zero but only
            // one is above tol, t leaves the range 0 to 1, and the clamp puts the cut on the end
            // point.
            const double t = da / (da - db);
            const D3 x = add(a, mul(sub(b, a), std::clamp(t, 0.0, 1.0)));
            outside.push_back(x);
            inside.push_back(x);
        }
    }
    // A part that is only a touched point or edge is emptied, so callers can use empty() to ask
    // whether anything is on that side.
    if (outside.size() < 3) outside.clear();
    if (inside.size() < 3) inside.clear();
}

// Needs a convex polygon. Its corners are appended as new vertices, and a pentagon gives three
// triangles. With reversed set, the last two corners of each triangle change places and so flip
// its side.
void add_fan(const Polygon& poly, Mesh& out, bool reversed) {
    if (poly.size() < 3) return;
    const auto base = static_cast<std::uint32_t>(out.positions.size());
    out.positions.insert(out.positions.end(), poly.begin(), poly.end());
    for (std::uint32_t k = 1; k + 1 < poly.size(); ++k) {
        if (reversed)
            out.indices.insert(out.indices.end(), {base, base + k + 1, base + k});
        else
            out.indices.insert(out.indices.end(), {base, base + k, base + k + 1});
    }
}

// Ray parity against a closed mesh; the direction is skewed so rays rarely meet edges.
bool inside_mesh(const Mesh& mesh, const D3& p) {
    // The static is computed once and shared by all calls. A fixed direction makes the answer
    // repeatable for the same mesh and point.
    static const D3 dir = *normalized({0.5773, 0.6164, 0.5351});
    int hits = 0;
    for (std::size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
        const D3& a = mesh.positions[mesh.indices[i]];
        const D3 e1 = sub(mesh.positions[mesh.indices[i + 1]], a);
        const D3 e2 = sub(mesh.positions[mesh.indices[i + 2]], a);
        // The Moeller-Trumbore test: u and v are the barycentric coordinates of the hit and the
        // last product is its distance along the ray. A determinant near zero means the ray runs
        // parallel to the triangle, and a hit behind the point is not counted.
        const D3 h = cross(dir, e2);
        const double det = dot(e1, h);
        if (std::abs(det) < 1e-300) continue;
        const double f = 1 / det;
        const D3 s = sub(p, a);
        const double u = f * dot(s, h);
        if (u < 0 || u > 1) continue;
        const D3 q = cross(s, e1);
        const double v = f * dot(dir, q);
        if (v < 0 || u + v > 1) continue;
        if (f * dot(e2, q) > 0) ++hits;
    }
    // A ray from inside a closed surface leaves it once more than it enters. The rule needs a
    // closed mesh; the winding of the triangles plays no part.
    return hits % 2 == 1;
}

Polygon triangle_of(const Mesh& m, std::size_t t) {
    return {m.positions[m.indices[3 * t]], m.positions[m.indices[3 * t + 1]],
            m.positions[m.indices[3 * t + 2]]};
}

} // namespace

// Works in two passes: first the element's own triangles lose what lies inside the cutter, then
// the cutter's faces are added where they run through material. The element is replaced only at
// the very end, so a failure leaves it unchanged, although total_budget has already been reduced
// by the work done.
Result<void> subtract_convex(Mesh& element, const Mesh& cutter, std::uint64_t& total_budget) {
    // Twelve indices are four triangles, the least that can enclose a volume. An empty element is
    // refused as well, so callers handle that case beforehand.
    if (cutter.indices.size() < 12 || element.indices.empty()) return fail(kUnsupported);
    const Box cbox = box_of(cutter.positions);
    const Box ebox = box_of(element.positions);
    // The tolerance grows with the larger of the two shapes: a diagonal of 10 gives 1e-8. It is
    // used for box tests, plane matching and splitting alike, so the steps agree on what touches.
    const double tol = std::max(cbox.diagonal(), ebox.diagonal()) * 1e-9;
    if (!cbox.overlaps(ebox, tol)) return {};
    // The mean of the vertices lies inside a convex body. It serves to point the face normals
    // outward, which makes the winding of the cutter's triangles irrelevant.
    D3 centre{0, 0, 0};
    for (const D3& p : cutter.positions)
        centre = add(centre, p);
    centre = mul(centre, 1.0 / static_cast<double>(cutter.positions.size()));

    // The cutter's face planes, outward, each once; a vertex beyond one means the cutter is not convex.
    std::vector<Plane> planes;
    for (std::size_t t = 0; t < cutter.triangle_count(); ++t) {
        const Polygon tri = triangle_of(cutter, t);
        const auto n = normalized(cross(sub(tri[1], tri[0]), sub(tri[2], tri[0])));
        if (!n) continue;
        Plane pl{*n, dot(*n, tri[0])};
        if (pl.at(centre) > 0) pl = {mul(pl.n, -1), -pl.d};
        // Triangles of one flat face give the same plane, so a box with twelve triangles ends with
        // six. Duplicates would add splits and budget without changing the result.
        const bool known = std::any_of(planes.begin(), planes.end(), [&](const Plane& q) {
            return dot(q.n, pl.n) > 1 - 1e-9 && std::abs(q.d - pl.d) <= tol;
        });
        if (!known) planes.push_back(pl);
    }
    // Fewer than four planes cannot bound a volume.
    if (planes.size() < 4) return fail(kUnsupported);
    // Looser than tol, because the cutter's vertices come from earlier calculations and may lie
    // slightly off their planes.
    const double convex_tol = cbox.diagonal() * 1e-6;
    for (const Plane& pl : planes)
        for (const D3& p : cutter.positions)
            if (pl.at(p) > convex_tol) return fail("IFC-Öffnung ist nicht konvex.");

    // One call may use at most kSubtractBudget, and never more than the total has left. Both
    // counters fall together, and as budget starts no higher than total_budget, the latter cannot
    // wrap below zero.
    std::uint64_t budget = std::min(kSubtractBudget, total_budget);
    auto spend = [&](std::uint64_t n) {
        if (budget < n) return false;
        budget -= n;
        total_budget -= n;
        return true;
    };

    // Element triangles: the pieces outside some plane stay, the piece inside all planes goes.
    Mesh result;
    result.positions.reserve(element.positions.size());
    Polygon poly, outside, inside;
    for (std::size_t t = 0; t < element.triangle_count(); ++t) {
        const Polygon tri = triangle_of(element, t);
        // A triangle clear of the cutter's box is copied unsplit and free of charge.
        if (!box_of(tri).overlaps(cbox, tol)) {
            add_fan(tri, result, false);
            continue;
        }
        if (!spend(planes.size())) return fail(kUnsupported);
        poly = tri;
        std::vector<Polygon> kept;
        // Each plane cuts off the part beyond it, and only the rest goes on to the next plane. The
        // kept pieces therefore do not overlap, and what survives all planes is the part inside
        // the cutter.
        for (const Plane& pl : planes) {
            split(poly, pl, tol, outside, inside);
            if (!outside.empty()) kept.push_back(outside);
            poly = inside;
            if (poly.empty()) break;
        }
        // Nothing was inside, so the original triangle is used in place of its pieces. That avoids
        // needless splits wherever only the bounding boxes met.
        if (poly.empty()) {
            add_fan(tri, result, false);
            continue;
        }
        for (const Polygon& k : kept)
            add_fan(k, result, false);
    }

    // Cutter faces through the element's material become its reveal faces, facing into the hole.
    std::vector<Plane> eplanes;
    // eplanes and eboxes share the triangle number as their index. A triangle without area still
    // gets an entry, with a zero normal that the loop below skips.
    std::vector<Box> eboxes;
    for (std::size_t t = 0; t < element.triangle_count(); ++t) {
        const Polygon tri = triangle_of(element, t);
        const auto n = normalized(cross(sub(tri[1], tri[0]), sub(tri[2], tri[0])));
        eplanes.push_back(n ? Plane{*n, dot(*n, tri[0])} : Plane{{0, 0, 0}, 0});
        eboxes.push_back(box_of(tri));
    }
    // The step used to test the material beside a face. It is a thousand times tol, so the test
    // point is clearly off the face.
    const double delta = std::max(ebox.diagonal(), cbox.diagonal()) * 1e-6;
    for (std::size_t t = 0; t < cutter.triangle_count(); ++t) {
        const Polygon tri = triangle_of(cutter, t);
        const Box tbox = box_of(tri);
        if (!tbox.overlaps(ebox, tol)) continue;
        const auto n = normalized(cross(sub(tri[1], tri[0]), sub(tri[2], tri[0])));
        if (!n) continue;
        D3 outward = *n;
        if (dot(outward, sub(tri[0], centre)) < 0) outward = mul(outward, -1);
        std::vector<Polygon> pieces{tri};
        // Here both halves are kept. The aim is that no piece straddles a nearby element
        // triangle's plane, so that a single test point can speak for the whole piece. Triangles
        // away from the cutter face are left out, because their planes would split it for nothing.
        for (std::size_t e = 0; e < eplanes.size(); ++e) {
            if (!eboxes[e].overlaps(tbox, tol) || length(eplanes[e].n) == 0) continue;
            if (!spend(pieces.size())) return fail(kUnsupported);
            std::vector<Polygon> next;
            for (const Polygon& p : pieces) {
                split(p, eplanes[e], tol, outside, inside);
                if (!outside.empty()) next.push_back(outside);
                if (!inside.empty()) next.push_back(inside);
            }
            pieces = std::move(next);
            // Every plane can at worst double the pieces, so their number is capped in addition to
            // the budget.
            if (pieces.size() > 512) return fail(kUnsupported);
        }
        for (const Polygon& p : pieces) {
            // The inside test below runs over all element triangles, so each piece is charged that
            // many units.
            if (!spend(element.triangle_count())) return fail(kUnsupported);
            D3 c{0, 0, 0};
            for (const D3& q : p)
                c = add(c, q);
            c = mul(c, 1.0 / static_cast<double>(p.size()));
            // The test point is the piece's centre moved a little out of the cutter. If material
            // is there, the piece borders on it and is needed as a wall of the hole. A cutter face
            // flush with the element's surface has its test point in the open and is left out, so
            // the hole stays open.
            if (!inside_mesh(element, add(c, mul(outward, delta)))) continue;
            // Wound so its normal points away from the remaining material, into the cutter.
            const D3 pn = cross(sub(p[1], p[0]), sub(p[2], p[0]));
            add_fan(p, result, dot(pn, outward) > 0);
        }
    }
    element = std::move(result);
    return {};
}

// Gives each element its list of openings, including those inherited from an aggregate it belongs
// to, and the set of all opening ids. In both kinds of record the owner is parameter 4 and what it
// relates to is parameter 5. Records that cannot be decoded or lack these are passed over, so one
// bad relation does not stop the model.
Openings index_openings(const ifc_step::Decoder& decoder, const std::vector<std::uint32_t>& voids,
                        const std::vector<std::uint32_t>& aggregates) {
    Openings out;
    for (const auto id : voids) {
        auto r = decoder.decode(id);
        if (!r) continue;
        const auto element = ref_at(*r, 4), opening = ref_at(*r, 5);
        if (!element || !opening) continue;
        out.of_element[*element].push_back(*opening);
        out.openings.insert(*opening);
    }
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
    for (const auto id : aggregates) {
        auto r = decoder.decode(id);
        if (!r) continue;
        const auto parent = ref_at(*r, 4);
        const Value* list = param(*r, 5);
        if (!parent || !list || list->kind != Kind::List) continue;
        for (const Value& c : list->items)
            if (c.kind == Kind::Ref) children[*parent].push_back(c.ref);
    }
    // Parts of an element with openings get its openings, down the aggregation: one walk per element with
    // a visited set, so cyclic or densely shared aggregations cost their size, not their paths.
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> roots(out.of_element.begin(),
                                                                            out.of_element.end());
    // roots is a copy, because the walk inserts into of_element, which would invalidate iterators
    // over it. If element 10 has opening 7 and the parts 11 and 12, both parts receive 7 as well.
    for (const auto& [root, inherited] : roots) {
        std::unordered_set<std::uint32_t> seen{root};
        std::vector<std::uint32_t> stack{root};
        while (!stack.empty()) {
            const auto element = stack.back();
            stack.pop_back();
            const auto it = children.find(element);
            if (it == children.end()) continue;
            for (const auto child : it->second) {
                // A child is handled once per walk. Without this, a cycle would never empty the
                // stack.
                if (!seen.insert(child).second) continue;
                auto& list = out.of_element[child];
                if (list.empty()) {
                    list = inherited;
                } else {
                    // The part may have openings of its own or from another root. The set adds
                    // only what is new, so an opening is not cut twice through inheritance.
                    std::unordered_set<std::uint32_t> have(list.begin(), list.end());
                    for (const auto o : inherited)
                        if (have.insert(o).second) list.push_back(o);
                }
                stack.push_back(child);
            }
        }
    }
    return out;
}

bool carries_geometry(std::string_view type) {
    // The views point at string literals, which live as long as the program, so the static set
    // owns no text.
    static const std::unordered_set<std::string_view> kTypes = {"IFCBEAM",
                                                                "IFCBEAMSTANDARDCASE",
                                                                "IFCBUILDINGELEMENTPART",
                                                                "IFCBUILDINGELEMENTPROXY",
                                                                "IFCCHIMNEY",
                                                                "IFCCOLUMN",
                                                                "IFCCOLUMNSTANDARDCASE",
                                                                "IFCCOVERING",
                                                                "IFCCURTAINWALL",
                                                                "IFCDISCRETEACCESSORY",
                                                                "IFCDISTRIBUTIONELEMENT",
                                                                "IFCDISTRIBUTIONFLOWELEMENT",
                                                                "IFCDOOR",
                                                                "IFCDOORSTANDARDCASE",
                                                                "IFCELEMENTASSEMBLY",
                                                                "IFCENERGYCONVERSIONDEVICE",
                                                                "IFCFASTENER",
                                                                "IFCFLOWCONTROLLER",
                                                                "IFCFLOWFITTING",
                                                                "IFCFLOWMOVINGDEVICE",
                                                                "IFCFLOWSEGMENT",
                                                                "IFCFLOWSTORAGEDEVICE",
                                                                "IFCFLOWTERMINAL",
                                                                "IFCFLOWTREATMENTDEVICE",
                                                                "IFCFOOTING",
                                                                "IFCFURNISHINGELEMENT",
                                                                "IFCFURNITURE",
                                                                "IFCGEOGRAPHICELEMENT",
                                                                "IFCMECHANICALFASTENER",
                                                                "IFCMEMBER",
                                                                "IFCMEMBERSTANDARDCASE",
                                                                "IFCOPENINGELEMENT",
                                                                "IFCOPENINGSTANDARDCASE",
                                                                "IFCPILE",
                                                                "IFCPIPESEGMENT",
                                                                "IFCPIPEFITTING",
                                                                "IFCPLATE",
                                                                "IFCPLATESTANDARDCASE",
                                                                "IFCPROXY",
                                                                "IFCRAILING",
                                                                "IFCRAMP",
                                                                "IFCRAMPFLIGHT",
                                                                "IFCREINFORCINGBAR",
                                                                "IFCREINFORCINGMESH",
                                                                "IFCROOF",
                                                                "IFCSHADINGDEVICE",
                                                                "IFCSITE",
                                                                "IFCSLAB",
                                                                "IFCSLABELEMENTEDCASE",
                                                                "IFCSLABSTANDARDCASE",
                                                                "IFCSPACE",
                                                                "IFCSTAIR",
                                                                "IFCSTAIRFLIGHT",
                                                                "IFCTRANSPORTELEMENT",
                                                                "IFCWALL",
                                                                "IFCWALLELEMENTEDCASE",
                                                                "IFCWALLSTANDARDCASE",
                                                                "IFCWINDOW",
                                                                "IFCWINDOWSTANDARDCASE",
                                                                "IFCDUCTSEGMENT",
                                                                "IFCDUCTFITTING",
                                                                "IFCCABLESEGMENT",
                                                                "IFCCABLECARRIERSEGMENT",
                                                                "IFCSANITARYTERMINAL",
                                                                "IFCLIGHTFIXTURE",
                                                                "IFCAIRTERMINAL",
                                                                "IFCVALVE",
                                                                "IFCPUMP",
                                                                "IFCTANK"};
    // The length test turns away implausible names before a copy for the upper-case form could be
    // made.
    if (type.size() < 4 || type.size() > 40) return false;
    // A name without lower-case letters is looked up as it is. Only mixed or lower-case spelling
    // pays for the converted copy, and both ways give the same answer.
    if (std::all_of(type.begin(), type.end(), [](char c) { return !(c >= 'a' && c <= 'z'); }))
        return kTypes.contains(type);
    return kTypes.contains(text::ascii_upper(type));
}

// ---- Producer -------------------------------------------------------------------------------------------

Result<ifc_step::Decoder::Record> Producer::record(std::uint32_t id) const {
    return decoder_.decode(id);
}

Result<D3> Producer::point(std::uint32_t id) {
    // Points are shared by many faces, so a decoded one is kept by id. Failures are not stored; a
    // bad point is decoded again and fails again.
    if (const auto it = points_.find(id); it != points_.end()) return it->second;
    auto r = record(id);
    if (!r) return fail(r.error());
    const Value* c = param(*r, 0);
    if (r->type != "IFCCARTESIANPOINT" || !c || c->kind != Kind::List || c->items.empty() ||
        c->items.size() > 3)
        return fail(kBroken);
    // One to three coordinates are accepted and missing ones stay zero, so a plane point (2.5, 4)
    // becomes (2.5, 4, 0). Two-dimensional curves can thus use the same method.
    D3 p{0, 0, 0};
    for (std::size_t k = 0; k < c->items.size(); ++k) {
        const auto v = c->items[k].number();
        if (!v) return fail(kBroken);
        p[k] = *v;
    }
    points_.emplace(id, p);
    return p;
}

Result<D3> Producer::direction(const Value& v) const {
    if (v.kind != Kind::Ref) return fail(kBroken);
    auto r = record(v.ref);
    if (!r) return fail(r.error());
    const Value* c = param(*r, 0);
    if (r->type != "IFCDIRECTION" || !c || c->kind != Kind::List || c->items.empty() || c->items.size() > 3)
        return fail(kBroken);
    D3 d{0, 0, 0};
    for (std::size_t k = 0; k < c->items.size(); ++k) {
        const auto x = c->items[k].number();
        if (!x) return fail(kBroken);
        d[k] = *x;
    }
    // Callers rely on a unit vector. A direction of zero length has no meaning and is an error
    // here, not a default.
    const auto n = normalized(d);
    if (!n) return fail(kBroken);
    return *n;
}

// Right-handed axes from a z axis and a rough x axis.
static Result<Transform> frame(const D3& origin, const D3& z, const D3& rough_x) {
    // Takes off the part of rough_x that runs along z, which must be a unit vector. For z = (0, 0,
    // 1) and a rough x of (1, 0, 1) that leaves (1, 0, 0).
    D3 x = sub(rough_x, mul(z, dot(rough_x, z)));
    auto nx = normalized(x);
    if (!nx) {
        // rough_x was parallel to z, so some other axis must serve. X is taken unless z itself
        // lies close to it, then Y, so the second attempt has enough length left to normalise.
        const D3 alt = std::abs(z[0]) < 0.9 ? D3{1, 0, 0} : D3{0, 1, 0};
        nx = normalized(sub(alt, mul(z, dot(alt, z))));
    }
    if (!nx) return fail(kBroken);
    Transform t;
    t.axes = {*nx, cross(z, *nx), z};
    t.origin = origin;
    return t;
}

Result<Transform> Producer::axis_placement(const Value& v) const {
    // An omitted position is allowed and gives the default Transform. Callers make use of this by
    // passing an empty Value when a record is too short.
    if (v.is_null()) return Transform{};
    if (v.kind != Kind::Ref) return fail(kBroken);
    auto r = record(v.ref);
    if (!r) return fail(r.error());
    // point() fills the cache, so this const method does change the Producer. Do not run it at the
    // same time from two threads on the same object.
    auto* self = const_cast<Producer*>(this);
    const auto loc = ref_at(*r, 0);
    if (!loc) return fail(kBroken);
    auto origin = self->point(*loc);
    if (!origin) return fail(origin.error());
    if (r->type == "IFCAXIS2PLACEMENT3D") {
        // Both axes are optional and have these defaults. x is only a hint, which frame makes
        // perpendicular to z.
        D3 z{0, 0, 1}, x{1, 0, 0};
        if (const Value* a = param(*r, 1); a && !a->is_null()) {
            auto d = direction(*a);
            if (!d) return fail(d.error());
            z = *d;
        }
        if (const Value* a = param(*r, 2); a && !a->is_null()) {
            auto d = direction(*a);
            if (!d) return fail(d.error());
            x = *d;
        }
        return frame(*origin, z, x);
    }
    if (r->type == "IFCAXIS2PLACEMENT2D") {
        // In the plane only the x axis can be given. Its third component is dropped and z stays
        // fixed, so the frame cannot tilt.
        D3 x{1, 0, 0};
        if (const Value* a = param(*r, 1); a && !a->is_null()) {
            auto d = direction(*a);
            if (!d) return fail(d.error());
            x = {(*d)[0], (*d)[1], 0};
        }
        return frame({(*origin)[0], (*origin)[1], 0}, {0, 0, 1}, x);
    }
    return fail(kUnsupported);
}

// Resolves a chain of relative placements to one transform, still in file units. The depth test
// stands before the cache lookup, and the recursion stores every link it passes, so neighbours
// with the same parent resolve in one step.
Result<Transform> Producer::placement(std::uint32_t id, int depth) {
    if (depth > kMaxReferenceDepth) return fail(kTooDeep);
    if (const auto it = placements_.find(id); it != placements_.end()) return it->second;
    auto r = record(id);
    if (!r) return fail(r.error());
    if (r->type != "IFCLOCALPLACEMENT") return fail(kUnsupported);
    Transform parent;
    if (const auto rel = ref_at(*r, 0)) {
        // A chain that comes back to itself can only end at the depth limit: that is the cycle check.
        auto p = placement(*rel, depth + 1);
        if (!p) return fail(p.error());
        parent = *p;
    }
    const Value* relative = param(*r, 1);
    if (!relative) return fail(kBroken);
    auto local = axis_placement(*relative);
    if (!local) return fail(local.error());
    // The local step is applied first and the parent second. With unturned axes, a storey at (0,
    // 0, 3) and a wall at (5, 0, 0) relative to it put the wall at (5, 0, 3).
    const Transform world = parent.then(*local);
    placements_.emplace(id, world);
    return world;
}

// Parameter 5 is the placement and parameter 6 the shape. An element without a shape or without a
// usable representation is a success with an empty mesh, so callers must check for emptiness apart
// from errors. With by_item set, the separate items are returned beside the joined mesh.
Result<Producer::ElementResult> Producer::element(std::uint32_t id, bool by_item) {
    auto r = record(id);
    if (!r) return fail(r.error());
    ElementResult out;
    Transform place;
    if (const auto p = ref_at(*r, 5)) {
        auto t = placement(*p, 0);
        if (!t) return fail(t.error());
        place = *t;
    }
    const auto shape_id = ref_at(*r, 6);
    if (!shape_id) return out;
    auto shape = record(*shape_id);
    if (!shape) return fail(shape.error());
    const Value* reps = param(*shape, 2);
    if (!reps || reps->kind != Kind::List) return fail(kBroken);
    static const std::unordered_set<std::string_view> k3d = {
        "SweptSolid", "Brep", "SurfaceModel", "Tessellation",       "MappedRepresentation",
        "Clipping",   "CSG",  "SolidModel",   "AdvancedSweptSolid", "AdvancedBrep"};
    std::optional<Record> chosen;
    // A representation named "Body" wins at once, even over one already chosen. Otherwise the
    // first whose type is in the 3D list is taken. Unreadable entries are skipped here, whereas an
    // error inside the chosen one fails the element.
    for (const Value& rep : reps->items) {
        if (rep.kind != Kind::Ref) continue;
        auto rr = record(rep.ref);
        if (!rr || rr->type != "IFCSHAPEREPRESENTATION") continue;
        const Value* ident = param(*rr, 1);
        const Value* kind = param(*rr, 2);
        if (ident && ident->kind == Kind::String && ident->text == "Body") {
            chosen = std::move(*rr);
            break;
        }
        if (!chosen && kind && kind->kind == Kind::String && k3d.contains(kind->text))
            chosen = std::move(*rr);
    }
    if (!chosen) return out;
    auto mesh = items(*chosen, 0, by_item ? &out.items : nullptr);
    if (!mesh) return fail(mesh.error());
    // Placements are in file units, so the scale comes after them. With a length factor of 0.001,
    // a placed coordinate of 2500 becomes 2.5. Scaling first would leave the placement's offset
    // unscaled.
    const double s = units_.length;
    for (D3& p : mesh->positions)
        p = mul(place.apply(p), s);
    // The separate items are copies made before this step, so they need the same treatment to line
    // up with the joined mesh.
    for (Mesh& part : out.items)
        for (D3& p : part.positions)
            p = mul(place.apply(p), s);
    out.mesh = std::move(*mesh);
    out.origin = mul(place.origin, s);
    return out;
}

// Joins the items of one representation. The first failing item fails the whole list, so a shape
// does not appear with parts missing.
Result<Mesh> Producer::items(const Record& representation, int depth, std::vector<Mesh>* each) {
    const Value* list = param(representation, 3);
    if (!list || list->kind != Kind::List) return fail(kBroken);
    Mesh out;
    for (const Value& it : list->items) {
        if (it.kind != Kind::Ref) return fail(kBroken);
        auto m = item(it.ref, depth + 1);
        if (!m) return fail(m.error());
        // Checked before the append, so the joined mesh does not grow past the limit even for a
        // moment.
        if (out.positions.size() + m->positions.size() > kMaxElementVertices) return fail(kTooLarge);
        out.append(*m);
        // The move must come after append has copied the data, because it leaves m without usable
        // contents.
        if (each) each->push_back(std::move(*m));
    }
    return out;
}

// Picks the builder by record type. The ways back into this method are mapped items and clippings,
// and both pass a greater depth, so a record that contains itself ends at the limit.
Result<Mesh> Producer::item(std::uint32_t id, int depth) {
    if (depth > kMaxReferenceDepth) return fail(kTooDeep);
    auto r = record(id);
    if (!r) return fail(r.error());
    const std::string& t = r->type;
    if (t == "IFCEXTRUDEDAREASOLID") return extrusion(*r, depth);
    if (t == "IFCREVOLVEDAREASOLID") return revolution(*r, depth);
    if (t == "IFCFACETEDBREP" || t == "IFCFACETEDBREPWITHVOIDS") return brep(*r);
    if (t == "IFCSHELLBASEDSURFACEMODEL" || t == "IFCFACEBASEDSURFACEMODEL") {
        const Value* list = param(*r, 0);
        if (!list) return fail(kBroken);
        return shells(*list);
    }
    if (t == "IFCTRIANGULATEDFACESET") return face_set(*r, true);
    if (t == "IFCPOLYGONALFACESET") return face_set(*r, false);
    if (t == "IFCMAPPEDITEM") return mapped_item(*r, depth);
    if (t == "IFCBOOLEANCLIPPINGRESULT") return clipping(*r, depth);
    return fail(kUnsupported);
}

// Accepts references to point records and inline coordinate lists, even mixed. min_dimension
// applies to the inline form only: with 2 a pair passes and gets z = 0, with 3 it is an error.
Result<std::vector<D3>> Producer::point_list(const Value& v, std::size_t min_dimension) {
    if (v.kind != Kind::List) return fail(kBroken);
    std::vector<D3> out;
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
        if (item.kind == Kind::Ref) {
            auto p = point(item.ref);
            if (!p) return fail(p.error());
            out.push_back(*p);
            continue;
        }
        if (item.kind != Kind::List || item.items.size() < min_dimension || item.items.size() > 3)
            return fail(kBroken);
        D3 p{0, 0, 0};
        for (std::size_t k = 0; k < item.items.size(); ++k) {
            const auto x = item.items[k].number();
            if (!x) return fail(kBroken);
            p[k] = *x;
        }
        out.push_back(p);
    }
    return out;
}

// Flattens a curve to a list of 2D points, dropping z. Neighbouring segments repeat the point they
// share and a closed curve may repeat its start; both callers that need a clean loop run tidy_loop
// on the result.
Result<std::vector<D2>> Producer::curve(const Value& v, int depth) {
    if (depth > kMaxReferenceDepth) return fail(kTooDeep);
    if (v.kind != Kind::Ref) return fail(kBroken);
    auto r = record(v.ref);
    if (!r) return fail(r.error());
    const std::string& t = r->type;
    std::vector<D2> out;
    if (t == "IFCPOLYLINE") {
        const Value* pts = param(*r, 0);
        if (!pts) return fail(kBroken);
        auto list = point_list(*pts, 2);
        if (!list) return fail(list.error());
        for (const D3& p : *list)
            out.push_back({p[0], p[1]});
        return out;
    }
    if (t == "IFCINDEXEDPOLYCURVE") {
        const auto pid = ref_at(*r, 0);
        if (!pid) return fail(kBroken);
        auto pl = record(*pid);
        if (!pl || (pl->type != "IFCCARTESIANPOINTLIST2D" && pl->type != "IFCCARTESIANPOINTLIST3D") ||
            pl->parameters.empty())
            return fail(kBroken);
        auto coords = point_list(pl->parameters[0], 2);
        if (!coords) return fail(coords.error());
        // File indices start at 1, so 1 is the first point. The range is checked before the
        // subtraction and the cast, so zero and negative numbers give an empty result.
        auto at = [&](const Value& i) -> std::optional<D2> {
            if (i.kind != Kind::Integer || i.integer < 1 ||
                static_cast<std::uint64_t>(i.integer) > coords->size())
                return std::nullopt;
            const D3& p = (*coords)[static_cast<std::size_t>(i.integer - 1)];
            return D2{p[0], p[1]};
        };
        const Value* segs = param(*r, 1);
        // Without a segment list the points are joined in their given order by straight lines.
        if (!segs || segs->is_null()) {
            for (const D3& p : *coords)
                out.push_back({p[0], p[1]});
            return out;
        }
        if (segs->kind != Kind::List) return fail(kBroken);
        for (const Value& seg : segs->items) {
            const Value& idx = seg.untyped();
            if (seg.kind != Kind::Typed || idx.kind != Kind::List) return fail(kBroken);
            std::vector<D2> p;
            for (const Value& i : idx.items) {
                auto q = at(i);
                if (!q) return fail(kBroken);
                p.push_back(*q);
            }
            if (seg.text == "IFCLINEINDEX") {
                out.insert(out.end(), p.begin(), p.end());
            } else if (seg.text == "IFCARCINDEX" && p.size() == 3) {
                // The circle through three points, walked from the first through the second to the third.
                const D2 &a = p[0], &b = p[1], &c = p[2];
                // This is four times the signed area of the triangle a, b, c and the divisor for
                // the centre. For (1,0), (0,1), (-1,0) it is 4 and the centre comes out as (0,0).
                // Near zero the points lie on a line and no circle exists, so the three points are
                // kept as a straight run.
                const double d = 2 * (a[0] * (b[1] - c[1]) + b[0] * (c[1] - a[1]) + c[0] * (a[1] - b[1]));
                if (std::abs(d) < 1e-12) {
                    out.insert(out.end(), p.begin(), p.end());
                    continue;
                }
                const double a2 = a[0] * a[0] + a[1] * a[1], b2 = b[0] * b[0] + b[1] * b[1],
                             c2 = c[0] * c[0] + c[1] * c[1];
                const D2 o{(a2 * (b[1] - c[1]) + b2 * (c[1] - a[1]) + c2 * (a[1] - b[1])) / d,
                           (a2 * (c[0] - b[0]) + b2 * (a[0] - c[0]) + c2 * (b[0] - a[0])) / d};
                const double rad = std::hypot(a[0] - o[0], a[1] - o[1]);
                const double t0 = std::atan2(a[1] - o[1], a[0] - o[0]);
                double t2 = std::atan2(c[1] - o[1], c[0] - o[0]) - t0;
                const bool ccw = cross2(a, b, c) > 0;
                // The difference of two atan2 results lies within one turn either way, so one
                // correction is enough. The turn direction at b decides the sign, which makes the
                // arc pass through b: in the example above the sweep is a positive half turn.
                if (ccw && t2 <= 0) t2 += 2 * std::numbers::pi;
                if (!ccw && t2 >= 0) t2 -= 2 * std::numbers::pi;
                const int n = segments_for(t2);
                // Both ends are included, so n segments give n + 1 points.
                for (int k = 0; k <= n; ++k) {
                    const double th = t0 + t2 * k / n;
                    out.push_back({o[0] + rad * std::cos(th), o[1] + rad * std::sin(th)});
                }
            } else {
                return fail(kUnsupported);
            }
        }
        return out;
    }
    if (t == "IFCCOMPOSITECURVE") {
        const Value* segs = param(*r, 0);
        if (!segs || segs->kind != Kind::List) return fail(kBroken);
        for (const Value& s : segs->items) {
            if (s.kind != Kind::Ref) return fail(kBroken);
            auto seg = record(s.ref);
            if (!seg || seg->parameters.size() < 3) return fail(kBroken);
            auto part = curve(seg->parameters[2], depth + 1);
            if (!part) return fail(part.error());
            // The segment's own flag turns its points round, so that consecutive segments run head
            // to tail in the joined list.
            if (enum_is(param(*seg, 1), "F")) std::reverse(part->begin(), part->end());
            out.insert(out.end(), part->begin(), part->end());
        }
        return out;
    }
    if (t == "IFCCIRCLE" || t == "IFCELLIPSE") {
        // A full circle or ellipse comes out as a loop around its position, without a repeated end
        // point. For a circle the one radius serves for both axes.
        auto pos = axis_placement(r->parameters.empty() ? Value{} : r->parameters[0]);
        const auto a = number_at(*r, 1);
        const auto b = t == "IFCCIRCLE" ? a : number_at(*r, 2);
        if (!pos || !a || !b || !(*a > 0) || !(*b > 0)) return fail(kBroken);
        for (const D2& p : ellipse_loop(*a, *b)) {
            const D3 q = pos->apply({p[0], p[1], 0});
            out.push_back({q[0], q[1]});
        }
        return out;
    }
    if (t == "IFCTRIMMEDCURVE") {
        const auto basis = ref_at(*r, 0);
        if (!basis) return fail(kBroken);
        auto circle = record(*basis);
        if (!circle) return fail(circle.error());
        if (circle->type == "IFCLINE" || circle->type == "IFCPOLYLINE") {
            // A trimmed straight piece: its two cartesian trims.
            for (std::size_t k : {std::size_t{1}, std::size_t{2}}) {
                const Value* trim = param(*r, k);
                if (!trim || trim->kind != Kind::List) return fail(kBroken);
                // Takes the first point reference in the trim. A trim given only as a parameter
                // value cannot be placed here and is reported as unsupported.
                bool found = false;
                for (const Value& x : trim->items)
                    if (x.kind == Kind::Ref) {
                        auto p = point(x.ref);
                        if (!p) return fail(p.error());
                        out.push_back({(*p)[0], (*p)[1]});
                        found = true;
                        break;
                    }
                if (!found) return fail(kUnsupported);
            }
            if (enum_is(param(*r, 3), "F")) std::reverse(out.begin(), out.end());
            return out;
        }
        if (circle->type != "IFCCIRCLE" && circle->type != "IFCELLIPSE") return fail(kUnsupported);
        auto pos = axis_placement(circle->parameters.empty() ? Value{} : circle->parameters[0]);
        const auto ra = number_at(*circle, 1);
        const auto rb = circle->type == "IFCCIRCLE" ? ra : number_at(*circle, 2);
        if (!pos || !ra || !rb || !(*ra > 0) || !(*rb > 0)) return fail(kBroken);
        const bool prefer_cartesian = enum_is(param(*r, 4), "CARTESIAN");
        // A trim may hold a parameter value, a point or both. The point wins only when the record
        // prefers cartesian trims; otherwise the parameter value is used, with the point as a
        // fallback. Parameter values are converted to radians, the measure atan2 returns.
        auto trim_angle = [&](const Value* trim) -> std::optional<double> {
            if (!trim || trim->kind != Kind::List) return std::nullopt;
            std::optional<double> param_angle, point_angle;
            for (const Value& x : trim->items) {
                if (x.kind == Kind::Typed && x.text == "IFCPARAMETERVALUE") {
                    if (auto n = x.number()) param_angle = *n * units_.plane_angle;
                } else if (x.kind == Kind::Ref) {
                    auto p = point(x.ref);
                    if (!p) continue;
                    const D3 d = sub(*p, pos->origin);
                    // Dividing by the radii gives the ellipse's parameter and not the visible
                    // angle, as the cosine and sine below need. With radii 2 and 1, the point
                    // (1.414, 0.707) has the parameter 45 degrees, though it is seen at about
                    // 26.6.
                    point_angle = std::atan2(dot(d, pos->axes[1]) / *rb, dot(d, pos->axes[0]) / *ra);
                }
            }
            if (prefer_cartesian && point_angle) return point_angle;
            return param_angle ? param_angle : point_angle;
        };
        const auto t1 = trim_angle(param(*r, 1));
        const auto t2 = trim_angle(param(*r, 2));
        if (!t1 || !t2) return fail(kUnsupported);
        const bool sense = !enum_is(param(*r, 3), "F");
        // Folded into one turn with fmod: trims are file values, and a loop adding 2 pi to 1e300 never ends.
        if (!std::isfinite(*t1) || !std::isfinite(*t2)) return fail(kBroken);
        const double turn = 2 * std::numbers::pi;
        // From 270 to 90 degrees the remainder is -180. With the sense true it becomes +180,
        // through 360; with the sense false it stays -180. Equal trims give zero and so a full
        // turn in either sense.
        double span = std::fmod(*t2 - *t1, turn);
        if (sense && span <= 0) span += turn;
        if (!sense && span >= 0) span -= turn;
        const int n = segments_for(span);
        for (int k = 0; k <= n; ++k) {
            const double th = *t1 + span * k / n;
            const D3 q = pos->apply({*ra * std::cos(th), *rb * std::sin(th), 0});
            out.push_back({q[0], q[1]});
        }
        return out;
    }
    return fail(kUnsupported);
}

// Returns closed loops in the plane, outline first and holes after it, as triangulate expects.
// Drawn profiles are made of curves; the others are built from dimensions, beginning at parameter
// 3.
Result<std::vector<std::vector<D2>>> Producer::profile(const Value& v, int depth) {
    if (v.kind != Kind::Ref) return fail(kBroken);
    auto r = record(v.ref);
    if (!r) return fail(r.error());
    const std::string& t = r->type;
    std::vector<std::vector<D2>> loops;
    if (t == "IFCARBITRARYCLOSEDPROFILEDEF" || t == "IFCARBITRARYPROFILEDEFWITHVOIDS") {
        const Value* outer = param(*r, 2);
        if (!outer) return fail(kBroken);
        auto c = curve(*outer, depth + 1);
        if (!c) return fail(c.error());
        loops.push_back(std::move(*c));
        if (t == "IFCARBITRARYPROFILEDEFWITHVOIDS") {
            const Value* inner = param(*r, 3);
            if (!inner || inner->kind != Kind::List) return fail(kBroken);
            for (const Value& i : inner->items) {
                auto h = curve(i, depth + 1);
                if (!h) return fail(h.error());
                loops.push_back(std::move(*h));
            }
        }
        // A loop can shrink below three points here. The solid builders check the outline, and
        // triangulate leaves out holes that small.
        for (auto& l : loops)
            tidy_loop(l);
        return loops;
    }
    // Parameter profiles: centred on their position, which may move and turn them.
    auto pos = axis_placement(r->parameters.size() > 2 ? r->parameters[2] : Value{});
    if (!pos) return fail(pos.error());
    auto num = [&](std::size_t i) { return number_at(*r, i); };
    // Comparing with "greater than zero" turns away NaN, and the extra test infinity, so the
    // dimension checks below work on ordinary positive numbers.
    auto positive = [](std::optional<double> x) { return x && *x > 0 && std::isfinite(*x); };
    if (t == "IFCRECTANGLEPROFILEDEF") {
        if (!positive(num(3)) || !positive(num(4))) return fail(kBroken);
        loops.push_back(rectangle_loop(*num(3), *num(4)));
    } else if (t == "IFCROUNDEDRECTANGLEPROFILEDEF") {
        if (!positive(num(3)) || !positive(num(4)) || !positive(num(5))) return fail(kBroken);
        const double x = *num(3) / 2, y = *num(4) / 2, r = *num(5);
        if (r > x || r > y) return fail(kBroken);
        // Quarter circles of a quarter of the segments per turn at each corner, counter-clockwise.
        const int quarter = kSegmentsPerTurn / 4;
        // The corner centres go from bottom right to top right, top left and bottom left. Corner c
        // sweeps from (c - 1) times 90 degrees, so the first runs from -90 to 0, and the end of
        // one arc joins the start of the next by a straight side.
        const D2 centres[4] = {{x - r, -y + r}, {x - r, y - r}, {-x + r, y - r}, {-x + r, -y + r}};
        std::vector<D2> loop;
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k <= quarter; ++k) {
                const double th = (c - 1) * std::numbers::pi / 2 + std::numbers::pi / 2 * k / quarter;
                loop.push_back({centres[c][0] + r * std::cos(th), centres[c][1] + r * std::sin(th)});
            }
        loops.push_back(std::move(loop));
    } else if (t == "IFCRECTANGLEHOLLOWPROFILEDEF") {
        if (!positive(num(3)) || !positive(num(4)) || !positive(num(5))) return fail(kBroken);
        const double w = *num(5);
        // The wall is taken off on both sides, so twice its thickness must fit. A 100 by 50 tube
        // with a wall of 5 has a hole of 90 by 40.
        if (2 * w >= *num(3) || 2 * w >= *num(4)) return fail(kBroken);
        loops.push_back(rectangle_loop(*num(3), *num(4)));
        loops.push_back(rectangle_loop(*num(3) - 2 * w, *num(4) - 2 * w));
    } else if (t == "IFCCIRCLEPROFILEDEF") {
        if (!positive(num(3))) return fail(kBroken);
        loops.push_back(ellipse_loop(*num(3), *num(3)));
    } else if (t == "IFCCIRCLEHOLLOWPROFILEDEF") {
        // Parameter 3 is the outer radius and 4 the wall thickness. A radius of 50 with a wall of
        // 5 gives a hole of radius 45, and a wall as thick as the radius would leave none.
        if (!positive(num(3)) || !positive(num(4)) || *num(4) >= *num(3)) return fail(kBroken);
        loops.push_back(ellipse_loop(*num(3), *num(3)));
        loops.push_back(ellipse_loop(*num(3) - *num(4), *num(3) - *num(4)));
    } else if (t == "IFCELLIPSEPROFILEDEF") {
        if (!positive(num(3)) || !positive(num(4))) return fail(kBroken);
        loops.push_back(ellipse_loop(*num(3), *num(4)));
    } else if (t == "IFCISHAPEPROFILEDEF") {
        if (!positive(num(3)) || !positive(num(4)) || !positive(num(5)) || !positive(num(6)))
            return fail(kBroken);
        // Width, depth and web are halved because the outline is symmetric about the centre; the
        // flange thickness stays whole. The check below ensures that the web is narrower than the
        // flange and some web height is left, without which the outline would cross itself.
        const double w = *num(3) / 2, h = *num(4) / 2, web = *num(5) / 2, fl = *num(6);
        if (web >= w || 2 * fl >= 2 * h) return fail(kBroken);
        loops.push_back({{-w, -h},
                         {w, -h},
                         {w, -h + fl},
                         {web, -h + fl},
                         {web, h - fl},
                         {w, h - fl},
                         {w, h},
                         {-w, h},
                         {-w, h - fl},
                         {-web, h - fl},
                         {-web, -h + fl},
                         {-w, -h + fl}});
    } else if (t == "IFCLSHAPEPROFILEDEF") {
        if (!positive(num(3)) || !positive(num(5))) return fail(kBroken);
        // A missing width means equal legs. With a depth of 100, no width and a thickness of 10,
        // the outer corner is at (-50, -50) and the legs end at 50.
        const double d = *num(3), w = positive(num(4)) ? *num(4) : d, th = *num(5);
        if (th >= d || th >= w) return fail(kBroken);
        const double x0 = -w / 2, y0 = -d / 2;
        loops.push_back(
            {{x0, y0}, {x0 + w, y0}, {x0 + w, y0 + th}, {x0 + th, y0 + th}, {x0 + th, y0 + d}, {x0, y0 + d}});
    } else if (t == "IFCTSHAPEPROFILEDEF" || t == "IFCUSHAPEPROFILEDEF" || t == "IFCZSHAPEPROFILEDEF") {
        // Depth, flange width, web thickness, flange thickness; centred on the bounding box (Z: on the web).
        if (!positive(num(3)) || !positive(num(4)) || !positive(num(5)) || !positive(num(6)))
            return fail(kBroken);
        // Only the depth is halved here; width and both thicknesses are whole, so the outlines
        // below divide them where they need to.
        const double d = *num(3) / 2, b = *num(4), tw = *num(5), tf = *num(6);
        if (tw >= b || 2 * tf >= 2 * d) return fail(kBroken);
        if (t == "IFCTSHAPEPROFILEDEF")
            loops.push_back({{-tw / 2, -d},
                             {tw / 2, -d},
                             {tw / 2, d - tf},
                             {b / 2, d - tf},
                             {b / 2, d},
                             {-b / 2, d},
                             {-b / 2, d - tf},
                             {-tw / 2, d - tf}});
        else if (t == "IFCUSHAPEPROFILEDEF")
            loops.push_back({{-b / 2, -d},
                             {b / 2, -d},
                             {b / 2, -d + tf},
                             {-b / 2 + tw, -d + tf},
                             {-b / 2 + tw, d - tf},
                             {b / 2, d - tf},
                             {b / 2, d},
                             {-b / 2, d}});
        else
            loops.push_back({{-tw / 2, -d},
                             {b - tw / 2, -d},
                             {b - tw / 2, -d + tf},
                             {tw / 2, -d + tf},
                             {tw / 2, d},
                             {-b + tw / 2, d},
                             {-b + tw / 2, d - tf},
                             {-tw / 2, d - tf}});
    } else if (t == "IFCCSHAPEPROFILEDEF") {
        // Depth, width, wall thickness, girth (the lips).
        if (!positive(num(3)) || !positive(num(4)) || !positive(num(5)) || !positive(num(6)))
            return fail(kBroken);
        // The lip must be longer than the wall is thick, or it would disappear in the flange, and
        // shorter than half the depth, so that the two lips do not meet.
        const double d = *num(3) / 2, w = *num(4) / 2, th = *num(5), g = *num(6);
        if (2 * th >= 2 * w || 2 * th >= 2 * d || g <= th || g >= d) return fail(kBroken);
        loops.push_back({{-w, -d},
                         {w, -d},
                         {w, -d + g},
                         {w - th, -d + g},
                         {w - th, -d + th},
                         {-w + th, -d + th},
                         {-w + th, d - th},
                         {w - th, d - th},
                         {w - th, d - g},
                         {w, d - g},
                         {w, d},
                         {-w, d}});
    } else {
        return fail(kUnsupported);
    }
    // Only dimensioned profiles reach this point; drawn ones returned earlier with their own
    // coordinates.
    for (auto& l : loops)
        for (D2& p : l) {
            const D3 q = pos->apply({p[0], p[1], 0});
            p = {q[0], q[1]};
        }
    return loops;
}

// Builds the solid in the profile's own plane and places it last. Vertices are stored as two equal
// blocks, near end and far end, which the caps and sides index. A rectangle thus gives 8 vertices
// and 12 triangles.
Result<Mesh> Producer::extrusion(const Record& r, int depth) {
    const Value* area = param(r, 0);
    const Value* position = param(r, 1);
    const Value* dir_v = param(r, 2);
    const auto depth_v = number_at(r, 3);
    if (!area || !position || !dir_v || !depth_v || !std::isfinite(*depth_v) || *depth_v <= 0)
        return fail(kBroken);
    auto loops = profile(*area, depth);
    if (!loops) return fail(loops.error());
    if (loops->empty() || loops->front().size() < 3) return fail(kBroken);
    auto place = axis_placement(*position);
    if (!place) return fail(place.error());
    auto dir = direction(*dir_v);
    if (!dir) return fail(dir.error());
    // A direction lying in the profile's plane would sweep out no volume. The z component also
    // decides the winding below, so it must be clearly positive or negative.
    if (std::abs((*dir)[2]) < 1e-9) return fail(kBroken);
    auto caps = triangulate(*loops, clip_budget_);
    if (!caps) return fail(caps.error());

    Mesh m;
    std::vector<D2> flat;
    for (const auto& l : *loops)
        flat.insert(flat.end(), l.begin(), l.end());
    // Point i of the near end has its partner at n + i. The points are joined in the order
    // triangulate numbers them, so the cap indices fit both blocks.
    const auto n = static_cast<std::uint32_t>(flat.size());
    // The offset follows the given direction, not the plane's normal, so a slanted direction gives
    // a sheared solid whose ends stay parallel.
    const D3 step = mul(*dir, *depth_v);
    for (const D2& p : flat)
        m.positions.push_back({p[0], p[1], 0});
    for (const D2& p : flat)
        m.positions.push_back(add(D3{p[0], p[1], 0}, step));
    // Caps counter-clockwise from +z; the far cap faces along the extrusion, the near one against it.
    const bool up = (*dir)[2] > 0;
    // The same triangles serve both ends, with two corners exchanged on one of them so that each
    // faces outward. For a downward direction the roles change, and with them the exchange.
    for (std::size_t i = 0; i + 2 < caps->size(); i += 3) {
        const std::uint32_t a = (*caps)[i], b = (*caps)[i + 1], c = (*caps)[i + 2];
        if (up) {
            m.indices.insert(m.indices.end(), {a, c, b, n + a, n + b, n + c});
        } else {
            m.indices.insert(m.indices.end(), {a, b, c, n + a, n + c, n + b});
        }
    }
    std::uint32_t first = 0;
    for (const auto& l : *loops) {
        const auto k = static_cast<std::uint32_t>(l.size());
        // Unlike the caps, the sides use the loops as they came from the profile, so the winding
        // of each must be measured here.
        const bool ccw = signed_area(l) > 0;
        for (std::uint32_t i = 0; i < k; ++i) {
            std::uint32_t a = first + i, b = first + (i + 1) % k;
            // Outward for the outer loop, into the hole for voids: both face away from the material.
            const bool outer = first == 0;
            // Brings the outline to counter-clockwise and holes to clockwise by exchanging the
            // ends of each edge. The quad over an edge is then split into two triangles with the
            // same winding.
            if (ccw != outer) std::swap(a, b);
            if (up)
                m.indices.insert(m.indices.end(), {a, b, n + b, a, n + b, n + a});
            else
                m.indices.insert(m.indices.end(), {a, n + b, b, a, n + a, n + b});
        }
        first += k;
    }
    for (D3& p : m.positions)
        p = place->apply(p);
    return m;
}

// Turns the profile about an axis in its own coordinate system, ring by ring, and places the
// result last. The angle is in the file's angle unit and may be negative, but not zero.
Result<Mesh> Producer::revolution(const Record& r, int depth) {
    const Value* area = param(r, 0);
    const Value* position = param(r, 1);
    const auto axis_id = ref_at(r, 2);
    const auto angle_v = number_at(r, 3);
    if (!area || !position || !axis_id || !angle_v) return fail(kBroken);
    const double angle = *angle_v * units_.plane_angle;
    if (!std::isfinite(angle) || angle == 0) return fail(kBroken);
    auto loops = profile(*area, depth);
    if (!loops) return fail(loops.error());
    if (loops->empty() || loops->front().size() < 3) return fail(kBroken);
    auto place = axis_placement(*position);
    if (!place) return fail(place.error());
    auto axis = record(*axis_id);
    if (!axis || axis->type != "IFCAXIS1PLACEMENT") return fail(kBroken);
    const auto loc_id = ref_at(*axis, 0);
    if (!loc_id) return fail(kBroken);
    auto loc = point(*loc_id);
    if (!loc) return fail(loc.error());
    // The axis direction is optional and defaults to z. It must be a unit vector, because the
    // rotation below relies on it.
    D3 u{0, 0, 1};
    if (const Value* a = param(*axis, 1); a && !a->is_null()) {
        auto d = direction(*a);
        if (!d) return fail(d.error());
        u = *d;
    }
    // More than a full turn would cover the same surface twice, so 720 degrees is treated as 360.
    // The small tolerance lets a turn rounded slightly short still count as closed.
    const double full = std::min(std::abs(angle), 2 * std::numbers::pi);
    const bool closed = full >= 2 * std::numbers::pi - 1e-9;
    const int steps = closed ? kSegmentsPerTurn : segments_for(full);
    const double sign = angle < 0 ? -1 : 1;
    // Rodrigues' formula about a line through loc: the part across the axis is turned and the part
    // along it is kept.
    auto rotate = [&](const D3& p, double th) {
        const D3 v = sub(p, *loc);
        const double c = std::cos(th), s = std::sin(th);
        return add(*loc, add(add(mul(v, c), mul(cross(u, v), s)), mul(u, dot(u, v) * (1 - c))));
    };
    std::vector<D3> flat;
    for (const auto& l : *loops)
        for (const D2& p : l)
            flat.push_back({p[0], p[1], 0});
    const auto n = static_cast<std::uint32_t>(flat.size());
    // A closed body joins its last step to ring 0, so it needs as many rings as steps; an open one
    // needs a ring more. Six steps give six or seven rings.
    const int rings = closed ? steps : steps + 1;
    // The vertex count is known in advance, so the limit is tested before anything is allocated.
    if (flat.size() * static_cast<std::size_t>(rings) > kMaxElementVertices) return fail(kTooLarge);
    Mesh m;
    for (int k = 0; k < rings; ++k)
        for (const D3& p : flat)
            m.positions.push_back(rotate(p, sign * full * k / steps));
    std::uint32_t first = 0;
    for (const auto& l : *loops) {
        const auto k = static_cast<std::uint32_t>(l.size());
        for (int s = 0; s < steps; ++s) {
            const std::uint32_t r0 = static_cast<std::uint32_t>(s) * n;
            // The remainder matters only in the closed case, where the step after the last ring
            // leads back to the first. For an open body s + 1 stays below rings.
            const std::uint32_t r1 = static_cast<std::uint32_t>((s + 1) % rings) * n;
            for (std::uint32_t i = 0; i < k; ++i) {
                const std::uint32_t a = first + i, b = first + (i + 1) % k;
                m.indices.insert(m.indices.end(), {r0 + a, r0 + b, r1 + b, r0 + a, r1 + b, r1 + a});
            }
        }
        first += k;
    }
    // A full turn has no ends to cover. Otherwise the profile is triangulated once and used for
    // the first and the last ring, which starts at steps * n.
    if (!closed) {
        auto caps = triangulate(*loops, clip_budget_);
        if (!caps) return fail(caps.error());
        const std::uint32_t last = static_cast<std::uint32_t>(steps) * n;
        for (std::size_t i = 0; i + 2 < caps->size(); i += 3) {
            const std::uint32_t a = (*caps)[i], b = (*caps)[i + 1], c = (*caps)[i + 2];
            m.indices.insert(m.indices.end(), {a, c, b, last + a, last + b, last + c});
        }
    }
    for (D3& p : m.positions)
        p = place->apply(p);
    return m;
}

// Collects the bounds of one face as loops and hands them to add_face, which appends the triangles
// to out. On failure out may hold part of the data, so the caller must give up the mesh, as shells
// does by returning the error.
Result<void> Producer::face(std::uint32_t id, Mesh& out) {
    auto f = record(id);
    if (!f) return fail(f.error());
    if (f->type != "IFCFACE" && f->type != "IFCFACESURFACE") return fail(kUnsupported);
    const Value* bounds = param(*f, 0);
    if (!bounds || bounds->kind != Kind::List) return fail(kBroken);
    std::vector<std::vector<D3>> loops;
    std::size_t outer = 0;
    for (const Value& b : bounds->items) {
        if (b.kind != Kind::Ref) return fail(kBroken);
        auto bound = record(b.ref);
        if (!bound || bound->parameters.size() < 2) return fail(kBroken);
        const auto loop_id = ref_at(*bound, 0);
        if (!loop_id) return fail(kBroken);
        auto loop = record(*loop_id);
        if (!loop) return fail(loop.error());
        if (loop->type != "IFCPOLYLOOP") return fail(kUnsupported);
        auto pts = point_list(loop->parameters.empty() ? Value{} : loop->parameters[0], 3);
        if (!pts) return fail(pts.error());
        // The flag says whether the loop is meant in its stored order. Leaving it out would turn
        // the normal add_face derives and so the visible side.
        if (enum_is(param(*bound, 1), "F")) std::reverse(pts->begin(), pts->end());
        if (bound->type == "IFCFACEOUTERBOUND") outer = loops.size();
        loops.push_back(std::move(*pts));
    }
    if (loops.empty()) return {};
    // add_face takes the normal from the first loop and treats the others as holes, so the outer
    // bound must come first wherever it stood. If none is marked, the first bound stays in that
    // role.
    std::swap(loops[0], loops[outer]);
    return add_face(loops, out, clip_budget_);
}

// Gathers the faces of all listed shells into one mesh. Faces do not share vertices, so a corner
// where three faces meet is stored three times and counts three times towards the limit.
Result<Mesh> Producer::shells(const Value& list) {
    if (list.kind != Kind::List) return fail(kBroken);
    Mesh out;
    for (const Value& s : list.items) {
        if (s.kind != Kind::Ref) return fail(kBroken);
        auto shell = record(s.ref);
        if (!shell) return fail(shell.error());
        if (shell->type != "IFCCLOSEDSHELL" && shell->type != "IFCOPENSHELL" &&
            shell->type != "IFCCONNECTEDFACESET")
            return fail(kUnsupported);
        const Value* faces = param(*shell, 0);
        if (!faces || faces->kind != Kind::List) return fail(kBroken);
        for (const Value& f : faces->items) {
            if (f.kind != Kind::Ref) return fail(kBroken);
            auto ok = face(f.ref, out);
            if (!ok) return fail(ok.error());
            // Tested after each face, so a huge shell stops soon after passing the limit and not
            // only at its end.
            if (out.positions.size() > kMaxElementVertices) return fail(kTooLarge);
        }
    }
    return out;
}

Result<Mesh> Producer::brep(const Record& r) {
    // Puts the outer shell and the inner ones into one list, so that shells does the checking for
    // both. A plain brep has no second parameter and simply adds none.
    Value list;
    list.kind = Kind::List;
    if (const Value* outer = param(r, 0)) list.items.push_back(*outer);
    if (const Value* voids = param(r, 1); voids && voids->kind == Kind::List)
        list.items.insert(list.items.end(), voids->items.begin(), voids->items.end());
    return shells(list);
}

// Both kinds keep their points in a separate coordinate record, but their parameters differ: faces
// and index map are at 3 and 4 for the triangulated kind and at 2 and 3 for the polygonal one.
Result<Mesh> Producer::face_set(const Record& r, bool triangulated) {
    const auto coords_id = ref_at(r, 0);
    if (!coords_id) return fail(kBroken);
    auto coords_rec = record(*coords_id);
    if (!coords_rec || coords_rec->type != "IFCCARTESIANPOINTLIST3D" || coords_rec->parameters.empty())
        return fail(kBroken);
    auto coords = point_list(coords_rec->parameters[0], 3);
    if (!coords) return fail(coords.error());
    // Indices are one-based, through PnIndex when it is given.
    const Value* pn = param(r, triangulated ? 4 : 3);
    // The map adds a second step between a face's index and the coordinates. With the map (5, 6,
    // 7), index 2 picks the second entry, 6, which is stored as 5 and means the sixth point.
    // Entries are checked once here, so a lookup needs to test only its place in the map.
    std::vector<std::uint32_t> remap;
    if (pn && pn->kind == Kind::List) {
        for (const Value& v : pn->items) {
            if (v.kind != Kind::Integer || v.integer < 1 ||
                static_cast<std::uint64_t>(v.integer) > coords->size())
                return fail(kBroken);
            remap.push_back(static_cast<std::uint32_t>(v.integer - 1));
        }
    }
    auto index = [&](const Value& v) -> std::optional<std::uint32_t> {
        if (v.kind != Kind::Integer || v.integer < 1) return std::nullopt;
        const auto i = static_cast<std::uint64_t>(v.integer - 1);
        if (!remap.empty()) return i < remap.size() ? std::optional(remap[i]) : std::nullopt;
        return i < coords->size() ? std::optional(static_cast<std::uint32_t>(i)) : std::nullopt;
    };
    Mesh m;
    if (triangulated) {
        const Value* tris = param(r, 3);
        if (!tris || tris->kind != Kind::List) return fail(kBroken);
        m.positions = std::move(*coords);
        m.indices.reserve(tris->items.size() * 3);
        for (const Value& t : tris->items) {
            if (t.kind != Kind::List || t.items.size() != 3) return fail(kBroken);
            for (const Value& v : t.items) {
                auto i = index(v);
                if (!i) return fail(kBroken);
                m.indices.push_back(*i);
            }
        }
        return m;
    }
    const Value* faces = param(r, 2);
    if (!faces || faces->kind != Kind::List) return fail(kBroken);
    // Copies the corner points, because add_face works on coordinates and appends vertices of its
    // own for each face.
    auto loop_of = [&](const Value& list) -> Result<std::vector<D3>> {
        if (list.kind != Kind::List) return fail(kBroken);
        std::vector<D3> loop;
        for (const Value& v : list.items) {
            auto i = index(v);
            if (!i) return fail(kBroken);
            loop.push_back((*coords)[*i]);
        }
        return loop;
    };
    for (const Value& f : faces->items) {
        if (f.kind != Kind::Ref) return fail(kBroken);
        auto face_rec = record(f.ref);
        if (!face_rec || face_rec->parameters.empty()) return fail(kBroken);
        std::vector<std::vector<D3>> loops;
        auto outer = loop_of(face_rec->parameters[0]);
        if (!outer) return fail(outer.error());
        loops.push_back(std::move(*outer));
        if (face_rec->type == "IFCINDEXEDPOLYGONALFACEWITHVOIDS") {
            const Value* inner = param(*face_rec, 1);
            if (!inner || inner->kind != Kind::List) return fail(kBroken);
            for (const Value& l : inner->items) {
                auto hole = loop_of(l);
                if (!hole) return fail(hole.error());
                loops.push_back(std::move(*hole));
            }
        } else if (face_rec->type != "IFCINDEXEDPOLYGONALFACE") {
            return fail(kUnsupported);
        }
        auto ok = add_face(loops, m, clip_budget_);
        if (!ok) return fail(ok.error());
    }
    return m;
}

// Builds the transform of a mapped copy: axes, origin and up to three scales. The directions are
// unit vectors, so size comes from the scale parameters alone. In the 2D form z is fixed and takes
// the general scale.
Result<Transform> Producer::transform_operator(const Value& v) const {
    if (v.kind != Kind::Ref) return fail(kBroken);
    auto r = record(v.ref);
    if (!r) return fail(r.error());
    const bool three = r->type.starts_with("IFCCARTESIANTRANSFORMATIONOPERATOR3D");
    const bool two = r->type.starts_with("IFCCARTESIANTRANSFORMATIONOPERATOR2D");
    if (!three && !two) return fail(kUnsupported);
    auto dir_or = [&](std::size_t i, D3 fallback) -> Result<D3> {
        const Value* a = param(*r, i);
        if (!a || a->is_null()) return fallback;
        return direction(*a);
    };
    auto x = dir_or(0, {1, 0, 0});
    auto y = dir_or(1, {0, 1, 0});
    auto z = three ? dir_or(4, {0, 0, 1}) : Result<D3>(D3{0, 0, 1});
    if (!x || !y || !z) return fail(kBroken);
    const auto origin_id = ref_at(*r, 2);
    if (!origin_id) return fail(kBroken);
    auto origin = const_cast<Producer*>(this)->point(*origin_id);
    if (!origin) return fail(origin.error());
    const double s = number_at(*r, 3).value_or(1);
    const bool nonuniform = r->type.ends_with("NONUNIFORM");
    // A missing extra scale falls back to the general one: with a scale of 2 and no second value,
    // y is scaled by 2 as well. Zero is refused below, since it would press the mesh flat.
    const double s2 = nonuniform ? number_at(*r, three ? 5 : 4).value_or(s) : s;
    const double s3 = nonuniform && three ? number_at(*r, 6).value_or(s) : s;
    if (!std::isfinite(s) || !std::isfinite(s2) || !std::isfinite(s3) || s == 0 || s2 == 0 || s3 == 0)
        return fail(kBroken);
    // z leads and x is made perpendicular to it, so slightly skewed axes in the file do not skew
    // the copy.
    auto f = frame(*origin, *z, *x);
    if (!f) return fail(f.error());
    // Axis2 only picks the side of y; the frame keeps it right-handed unless it points the other way.
    if (dot(f->axes[1], *y) < 0) f->axes[1] = mul(f->axes[1], -1);
    f->axes[0] = mul(f->axes[0], s);
    f->axes[1] = mul(f->axes[1], s2);
    f->axes[2] = mul(f->axes[2], s3);
    return *f;
}

Result<Mesh> Producer::mapped_item(const Record& r, int depth) {
    const auto source_id = ref_at(r, 0);
    const Value* target = param(r, 1);
    if (!source_id || !target) return fail(kBroken);
    auto target_t = transform_operator(*target);
    if (!target_t) return fail(target_t.error());
    // Each representation map is meshed once; its uses only transform the copy.
    auto cached = maps_.find(*source_id);
    // The cached mesh already includes the map's own origin but not the target of this use. A map
    // that contains itself is not cached yet while it is being built, so the depth limit ends that
    // recursion.
    if (cached == maps_.end()) {
        auto source = record(*source_id);
        if (!source || source->type != "IFCREPRESENTATIONMAP" || source->parameters.size() < 2)
            return fail(kBroken);
        auto origin = axis_placement(source->parameters[0]);
        if (!origin) return fail(origin.error());
        const auto rep_id = ref_at(*source, 1);
        if (!rep_id) return fail(kBroken);
        auto rep = record(*rep_id);
        if (!rep) return fail(rep.error());
        auto mesh = items(*rep, depth + 1);
        if (!mesh) return fail(mesh.error());
        for (D3& p : mesh->positions)
            p = origin->apply(p);
        // Building the mesh may have added other maps in the meantime, so the iterator is set anew
        // from this insertion.
        cached = maps_.emplace(*source_id, std::move(*mesh)).first;
    }
    // A real copy is needed, as the transform below changes it and the cached mesh must stay as it
    // is for the next use.
    Mesh m = cached->second;
    for (D3& p : m.positions)
        p = target_t->apply(p);
    return m;
}

// Cuts a half space from the first operand, which may itself be a clipping, so stacked cuts
// resolve from the innermost outward. The work is charged to cut_budget_, which subtract_convex
// reduces in place.
Result<Mesh> Producer::clipping(const Record& r, int depth) {
    if (!enum_is(param(r, 0), "DIFFERENCE")) return fail(kUnsupported);
    const auto first = ref_at(r, 1), second = ref_at(r, 2);
    if (!first || !second) return fail(kBroken);
    auto operand = item(*first, depth + 1);
    if (!operand) return fail(operand.error());
    // There is nothing to cut, and subtract_convex would refuse an empty element, so it is
    // returned as a success.
    if (operand->indices.empty()) return operand;
    auto cutter = half_space_cutter(*second, *operand);
    if (!cutter) return fail(cutter.error());
    auto ok = subtract_convex(*operand, *cutter, cut_budget_);
    if (!ok) return fail(ok.error());
    // Splitting along planes can leave needle-thin triangles, which are removed before the mesh
    // goes on, possibly into the next clipping.
    remove_degenerate(*operand);
    return operand;
}

// The part of a half space (bounded by a convex polygon when given) within a box around the operand, as a
// closed convex mesh for subtract_convex.
Result<Mesh> Producer::half_space_cutter(std::uint32_t id, const Mesh& operand) {
    auto r = record(id);
    if (!r) return fail(r.error());
    if (r->type != "IFCHALFSPACESOLID" && r->type != "IFCPOLYGONALBOUNDEDHALFSPACE" &&
        r->type != "IFCBOXEDHALFSPACE")
        return fail(kUnsupported);
    const auto surface_id = ref_at(*r, 0);
    if (!surface_id) return fail(kBroken);
    auto surface = record(*surface_id);
    if (!surface || surface->type != "IFCPLANE" || surface->parameters.empty()) return fail(kUnsupported);
    auto plane_t = axis_placement(surface->parameters[0]);
    if (!plane_t) return fail(plane_t.error());
    // With AgreementFlag true the plane's normal points away from the half space's material.
    const bool agree = !enum_is(param(*r, 1), "F");
    const D3 normal = plane_t->axes[2];
    std::vector<Plane> planes;
    const D3 material_out = agree ? normal : mul(normal, -1);
    // Planes in this list have their outside where at() is positive, and the wanted volume is
    // inside all of them. The ones added below must follow the same rule.
    planes.push_back({material_out, dot(material_out, plane_t->origin)});
    if (r->type == "IFCPOLYGONALBOUNDEDHALFSPACE") {
        const Value* pos = param(*r, 2);
        const Value* boundary = param(*r, 3);
        if (!pos || !boundary) return fail(kBroken);
        auto bt = axis_placement(*pos);
        if (!bt) return fail(bt.error());
        auto loop = curve(*boundary, 1);
        if (!loop) return fail(loop.error());
        tidy_loop(*loop);
        if (loop->size() < 3) return fail(kBroken);
        // The side planes below are outward only for a counter-clockwise boundary: the edge
        // direction (1, 0, 0) crossed with the z axis gives (0, -1, 0), away from an interior
        // lying on the left.
        if (signed_area(*loop) < 0) std::reverse(loop->begin(), loop->end());
        const std::size_t k = loop->size();
        for (std::size_t i = 0; i < k; ++i) {
            const D2 &a = (*loop)[i], &b = (*loop)[(i + 1) % k], &c = (*loop)[(i + 2) % k];
            // A convex loop only turns left. A boundary with a dent cannot be described as the
            // inside of all its side planes, so it is refused and not cut too large or too small.
            if (cross2(a, b, c) < -1e-9) return fail("IFC-Öffnung ist nicht konvex.");
            const D3 pa = bt->apply({a[0], a[1], 0});
            const D3 pb = bt->apply({b[0], b[1], 0});
            const auto side = normalized(cross(sub(pb, pa), bt->axes[2]));
            if (!side) continue;
            planes.push_back({*side, dot(*side, pa)});
        }
    }
    // Bound by a box three times the operand's size, then clip the box's faces by every plane.
    Box b = box_of(operand.positions);
    // The lower bound gives even a tiny operand a box with some room around it. The added margin
    // also keeps the box faces away from the operand's own surface, so these artificial faces do
    // not lie on it.
    const double pad = std::max(b.diagonal(), 1e-3);
    for (int k = 0; k < 3; ++k)
        b.min[k] -= pad, b.max[k] += pad;
    for (int axis = 0; axis < 3; ++axis) {
        D3 n{0, 0, 0};
        n[axis] = 1;
        // Both planes of an axis use an outward normal. For the lower side that is -n, and as the
        // plane is stored as n . p - d the distance becomes -min.
        planes.push_back({n, b.max[axis]});
        n[axis] = -1;
        planes.push_back({n, -b.min[axis]});
    }
    // Each plane's face: a large square on it, clipped by all the other planes.
    Mesh out;
    // Half the side of the square. It exceeds the diagonal of the padded box, so a square centred
    // as below covers the whole section of the box by its plane.
    const double big = 4 * pad + b.diagonal();
    for (std::size_t i = 0; i < planes.size(); ++i) {
        const Plane& pl = planes[i];
        // Centred where the box's centre meets the plane, so far-off (georeferenced) models are covered.
        const D3 centre = mul(add(b.min, b.max), 0.5);
        auto t = frame(sub(centre, mul(pl.n, pl.at(centre))), pl.n,
                       std::abs(pl.n[0]) < 0.9 ? D3{1, 0, 0} : D3{0, 1, 0});
        if (!t) return fail(t.error());
        // Counter-clockwise as seen from the normal's tip, and split keeps the order of the
        // corners, so each finished face looks out of the cutter.
        Polygon poly = {t->apply({-big, -big, 0}), t->apply({big, -big, 0}), t->apply({big, big, 0}),
                        t->apply({-big, big, 0})};
        Polygon outside, inside;
        const double tol = big * 1e-12;
        // Keeps what is inside every other plane. A plane that does not reach the volume loses its
        // whole square on the way and adds no face.
        for (std::size_t j = 0; j < planes.size() && !poly.empty(); ++j) {
            if (j == i) continue;
            split(poly, planes[j], tol, outside, inside);
            poly = inside;
        }
        add_fan(poly, out, false);
    }
    // Where planes meet almost in a line, clipping can leave slivers; they would give unreliable
    // normals when subtract_convex derives the cutter's planes.
    remove_degenerate(out);
    return out;
}

} // namespace kestrova::ifc_geometry
