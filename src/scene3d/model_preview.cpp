/*
 * Draws preview pictures of 3D models in software: filled triangles or line segments over a
 * gradient, into a square RGB image. The two render_indexed functions take over the caller's
 * lists, check sizes and indices, and then draw under one shared lock. Both paths measure the
 * model's box, turn the points into a fixed view, measure again what the primitives cover there,
 * and scale that to the image. Triangles go through render_mesh with a depth buffer, while
 * segments are painted in list order with no depth test. render_mesh neither checks indices nor
 * takes the lock, so a direct caller must see to both.
 */
#include "scene3d/model_preview.hpp"

#include "scene3d/numeric.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrova::model_preview {

namespace {

constexpr float kEpsilon = viewer_scene::kEpsilon;
// Each line holds the cosine and sine of one angle. Change a pair together: squares that no longer
// sum to 1 would stretch the model instead of only turning it.
constexpr float kCosYaw = 0.81915206f, kSinYaw = 0.57357645f;
constexpr float kCosPitch = 0.92718387f, kSinPitch = 0.37460658f;
// Of unit length, so its dot product with a normal, divided by that normal's length, stays within
// -1 and 1.
constexpr float kLight[3] = {-0.34429747f, 0.54103887f, 0.76729149f};
constexpr std::size_t kMaxDrawnTriangles = 2'000'000;
constexpr std::size_t kMaxDrawnSegments = 500'000;

// Starts inside out, so the first number added sets both bounds of its axis. Without points d() is
// minus infinity, which the callers' isfinite test turns away before centre() is used.
struct Box {
    Vec3 min{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
             std::numeric_limits<float>::infinity()};
    Vec3 max{-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
             -std::numeric_limits<float>::infinity()};
    // NaN never wins a comparison, so it is ignored.
    void add(const Vec3& p) {
        for (int k = 0; k < 3; ++k) {
            if (p[k] < min[k]) min[k] = p[k];
            if (p[k] > max[k]) max[k] = p[k];
        }
    }
    float d(int k) const { return max[k] - min[k]; }
    Vec3 centre() const {
        return {(min[0] + max[0]) * 0.5f, (min[1] + max[1]) * 0.5f, (min[2] + max[2]) * 0.5f};
    }
};

Box box_of(const std::vector<Vec3>& positions) {
    Box b;
    for (const auto& p : positions)
        b.add(p);
    return b;
}

float max3(float a, float b, float c) {
    return std::max(std::max(a, b), c);
}

// The fixed view: centred, scaled by s, yawed by 35 degrees and pitched by 22 degrees.
Vec3 view_transform(const Vec3& v, const Vec3& c, float s) {
    // The callers pass a positive s. With half the box's longest side, each coordinate lands
    // within -1 and 1 before the turn.
    const float px = (v[0] - c[0]) / s, py = (v[1] - c[1]) / s, pz = (v[2] - c[2]) / s;
    const float x = px * kCosYaw - pz * kSinYaw;
    const float z1 = px * kSinYaw + pz * kCosYaw;
    const float y = py * kCosPitch - z1 * kSinPitch;
    // Grows towards the viewer: the depth test in render_mesh keeps the greater value.
    const float depth = py * kSinPitch + z1 * kCosPitch;
    return {x, y, depth};
}

std::uint8_t colour_byte(float value) {
    return scene3d::saturating_cast<std::uint8_t>(std::min(value, 255.0f));
}

// Halves go away from zero before the cap, so 41.5 becomes 42; colour_byte has no such rounding
// step.
std::uint8_t rounded_byte(float value) {
    return scene3d::saturating_cast<std::uint8_t>(std::min(std::round(value), 255.0f));
}

struct Extent2 {
    float min_x = std::numeric_limits<float>::infinity(), max_x = -std::numeric_limits<float>::infinity();
    float min_y = std::numeric_limits<float>::infinity(), max_y = -std::numeric_limits<float>::infinity();
    void add(const Vec3& v) {
        // The running bound must stay the first argument: a comparison with NaN is false and min
        // and max then return the first, so a NaN coordinate is passed over. Swapped, it would
        // replace the bound.
        min_x = std::min(min_x, v[0]), max_x = std::max(max_x, v[0]);
        min_y = std::min(min_y, v[1]), max_y = std::max(max_y, v[1]);
    }
    float extent() const { return std::max(max_x - min_x, max_y - min_y); }
};

} // namespace

Result<void> Mesh::push_triangle(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    // Counts the attempt before the checks, so a refused triangle is counted too and
    // triangle_count can be ahead of triangles.size(). It stops at the largest value, as wrapping
    // to 0 would slip under the limit below.
    if (triangle_count != std::numeric_limits<std::size_t>::max()) ++triangle_count;
    if (triangle_count > kMaxPreviewPrimitives) return fail("GLB überschreitet das sichere Dreieckslimit.");
    // Indices are stored in 32 bits: 4294967295 still fits, 4294967296 would be cut to 0 and name
    // the wrong vertex. Whether the vertex exists is not checked here.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
    if (a >= kLimit || b >= kLimit || c >= kLimit) return fail("GLB-Vertexindex ist zu groß.");
    triangles.push_back(
        {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c)});
    return {};
}

// Guards no data, only the drawing itself, for triangle and line previews alike. The static is
// built on the first call, which the language makes safe between threads.
Guarded<std::monostate>& MODEL_RENDER_LOCK() {
    static Guarded<std::monostate> lock("Die 3D-Vorschausperre ist beschädigt.");
    return lock;
}

RgbImage draw_background(std::uint32_t side) {
    // Widening the first factor makes the whole product a size_t one; in 32 bits side * side * 3
    // could wrap and leave the buffer short.
    RgbImage image{side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 3)};
    for (std::uint32_t y = 0; y < side; ++y) {
        // Runs from 0 in the first row to 1 in the last; a single row would divide by zero. With
        // side 3 the middle row has t = 0.5, giving 30.5, 41.5 and 63.5, stored as 31, 42 and 64.
        const float t = side > 1 ? static_cast<float>(y) / static_cast<float>(side - 1) : 0.0f;
        const std::uint8_t rgb[3] = {rounded_byte(18 + 25 * t), rounded_byte(25 + 33 * t),
                                     rounded_byte(42 + 43 * t)};
        std::uint8_t* row = image.pixels.data() + std::size_t{y} * side * 3;
        for (std::uint32_t x = 0; x < side; ++x)
            std::copy(rgb, rgb + 3, row + std::size_t{x} * 3);
    }
    return image;
}

// Stamps a disc at evenly spaced points from one end to the other. Radius 0 is a single pixel,
// radius 2 a disc of 13. The colour has red in its lowest byte: 0xCFDC49 is red 73, green 220,
// blue 207.
void paint_line(RgbImage& image, std::int32_t radius, std::uint32_t colour, float x0, float y0, float x1,
                float y1) {
    const float dx = x1 - x0, dy = y1 - y0;
    // One step per pixel of the longer axis, so neighbouring stamps are at most a pixel apart and
    // leave no gap. The minimum of 1 keeps t from being 0 / 0 and lets a line of no length paint a
    // dot.
    const std::uint32_t n = std::max<std::uint32_t>(
        scene3d::saturating_cast<std::uint32_t>(std::ceil(std::max(std::fabs(dx), std::fabs(dy)))), 1);
    const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(colour >> 8),
                                 static_cast<std::uint8_t>(colour >> 16)};
    const std::int64_t r = radius;
    for (std::uint32_t u = 0; u <= n; ++u) {
        const float t = static_cast<float>(u) / static_cast<float>(n);
        const auto cx = scene3d::saturating_cast<std::int64_t>(std::round(x0 + dx * t));
        const auto cy = scene3d::saturating_cast<std::int64_t>(std::round(y0 + dy * t));
        // The ranges are clipped to the image, so a stamp partly or wholly outside writes only the
        // pixels that exist.
        for (std::int64_t py = std::max<std::int64_t>(cy - r, 0); py <= cy + r && py < image.height; ++py)
            for (std::int64_t px = std::max<std::int64_t>(cx - r, 0); px <= cx + r && px < image.width;
                 ++px) {
                if ((px - cx) * (px - cx) + (py - cy) * (py - cy) > r * r) continue;
                std::copy(rgb, rgb + 3,
                          image.pixels.data() + (static_cast<std::size_t>(py) * image.width + px) * 3);
            }
        if (u == n) break; // n may be the largest u32
    }
}

// Every corner must be a valid index into mesh.positions, as the loops below use them unchecked. A
// NaN vertex is tolerated: the measurements pass over it and triangles using it are skipped by the
// area test. An infinite one makes the box infinite and fails the call.
Result<RgbImage> render_mesh(const Mesh& mesh, std::uint32_t requested) {
    const Box box = box_of(mesh.positions);
    const float s = 0.5f * max3(box.d(0), box.d(1), box.d(2));
    if (!std::isfinite(s) || !(s > kEpsilon))
        return fail("3D-Modell besitzt ungültige räumliche Abmessungen.");
    const Vec3 c = box.centre();
    std::vector<Vec3> view(mesh.positions.size());
    for (std::size_t i = 0; i < view.size(); ++i)
        view[i] = view_transform(mesh.positions[i], c, s);

    // Measured over triangle corners only, so vertices no triangle uses do not affect the framing,
    // although they did count in the box above.
    Extent2 projected;
    for (const auto& t : mesh.triangles)
        for (const auto corner : t)
            projected.add(view[corner]);
    const float extent = projected.extent();
    if (!std::isfinite(extent) || !(extent > kEpsilon))
        return fail("3D-Modell besitzt keine sichtbare projizierte Ausdehnung.");

    const std::uint32_t side = effective_side(requested);
    RgbImage image = draw_background(side);
    // Minus infinity lets the first triangle covering a pixel win it.
    std::vector<float> depth(std::size_t{side} * side, -std::numeric_limits<float>::infinity());
    const float fside = static_cast<float>(side);
    // The longer projected side fills 76 percent of the image. With side 500 and extent 1.9 the
    // scale is 200 and the model spans 380 pixels, centred on column 250 and row 260.
    const float scale = fside * 0.76f / extent;
    const float cx = (projected.min_x + projected.max_x) / 2, cy = (projected.min_y + projected.max_y) / 2;
    auto screen_x = [&](float x) { return 0.5f * fside + (x - cx) * scale; };
    // Subtracted because rows count downwards while the view's y points up.
    auto screen_y = [&](float y) { return 0.52f * fside - (y - cy) * scale; };

    const std::size_t count = mesh.triangles.size();
    // Rounded up, so at most kMaxDrawnTriangles are drawn, spread over the list: 5,000,000
    // triangles give step 3 and 1,666,667 drawn, and 2,000,001 already give step 2.
    const std::size_t step = std::max<std::size_t>((count + kMaxDrawnTriangles - 1) / kMaxDrawnTriangles, 1);
    bool drawn = false;
    for (std::size_t i = 0; i < count; i += step) {
        const auto& t = mesh.triangles[i];
        const Vec3 &v0 = view[t[0]], &v1 = view[t[1]], &v2 = view[t[2]];
        const float x0 = screen_x(v0[0]), y0 = screen_y(v0[1]);
        const float x1 = screen_x(v1[0]), y1 = screen_y(v1[1]);
        const float x2 = screen_x(v2[0]), y2 = screen_y(v2[1]);
        // Twice the signed area in pixels. The sign depends on the winding and cancels in the
        // weights below, so triangles facing either way are drawn. Slivers are skipped, which also
        // keeps the division away from zero.
        const float area = (y1 - y0) * (x2 - x0) - (x1 - x0) * (y2 - y0);
        if (!std::isfinite(area) || std::fabs(area) < 0.01f) continue;

        const auto col_lo = std::max<std::int64_t>(
            scene3d::saturating_cast<std::int64_t>(std::floor(std::min({x0, x1, x2}))), 0);
        const auto col_hi = std::min<std::int64_t>(
            scene3d::saturating_cast<std::int64_t>(std::ceil(std::max({x0, x1, x2}))), side - 1);
        const auto row_lo = std::max<std::int64_t>(
            scene3d::saturating_cast<std::int64_t>(std::floor(std::min({y0, y1, y2}))), 0);
        const auto row_hi = std::min<std::int64_t>(
            scene3d::saturating_cast<std::int64_t>(std::ceil(std::max({y0, y1, y2}))), side - 1);
        if (col_lo > col_hi || row_lo > row_hi) continue;

        // The normal comes from the view coordinates, not the flattened screen ones, and gives the
        // whole triangle one colour.
        const Vec3 e1{v1[0] - v0[0], v1[1] - v0[1], v1[2] - v0[2]},
            e2{v2[0] - v0[0], v2[1] - v0[1], v2[2] - v0[2]};
        const Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                     e1[0] * e2[1] - e1[1] * e2[0]};
        // The lower bound avoids 0 / 0 for a degenerate triangle. Taking the absolute value lights
        // both sides alike, and the shade runs from 0.3 edge-on to the light up to 1 facing it.
        const float length = std::max(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), kEpsilon);
        const float shade =
            std::fabs(n[0] * kLight[0] + n[1] * kLight[1] + n[2] * kLight[2]) / length * 0.7f + 0.3f;
        const std::uint8_t rgb[3] = {colour_byte(54 * shade), colour_byte(192 * shade),
                                     colour_byte(183 * shade)};

        for (std::int64_t row = row_lo; row <= row_hi; ++row) {
            const float py = static_cast<float>(row) + 0.5f;
            for (std::int64_t col = col_lo; col <= col_hi; ++col) {
                const float px = static_cast<float>(col) + 0.5f;
                // Barycentric weights at the pixel's centre. For screen corners (0,0), (4,0),
                // (0,4) the area is -16, and pixel (1,1), centre (1.5,1.5), gets 0.25, 0.375 and
                // 0.375. A zero weight counts as inside, so triangles sharing an edge leave no gap
                // along it.
                const float w0 = ((px - x1) * (y2 - y1) - (py - y1) * (x2 - x1)) / area;
                const float w1 = ((px - x2) * (y0 - y2) - (py - y2) * (x0 - x2)) / area;
                const float w2 = ((px - x0) * (y1 - y0) - (py - y0) * (x1 - x0)) / area;
                if (w0 < 0 || w1 < 0 || w2 < 0) continue;
                const float z = v0[2] * w0 + v1[2] * w1 + v2[2] * w2;
                const std::size_t at = static_cast<std::size_t>(row) * side + static_cast<std::size_t>(col);
                // At equal depth the earlier triangle stays; written this way round, a NaN depth
                // is refused as well.
                if (!(z > depth[at])) continue;
                depth[at] = z;
                std::copy(rgb, rgb + 3, image.pixels.data() + at * 3);
                drawn = true;
            }
        }
    }
    if (!drawn) return fail("3D-Modell erzeugte keine sichtbare Vorschaugeometrie.");
    return image;
}

Result<RgbImage> render_indexed_triangle_mesh(std::vector<Vec3>&& positions_in,
                                              std::vector<viewer_scene::Triangle>&& triangles_in,
                                              std::uint32_t side) {
    // Moved out at once, so the caller's lists are given up even when a check below fails.
    std::vector<Vec3> positions = std::move(positions_in);
    const std::vector<viewer_scene::Triangle> triangles = std::move(triangles_in);
    if (positions.size() > kMaxPreviewVertices)
        return fail("3D-Vorschau überschreitet das sichere Vertexlimit.");
    if (triangles.size() > kMaxPreviewPrimitives)
        return fail("3D-Vorschau überschreitet das sichere Dreieckslimit.");
    if (positions.size() < 3 || triangles.empty())
        return fail("3D-Datei enthält keine darstellbare Dreiecksgeometrie.");
    // This is what lets render_mesh index without checks. It runs before the lock is taken, so
    // other previews do not wait for it.
    for (const auto& t : triangles)
        for (const auto corner : t)
            if (corner >= positions.size()) return fail("3D-Dreieck verweist auf einen ungültigen Vertex.");
    auto locked = MODEL_RENDER_LOCK().with([&](std::monostate&) {
        Mesh mesh;
        mesh.positions = std::move(positions);
        mesh.triangles.reserve(triangles.size());
        for (const auto& t : triangles)
            mesh.triangles.push_back({static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]),
                                      static_cast<std::uint32_t>(t[2])});
        // Set by hand because the triangles are added directly, without push_triangle.
        mesh.triangle_count = mesh.triangles.size();
        return render_mesh(mesh, side);
    });
    if (!locked) return fail(locked.error());
    return std::move(*locked);
}

Result<RgbImage> render_indexed_line_mesh(std::vector<Vec3>&& positions_in,
                                          std::vector<viewer_scene::Segment>&& segments_in,
                                          std::uint32_t requested) {
    const std::vector<Vec3> positions = std::move(positions_in);
    const std::vector<viewer_scene::Segment> segments = std::move(segments_in);
    if (positions.size() > kMaxPreviewVertices)
        return fail("CAD-Vorschau überschreitet das sichere Vertexlimit.");
    if (segments.size() > kMaxPreviewPrimitives)
        return fail("CAD-Vorschau überschreitet das sichere Linienlimit.");
    if (positions.size() < 2 || segments.empty())
        return fail("CAD-Datei enthält keine darstellbare Liniengeometrie.");
    // Stricter than the triangle path: one NaN or infinite point fails the call, even if no
    // segment uses it.
    for (const auto& p : positions)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            return fail("CAD-Linie verweist auf ungültige Geometrie.");
    for (const auto& s : segments)
        if (s[0] >= positions.size() || s[1] >= positions.size())
            return fail("CAD-Linie verweist auf ungültige Geometrie.");
    auto locked = MODEL_RENDER_LOCK().with([&](std::monostate&) -> Result<RgbImage> {
        const Box box = box_of(positions);
        const float m = max3(box.d(0), box.d(1), box.d(2));
        if (!std::isfinite(m) || !(m > kEpsilon))
            return fail("CAD-Geometrie besitzt keine sichtbare Ausdehnung.");
        const Vec3 c = box.centre();
        // A drawing whose height is at most a thousandth of its larger ground side is shown
        // straight from above, unturned. At 200 by 100 the bound is 0.2, so a height of 0.1 counts
        // as flat and 5 gets the tilted view.
        const bool plan = box.d(2) <= 0.001f * std::max(box.d(0), box.d(1));
        auto project = [&](const Vec3& v) -> Vec3 {
            // Divides by the whole side where the tilted view uses half; the scale below is taken
            // from the projected extent, so the size in the image does not depend on it.
            if (plan) return {(v[0] - c[0]) / m, (v[1] - c[1]) / m, 0};
            return view_transform(v, c, 0.5f * m);
        };
        std::vector<Vec3> view(positions.size());
        for (std::size_t i = 0; i < view.size(); ++i)
            view[i] = project(positions[i]);
        Extent2 projected;
        for (const auto& s : segments)
            projected.add(view[s[0]]), projected.add(view[s[1]]);
        const float extent = projected.extent();
        if (!std::isfinite(extent) || !(extent > kEpsilon))
            return fail("CAD-Geometrie besitzt keine sichtbare Projektion.");
        const std::uint32_t side = effective_side(requested);
        RgbImage image = draw_background(side);
        const float fside = static_cast<float>(side), scale = fside * 0.82f / extent;
        const float cx = (projected.min_x + projected.max_x) / 2,
                    cy = (projected.min_y + projected.max_y) / 2;
        // Thinned as in render_mesh: 500,001 segments give step 2 and 250,001 drawn.
        const std::size_t step =
            std::max<std::size_t>((segments.size() + kMaxDrawnSegments - 1) / kMaxDrawnSegments, 1);
        for (std::size_t i = 0; i < segments.size(); i += step) {
            const Vec3 &a = view[segments[i][0]], &b = view[segments[i][1]];
            const float ax = 0.5f * fside + (a[0] - cx) * scale, ay = 0.5f * fside - (a[1] - cy) * scale;
            const float bx = 0.5f * fside + (b[0] - cx) * scale, by = 0.5f * fside - (b[1] - cy) * scale;
            // The dark wide stroke must come first, or it would cover the bright one-pixel core.
            // Where segments cross, the later one in the list lies on top.
            paint_line(image, 2, 0x5E531D, ax, ay, bx, by);
            paint_line(image, 0, 0xCFDC49, ax, ay, bx, by);
        }
        return image;
    });
    if (!locked) return fail("Die CAD-Vorschausperre ist beschädigt.");
    return std::move(*locked);
}

} // namespace kestrova::model_preview
