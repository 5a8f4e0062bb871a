/*
 * Turns one polygon face into triangles appended to the file's shared list. parse_face first
 * offers the face to append_simple_face, which settles triangles and easy quads on the stack. What
 * that refuses is projected to 2D, measured for signed area and tested for convexity, then goes
 * either to a fan or to triangulate. The scratch lists and the point-test allowance live in the
 * WorkBudget and carry over from face to face. Corner indices are used without a bounds check, so
 * callers must pass at least three, each within the mesh's vertices.
 */
#include "scene3d/kavra_faces.hpp"

#include <array>
#include <cmath>

namespace kestrova::kavra_preview {

namespace {

// An absolute bound, used for coordinate differences as well as for cross products and areas. It
// does not scale with the model: a quad of side 1e-7 has area 1e-14 and counts as flat.
constexpr double kTolerance = 1e-12;
const char* const kTooComplex = "Kavra-Projekt enthält eine zu komplexe konkave Fläche.";

// Twice the signed area of triangle abc, positive for a counter-clockwise turn at b: (0,0), (1,0),
// (1,1) gives 1.
double cross(const Point2& a, const Point2& b, const Point2& c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

bool near(const Point2& p, const Point2& q) {
    return std::abs(p.x - q.x) <= kTolerance && std::abs(p.y - q.y) <= kTolerance;
}

// Edges included; a point on a corner of the triangle does not count.
bool inside(const Point2& p, const Point2& a, const Point2& b, const Point2& c) {
    // A repeated vertex sits at an ear's corner under another index; counting it as inside would
    // block that ear.
    if (near(p, a) || near(p, b) || near(p, c)) return false;
    // Accepting all three signs either way makes the test work for both orientations.
    const double d1 = cross(a, b, p), d2 = cross(b, c, p), d3 = cross(c, a, p);
    return (d1 >= -kTolerance && d2 >= -kTolerance && d3 >= -kTolerance) ||
           (d1 <= kTolerance && d2 <= kTolerance && d3 <= kTolerance);
}

// The polygon helpers take a span whose extent may be fixed, so that the quad path gets them unrolled from
// the same source as the general path, and both decide alike.
template <std::size_t N> double signed_area(std::span<const Point2, N> p) {
    // Shoelace sum over the edges, the last one wrapping to the first corner. A counter-clockwise
    // unit square sums to 2 and answers 1.
    double sum = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const Point2& a = p[i];
        const Point2& b = p[i + 1 == p.size() ? 0 : i + 1];
        sum += a.x * b.y - a.y * b.x;
    }
    return 0.5 * sum;
}

// Writes corners.size() points.
template <std::size_t N> void project_corners(std::span<const viewer_scene::Vec3, N> corners, Point2* out) {
    // Newell's normal adds up every edge, so collinear corners or a slightly bent face do not
    // spoil it as they could a normal taken from three corners.
    double nx = 0, ny = 0, nz = 0;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const auto& a = corners[i];
        const auto& b = corners[i + 1 == corners.size() ? 0 : i + 1];
        const double xi = a[0], yi = a[1], zi = a[2], xj = b[0], yj = b[1], zj = b[2];
        nx += (yi - yj) * (zi + zj);
        ny += (zi - zj) * (xi + xj);
        nz += (xi - xj) * (yi + yj);
    }
    const double a = std::abs(nx), b = std::abs(ny), c = std::abs(nz);
    // Dropping the axis of the largest component keeps the flattened face from collapsing to a
    // line. The projection may reverse the orientation, so callers take the sign from the
    // projected area.
    const int dropped = a >= b && a >= c ? 0 : (b >= c ? 1 : 2);
    for (const auto& p : corners) {
        if (dropped == 0)
            *out++ = {p[1], p[2]};
        else if (dropped == 1)
            *out++ = {p[0], p[2]};
        else
            *out++ = {p[0], p[1]};
    }
}

template <std::size_t N> bool is_convex(std::span<const Point2, N> points, double sign) {
    const std::size_t k = points.size();
    // The negated comparison makes a NaN turn answer false. Straight corners pass, as their cross
    // product is within the tolerance.
    for (std::size_t i = 0; i < k; ++i)
        if (!(sign * cross(points[i == 0 ? k - 1 : i - 1], points[i], points[i + 1 == k ? 0 : i + 1]) >=
              -kTolerance))
            return false;
    return true;
}

// Repeated vertices make empty triangles, which are left out.
template <std::size_t N> void fan(std::span<const std::uint32_t, N> corners, const FaceTarget& target) {
    const std::size_t k = corners.size();
    const std::size_t offset = target.offset;
    // Every triangle shares corner 0, so k corners give k - 2: a quad gives (0,1,2) and (0,2,3).
    for (std::size_t i = 1; i + 1 < k; ++i) {
        const std::size_t va = corners[0], vb = corners[i], vc = corners[i + 1];
        if (va == vb || vb == vc || va == vc) continue;
        target.triangles.push_back({va + offset, vb + offset, vc + offset});
    }
}

// The fan over the face's corners, with the limit counted before repeated vertices are dropped.
Result<void> append_fan(std::span<const std::uint32_t> corners, const FaceTarget& target) {
    // The subtraction is unsigned and would wrap for fewer than two corners.
    if (target.triangles.size() + (corners.size() - 2) > kMaxTriangles)
        return fail("Kavra-Projekt überschreitet das sichere Dreieckslimit.");
    fan<std::dynamic_extent>(corners, target);
    return {};
}

} // namespace

std::vector<Point2> project_polygon(std::span<const viewer_scene::Vec3> corners) {
    std::vector<Point2> out;
    project_polygon(corners, out);
    return out;
}

void project_polygon(std::span<const viewer_scene::Vec3> corners, std::vector<Point2>& out) {
    out.resize(corners.size());
    project_corners<std::dynamic_extent>(corners, out.data());
}

Result<std::vector<CornerTriangle>> triangulate(std::span<const Point2> points, double sign,
                                                WorkBudget& budget) {
    std::vector<std::uint32_t> remaining(points.size());
    for (std::uint32_t i = 0; i < remaining.size(); ++i)
        remaining[i] = i;
    std::vector<CornerTriangle> out;
    // Needs at least three points: the subtraction wraps below two, and the last three corners are
    // read unconditionally.
    out.reserve(points.size() - 2);
    while (remaining.size() > 3) {
        const std::size_t m = remaining.size();
        bool clipped = false;
        for (std::size_t i = 0; i < m && !clipped; ++i) {
            const std::uint32_t prev = remaining[i == 0 ? m - 1 : i - 1], cur = remaining[i],
                                next = remaining[i + 1 == m ? 0 : i + 1];
            const Point2 &a = points[prev], &b = points[cur], &c = points[next];
            // Reflex and straight corners cannot be ears and are skipped before the budget is
            // charged.
            if (sign * cross(a, b, c) <= kTolerance) continue;
            // Every other remaining corner is one point test.
            if (budget.point_tests_left < m - 3) return fail(kTooComplex);
            // Charged in full even if the scan below stops early; with six corners left, each
            // candidate costs 3.
            budget.point_tests_left -= m - 3;
            bool ear = true;
            for (const std::uint32_t other : remaining)
                if (other != prev && other != cur && other != next && inside(points[other], a, b, c)) {
                    ear = false;
                    break;
                }
            if (!ear) continue;
            out.push_back({prev, cur, next});
            // Shifts the later entries and makes m stale, so the scan ends here and the outer loop
            // starts afresh.
            remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(i));
            clipped = true;
        }
        // A full round without an ear would repeat unchanged forever.
        if (!clipped) return fail("Kavra-Projekt enthält eine nicht triangulierbare Fläche.");
    }
    out.push_back({remaining[0], remaining[1], remaining[2]});
    return out;
}

bool append_simple_face(std::span<const std::uint32_t> corners, const FaceTarget& target) {
    const std::size_t k = corners.size();
    if (k == 4) {
        // Decided on the stack with the general path's own helpers, so both decide alike.
        const viewer_scene::Vec3* v = target.positions;
        const std::array<viewer_scene::Vec3, 4> positions{v[corners[0]], v[corners[1]], v[corners[2]],
                                                          v[corners[3]]};
        std::array<Point2, 4> points;
        project_corners(std::span<const viewer_scene::Vec3, 4>(positions), points.data());
        const double area = signed_area(std::span<const Point2, 4>(points));
        if (std::abs(area) <= kTolerance) return true;
        if (!is_convex(std::span<const Point2, 4>(points), area < 0 ? -1.0 : 1.0)) return false;
    } else if (k != 3) {
        return false;
    }
    // Refusing instead of failing leaves the message to parse_face, whose append_fan repeats this
    // count.
    if (target.triangles.size() + (k - 2) > kMaxTriangles) return false;
    if (k == 4)
        fan(std::span<const std::uint32_t, 4>(corners.data(), 4), target);
    else
        fan(std::span<const std::uint32_t, 3>(corners.data(), 3), target);
    return true;
}

bool append_simple_face(std::span<const std::uint32_t> corners, std::size_t offset, PreviewMesh& mesh) {
    // The pointer holds only until mesh.vertices reallocates, so the target is built anew for each
    // call.
    return append_simple_face(corners, {mesh.vertices.data() + offset, offset, mesh.triangles});
}

Result<void> parse_face(std::span<const std::uint32_t> corners, std::size_t offset, PreviewMesh& mesh,
                        WorkBudget& budget) {
    return parse_face(corners, {mesh.vertices.data() + offset, offset, mesh.triangles}, budget);
}

Result<void> parse_face(std::span<const std::uint32_t> corners, const FaceTarget& target,
                        WorkBudget& budget) {
    if (append_simple_face(corners, target)) return {};
    const std::size_t k = corners.size();
    // A triangle left over is one past the limit.
    if (k == 3) return append_fan(corners, target);
    std::vector<viewer_scene::Vec3>& positions = budget.positions;
    positions.clear();
    positions.reserve(k);
    for (const std::uint32_t c : corners)
        positions.push_back(target.positions[c]);
    project_polygon(positions, budget.points);
    // This span views budget.points while triangulate also receives the budget; resizing that list
    // there would leave the span dangling.
    const std::span<const Point2> points = budget.points;
    const double area = signed_area(points);
    if (std::abs(area) <= kTolerance) return {};
    const double sign = area < 0 ? -1.0 : 1.0;
    // Tested before the ear-clipping limit, so a convex face of 4,096 corners still passes.
    if (is_convex(points, sign)) return append_fan(corners, target);
    if (k > kMaxEarClippedCorners) return fail(kTooComplex);
    auto clipped = triangulate(points, sign, budget);
    if (!clipped) return fail(clipped.error());
    if (target.triangles.size() + clipped->size() > kMaxTriangles)
        return fail("Kavra-Projekt überschreitet das sichere Dreieckslimit.");
    const std::size_t offset = target.offset;
    for (const auto& t : *clipped) {
        // Triangles name positions in the polygon, mapped to mesh vertices and then shifted into
        // the file's list: with corners {7,2,9,4} and offset 100, (1,2,3) becomes (102,109,104).
        const std::size_t va = corners[t[0]], vb = corners[t[1]], vc = corners[t[2]];
        if (va == vb || vb == vc || va == vc) continue;
        target.triangles.push_back({va + offset, vb + offset, vc + offset});
    }
    return {};
}

} // namespace kestrova::kavra_preview
