/*
 * Turns small in-memory meshes and line drawings into square RGB images and checks either the
 * pixels or the exact German error text. The cases build vertex and index lists, pass them to the
 * triangle or line entry point, then read single pixels back through pixel() or compare whole
 * images with a bare draw_background() of the same side. Helpers build fresh data on each call and
 * the tests share no state, so they can run in any order. The refusal tables fix the wording of a
 * message, not just the fact that the input was refused.
 */
#include "scene3d/model_preview.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kestrova::model_preview {
namespace {

using viewer_scene::Segment;
using viewer_scene::Triangle;

// Corners on all three axes give the solid extent in each direction; valid indices run from 0 to
// 3.
std::vector<Vec3> tetra() {
    return {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
}
// Swapping the last two indices flips a face's winding but keeps its vertices: {0, 1, 2} becomes
// {0, 2, 1}.
std::vector<Triangle> tetra_faces(bool reversed) {
    std::vector<Triangle> f{{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
    if (reversed)
        for (auto& t : f)
            std::swap(t[1], t[2]);
    return f;
}

// Rows lie one after another without padding, three bytes a pixel: (2, 1) in an image 128 wide
// starts at byte (128 + 2) * 3 = 390. The range is not checked, so x and y must lie inside the
// image.
std::array<std::uint8_t, 3> pixel(const RgbImage& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * image.width + x) * 3;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]};
}

TEST(ModelPreview, SidesAreClampedAndTheBackgroundRunsFromTopToBottom) {
    // Requests below 128 or above 768 are pulled to the nearer bound, even 0; those from 128 to
    // 768 come back unchanged.
    const std::pair<std::uint32_t, std::uint32_t> sides[] = {{0, 128},   {100, 128}, {128, 128},
                                                             {500, 500}, {768, 768}, {4000, 768}};
    for (const auto& [requested, expected] : sides) {
        auto image = render_indexed_triangle_mesh(tetra(), tetra_faces(false), requested);
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, expected);
        EXPECT_EQ(image->height, expected);
        EXPECT_EQ(image->pixels.size(), std::size_t{expected} * expected * 3);
    }
    const RgbImage bg = draw_background(300);
    EXPECT_EQ(pixel(bg, 0, 0), (std::array<std::uint8_t, 3>{18, 25, 42}));
    EXPECT_EQ(pixel(bg, 299, 299), (std::array<std::uint8_t, 3>{43, 58, 85}));
}

TEST(ModelPreview, BothWindingsGiveIdenticalImages) {
    auto a = render_indexed_triangle_mesh(tetra(), tetra_faces(false), 256);
    auto b = render_indexed_triangle_mesh(tetra(), tetra_faces(true), 256);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->pixels, b->pixels);
    // Two renders that drew nothing would also be equal, so one is held against the bare
    // background.
    EXPECT_NE(a->pixels, draw_background(256).pixels);
}

TEST(ModelPreview, InputChecksRunInOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // An infinite coordinate spoils the model size and refuses the whole mesh, while a NaN vertex
    // only costs the triangles that use it: {0, 1, 2} is still drawn. In the tiny-triangle case
    // the edge is 1e-4 in a model 100 wide, about 0.0002 pixels at side 200, and {0, 0, 3} has no
    // area because it repeats a vertex.
    const struct {
        std::vector<Vec3> positions;
        std::vector<Triangle> triangles;
        const char* message;
    } cases[] = {
        {{{0, 0, 0}, {1, 0, 0}}, {{0, 1, 1}}, "3D-Datei enthält keine darstellbare Dreiecksgeometrie."},
        {tetra(), {}, "3D-Datei enthält keine darstellbare Dreiecksgeometrie."},
        {tetra(), {{0, 1, 4}}, "3D-Dreieck verweist auf einen ungültigen Vertex."},
        {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
         {{0, 1, 2}},
         "3D-Modell besitzt ungültige räumliche Abmessungen."},
        {{{0, 0, 0}, {1, 0, 0}, {0, std::numeric_limits<float>::infinity(), 0}},
         {{0, 1, 2}},
         "3D-Modell besitzt ungültige räumliche Abmessungen."},
        // Far-apart unused vertices give the model size, the drawn triangles are too small to cover a pixel.
        {{{0, 0, 0}, {1e-4f, 0, 0}, {0, 1e-4f, 0}, {100, 100, 100}},
         {{0, 1, 2}, {0, 0, 3}},
         "3D-Modell erzeugte keine sichtbare Vorschaugeometrie."},
        {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {nan, 0, 0}}, {{0, 1, 2}, {0, 1, 3}}, nullptr}, // NaN is skipped
    };
    for (const auto& c : cases) {
        auto image = render_indexed_triangle_mesh(std::vector<Vec3>(c.positions),
                                                  std::vector<Triangle>(c.triangles), 200);
        // A null message marks input that must render.
        if (c.message == nullptr) {
            EXPECT_TRUE(image) << image.error();
            continue;
        }
        ASSERT_FALSE(image) << c.message;
        EXPECT_EQ(image.error(), c.message);
    }
}

TEST(ModelPreview, VertexAndTriangleLimitsAreInclusive) {
    std::vector<Vec3> many(kMaxPreviewVertices, Vec3{0, 0, 0});
    // Two vertices off the origin give the model its size and {0, 1, 2} an area, so the vertex
    // count alone decides the outcome.
    many[1] = {1, 0, 0};
    many[2] = {0, 1, 0};
    EXPECT_TRUE(render_indexed_triangle_mesh(std::vector<Vec3>(many), {{0, 1, 2}}, 128));
    many.push_back({0, 0, 0});
    auto refused = render_indexed_triangle_mesh(std::move(many), {{0, 1, 2}}, 128);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "3D-Vorschau überschreitet das sichere Vertexlimit.");
    // The indices are valid and the mesh is drawable, which leaves the count, one above the limit,
    // as the only ground for refusal.
    auto too_many = render_indexed_triangle_mesh(
        tetra(), std::vector<Triangle>(kMaxPreviewPrimitives + 1, {0, 1, 2}), 128);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), "3D-Vorschau überschreitet das sichere Dreieckslimit.");
}

TEST(ModelPreview, OverTwoMillionTrianglesOnlyEverySecondIsDrawn) {
    // 2,000,001 triangles: all degenerate but one. Drawn are 0, 2, 4, ...
    const std::vector<Vec3> p{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (const std::size_t visible : {std::size_t{1}, std::size_t{2}}) {
        std::vector<Triangle> t(2'000'001, Triangle{0, 0, 0});
        // At index 1 the only triangle with an area falls between the drawn indices 0 and 2, so
        // nothing visible remains; at index 2 it is drawn.
        t[visible] = {1, 2, 3};
        // Index 0 is drawn in both rounds. This triangle has no area but spans two points, so the
        // first round gets past the extent check and fails for lack of visible geometry.
        t[0] = {0, 1, 0}; // the projected extent needs more than one point
        auto image = render_indexed_triangle_mesh(std::vector<Vec3>(p), std::move(t), 128);
        if (visible == 1) {
            ASSERT_FALSE(image);
            EXPECT_EQ(image.error(), "3D-Modell erzeugte keine sichtbare Vorschaugeometrie.");
        } else {
            EXPECT_TRUE(image) << image.error();
        }
    }
}

TEST(ModelPreview, LineDrawingsAndTheirChecks) {
    auto line = render_indexed_line_mesh({{0, 0, 0}, {1, 1, 0}}, {{0, 1}}, 128);
    ASSERT_TRUE(line) << line.error();
    // The diagonal's bright core crosses the image centre.
    EXPECT_EQ(pixel(*line, 64, 64), (std::array<std::uint8_t, 3>{73, 220, 207}));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Lines are stricter than triangles: a NaN vertex refuses the drawing even though the segment
    // {0, 1} does not use it. In the last case the unused vertex (5, 5, 0) gives the model an
    // extent, but both ends of the segment fall on one point.
    const struct {
        std::vector<Vec3> positions;
        std::vector<Segment> segments;
        const char* message;
    } cases[] = {
        {{{0, 0, 0}}, {{0, 0}}, "CAD-Datei enthält keine darstellbare Liniengeometrie."},
        {{{0, 0, 0}, {1, 0, 0}}, {}, "CAD-Datei enthält keine darstellbare Liniengeometrie."},
        {{{0, 0, 0}, {1, 0, 0}, {nan, 0, 0}}, {{0, 1}}, "CAD-Linie verweist auf ungültige Geometrie."},
        {{{0, 0, 0}, {1, 0, 0}}, {{0, 2}}, "CAD-Linie verweist auf ungültige Geometrie."},
        {{{1, 1, 1}, {1, 1, 1}}, {{0, 1}}, "CAD-Geometrie besitzt keine sichtbare Ausdehnung."},
        {{{0, 0, 0}, {0, 0, 0}, {5, 5, 0}}, {{0, 1}}, "CAD-Geometrie besitzt keine sichtbare Projektion."},
    };
    for (const auto& c : cases) {
        auto image =
            render_indexed_line_mesh(std::vector<Vec3>(c.positions), std::vector<Segment>(c.segments), 128);
        ASSERT_FALSE(image) << c.message;
        EXPECT_EQ(image.error(), c.message);
    }
}

TEST(ModelPreview, PaintLineCoversBothEndsWithDiscs) {
    RgbImage image = draw_background(128);
    // The low byte of the colour is red, so 0x0000FF paints (255, 0, 0). With radius 2 the discs
    // around x = 10 and x = 11 reach from 8 to 13 on row 10; (8, 8) is about 2.83 from the nearer
    // centre and stays background.
    paint_line(image, 2, 0x0000FF, 10, 10, 11, 10);
    EXPECT_EQ(pixel(image, 8, 10), (std::array<std::uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(pixel(image, 13, 10), (std::array<std::uint8_t, 3>{255, 0, 0}));
    EXPECT_NE(pixel(image, 14, 10), (std::array<std::uint8_t, 3>{255, 0, 0}));
    EXPECT_NE(pixel(image, 8, 8), (std::array<std::uint8_t, 3>{255, 0, 0})); // outside the disc
    paint_line(image, 2, 0x00FF00, -100, -100, -90, -90);                    // outside: nothing, no crash
}

} // namespace
} // namespace kestrova::model_preview
