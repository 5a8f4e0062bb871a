/*
 * Checks how drawing entities become line segments, which layers and blocks are drawn, and which
 * limits end a walk. Most tests build entities in memory, hand them to walk_model as the model
 * space of a MemoryDocument, and inspect the Builder that the Walker leaves: positions in doubles
 * plus index pairs. Errors travel as Result values whose German texts are compared, so rewording a
 * message breaks a test. lines_from_document adds centring on top of the walk, and the file
 * loaders add checks of name, size and version before it.
 */
#include "scene3d/dwg_geometry.hpp"

#include "fixtures/dwg_builder.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kestrova::dwg_geometry {
namespace {

constexpr double kPi = std::numbers::pi;

using test::dwg_line;

Entity insert(std::string block, Point at = {}, std::string layer = "0") {
    Entity e;
    e.kind = EntityKind::Insert;
    e.block = std::move(block);
    e.points[0] = at;
    e.layer = std::move(layer);
    return e;
}

Entity lw(std::vector<std::pair<Point, double>> vertices, bool closed) {
    Entity e;
    e.kind = EntityKind::LwPolyline;
    e.closed = closed;
    for (const auto& [p, bulge] : vertices)
        e.vertices.push_back({.location = p, .bulge = bulge});
    return e;
}

// Raw walk of the model space (uncentred, in doubles).
Result<Builder> walk(const Document& doc) {
    Walker walker(doc);
    // The walk starts at depth 0, on layer "0" and without a transform; the nesting tests count
    // levels from here. The walker's error is passed on unchanged so that tests can compare its
    // text.
    if (auto walked = walker.walk_block("*Model_Space", Transform::identity(), "0", 0); !walked)
        return fail(walked.error());
    return walker.builder();
}

// The document is taken by value, so filling in the model space changes a copy and a test can
// reuse one set of blocks for several walks.
Result<Builder> walk_model(std::vector<Entity> model, MemoryDocument doc = {}) {
    doc.block("*Model_Space") = std::move(model);
    return walk(doc);
}

void expect_near(const Point& a, const Point& b) {
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(a[i], b[i], 1e-9) << i;
}

// The extent of the walked points per axis.
Point extent(const Builder& b) {
    // The bounds start inside out so that the first point replaces both. Without points the result
    // is -2e300 per axis, so callers need a walk that produced geometry.
    Point low{1e300, 1e300, 1e300}, high{-1e300, -1e300, -1e300};
    for (const auto& p : b.positions)
        for (int a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], p[a]);
            high[a] = std::max(high[a], p[a]);
        }
    return {high[0] - low[0], high[1] - low[1], high[2] - low[2]};
}

TEST(DwgGeometry, CurvesAndShapesBecomeTheExpectedSegments) {
    struct Case {
        const char* name;
        Entity entity;
        // Points and segments are counted apart because shapes close differently. A circle joins
        // its last point back to index 0 and has 60 of both, while a closed lightweight triangle
        // repeats its first point and has 4 points for 3 segments.
        std::size_t positions;
        std::size_t segments;
    };
    Entity circle;
    circle.kind = EntityKind::Circle;
    circle.radius = 2;
    Entity zero_circle = circle;
    zero_circle.radius = 0;
    Entity infinite_circle = circle;
    // Non-finite values must produce no points and no error: the walk still has to succeed for
    // this circle and for the arc with a NaN angle.
    infinite_circle.radius = INFINITY;
    Entity arc = circle;
    arc.kind = EntityKind::Arc;
    // The end lies below the start, so a full turn is added to it: 5π/2 - 3π/2 = π, half a circle
    // in 30 segments.
    arc.start = 3 * kPi / 2;
    arc.end = kPi / 2;
    Entity nan_arc = arc;
    nan_arc.end = NAN;
    Entity ellipse;
    ellipse.kind = EntityKind::Ellipse;
    ellipse.major_axis = {3, 0, 0};
    ellipse.ratio = 0.5;
    ellipse.start = 0;
    ellipse.end = 2 * kPi;
    Entity half_ellipse = ellipse;
    half_ellipse.end = kPi;
    Entity solid;
    solid.kind = EntityKind::Solid;
    solid.points = {Point{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0}};
    Entity quad_face;
    quad_face.kind = EntityKind::Face3d;
    quad_face.points = {Point{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    quad_face.flags = 0b0101; // edges 1 and 3 hidden
    Entity tri_face = quad_face;
    tri_face.points[3] = tri_face.points[2];
    tri_face.flags = 0;
    Entity pface;
    pface.kind = EntityKind::PolyfaceMesh;
    for (const Point p : {Point{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}})
        pface.vertices.push_back({.location = p});
    // Indices are one-based, and a minus sign hides the edge that starts there. The first face
    // draws 1-2 and 3-1, the second has a single corner and draws nothing, and the third names
    // vertex 9 of 4 and keeps one edge: 2 + 0 + 1 = 3.
    pface.faces = {{1, -2, 3, 0}, {4, 0, 0, 0}, {1, 9, 2, 0}};
    Entity mesh;
    mesh.kind = EntityKind::PolygonMesh;
    // Three rows of four points give 3 x 3 segments along the rows and 4 x 2 along the columns, 17
    // in all. A point is stored once for its row and once for its column, hence 24 positions.
    // Closing both directions adds 3 + 4 segments.
    mesh.m_count = 3;
    mesh.n_count = 4;
    for (int i = 0; i < 12; ++i)
        mesh.vertices.push_back({.location = {double(i % 4), double(i / 4), 0}});
    Entity closed_mesh = mesh;
    closed_mesh.flags = 32 | 1;
    Entity bad_mesh = mesh;
    bad_mesh.n_count = 5;
    Entity spline;
    spline.kind = EntityKind::Spline;
    spline.degree = 3;
    spline.control_points = {Point{0, 0, 0}, {1, 2, 0}, {3, 2, 0}, {4, 0, 0}};
    // A cubic with 4 control points needs 4 + 3 + 1 = 8 knots. With one knot removed the curve is
    // malformed, and the walk joins the 3 fit points with 2 segments instead.
    spline.knots = {0, 0, 0, 0, 1, 1, 1, 1};
    Entity fit_spline = spline;
    fit_spline.knots.pop_back();
    fit_spline.fit_points = {Point{0, 0, 0}, {2, 1, 0}, {4, 0, 0}};
    Entity poly3d;
    poly3d.kind = EntityKind::Polyline3d;
    poly3d.flags = 1;
    for (const std::uint8_t f : {16, 32, 32, 0})
        poly3d.vertices.push_back({.location = {double(poly3d.vertices.size()), 0, 0}, .flags = f});

    const Case cases[] = {
        {"full circle", circle, 60, 60},
        {"radius 0", zero_circle, 0, 0},
        {"infinite radius", infinite_circle, 0, 0},
        {"arc raised by a turn sweeps half", arc, 31, 30},
        {"arc with a NaN angle", nan_arc, 0, 0},
        {"full ellipse is closed", ellipse, 60, 60},
        {"half ellipse is open", half_ellipse, 31, 30},
        {"bulge 1 is a half circle", lw({{{0, 0, 0}, 1}, {{2, 0, 0}, 0}}, false), 31, 30},
        {"two closed vertices are not closed back", lw({{{0, 0, 0}, 1}, {{2, 0, 0}, 1}}, true), 31, 30},
        {"closed triangle repeats its first point",
         lw({{{0, 0, 0}, 0}, {{1, 0, 0}, 0}, {{1, 1, 0}, 0}}, true), 4, 3},
        {"solid with a repeated corner", solid, 3, 3},
        {"face with hidden edges", quad_face, 4, 2},
        {"triangular face", tri_face, 6, 3},
        {"polyface edges", pface, 6, 3},
        {"polygon mesh rows and columns", mesh, 24, 17},
        {"closed polygon mesh", closed_mesh, 24, 24},
        {"polygon mesh with the wrong count", bad_mesh, 0, 0},
        {"cubic spline", spline, 33, 32},
        {"malformed spline uses its fit points", fit_spline, 3, 2},
        {"frame control vertices are left out", poly3d, 3, 3},
    };
    for (const auto& c : cases) {
        auto b = walk_model({c.entity});
        ASSERT_TRUE(b) << c.name << ": " << b.error();
        EXPECT_EQ(b->positions.size(), c.positions) << c.name;
        EXPECT_EQ(b->segments.size(), c.segments) << c.name;
    }
}

TEST(DwgGeometry, CurvesLieWhereTheirAnglesSay) {
    Entity arc;
    arc.kind = EntityKind::Arc;
    arc.radius = 1;
    arc.start = 3 * kPi / 2;
    arc.end = kPi / 2;
    auto b = walk_model({arc});
    ASSERT_TRUE(b);
    // From the bottom through the right-hand side to the top.
    expect_near(b->positions.front(), {0, -1, 0});
    // Thirty segments put the middle of the sweep at index 15, here angle 0.
    expect_near(b->positions[15], {1, 0, 0});
    expect_near(b->positions.back(), {0, 1, 0});

    // A positive bulge below 1 turns counter-clockwise from a to b: the centre lies to the left.
    auto bulged = walk_model({lw({{{0, 0, 0}, 1}, {{2, 0, 0}, 0}}, false)});
    ASSERT_TRUE(bulged);
    // The centre is (1, 0) and the radius 1. Going counter-clockwise from (0, 0) to (2, 0) passes
    // angle 3π/2, so the midpoint lies below the chord.
    expect_near(bulged->positions[15], {1, -1, 0});
    expect_near(bulged->positions.back(), {2, 0, 0});

    // A circle in the plane whose normal is x: the arbitrary-axis rule maps local x to world y.
    Entity circle;
    circle.kind = EntityKind::Circle;
    circle.radius = 1;
    circle.normal = {1, 0, 0};
    auto tilted = walk_model({circle});
    ASSERT_TRUE(tilted);
    expect_near(tilted->positions[0], {0, 1, 0});
    expect_near(extent(*tilted), {0, 2, 2});
}

TEST(DwgGeometry, InsertsPlaceTheirBlockAndKeepTheLimits) {
    MemoryDocument doc;
    doc.block("Door") = {dwg_line({1, 1, 0}, {2, 1, 0})};
    doc.set_block_record("door", {.base_point = Point{1, 1, 0}});
    Entity placed = insert("DOOR", {10, 0, 0});
    placed.rotation = kPi / 2;
    placed.scale = {2, 2, 2};
    auto b = walk_model({placed}, doc);
    ASSERT_TRUE(b) << b.error();
    ASSERT_EQ(b->positions.size(), 2u);
    // The base point is taken off first, so (1, 1) lands on the insertion point. The other end
    // becomes (1, 0), is scaled to (2, 0), turned to (0, 2) and moved to (10, 2). The three
    // spellings of the block name must match for this to work.
    expect_near(b->positions[0], {10, 0, 0});
    expect_near(b->positions[1], {10, 2, 0});

    // A scale that is zero, nearly zero or NaN on any one axis drops the insert without failing
    // the walk.
    for (const Point scale : {Point{0, 1, 1}, Point{1, 1e-13, 1}, Point{1, 1, NAN}}) {
        Entity flat = insert("Door");
        flat.scale = scale;
        auto none = walk_model({flat}, doc);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->segments.empty());
    }

    Entity grid = insert("Door");
    grid.columns = 100;
    grid.rows = 100;
    grid.column_spacing = 10;
    grid.row_spacing = 5;
    auto cells = walk_model({grid}, doc);
    ASSERT_TRUE(cells) << cells.error();
    EXPECT_EQ(cells->segments.size(), 10'000u);
    // The outermost cells are 99 steps apart: 99 x 10 plus the line's own length of 1 gives 991,
    // and 99 x 5 gives 495. The 100 x 100 cells are still accepted; 101 columns make 10,100 and
    // fail.
    expect_near(extent(*cells), {991, 495, 0});

    grid.columns = 101;
    auto too_many = walk_model({grid}, doc);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), "DWG-Blockreihe überschreitet das sichere Limit.");

    // Blocks missing from the table, external references and unknown names are not expanded.
    MemoryDocument refs = doc;
    refs.block("Xref") = {dwg_line({0, 0, 0}, {1, 0, 0})};
    refs.set_block_record("Xref", {.not_expanded = true});
    refs.block("Linked") = {dwg_line({0, 0, 0}, {1, 0, 0})};
    refs.set_block_record("Linked", {.xref_path = "other.dwg"});
    refs.block("Unlisted") = {dwg_line({0, 0, 0}, {1, 0, 0})};
    auto skipped =
        walk_model({insert("Xref"), insert("Linked"), insert("Unlisted"), insert("Nowhere")}, refs);
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->segments.empty());
}

TEST(DwgGeometry, SelfInsertingBlocksStop) {
    MemoryDocument doc;
    doc.block("Loop") = {dwg_line({0, 0, 0}, {1, 0, 0}), insert("Loop", {0, 1, 0})};
    doc.set_block_record("Loop", {});
    auto b = walk_model({insert("Loop")}, doc);
    ASSERT_TRUE(b) << b.error();
    // Nesting ends quietly after 16 levels, with one line drawn per level and no error.
    EXPECT_EQ(b->segments.size(), 16u);

    // Three copies per level would grow without bound; the reference count ends it.
    Entity triple = insert("Fan");
    // The depth limit alone would still allow 1 + 3 + 9 + ... + 3^15 lines, over 21 million, so
    // here the walk has to fail rather than stop quietly.
    triple.columns = 3;
    doc.block("Fan") = {dwg_line({0, 0, 0}, {1, 0, 0}), triple};
    doc.set_block_record("Fan", {});
    auto runaway = walk_model({insert("Fan")}, doc);
    ASSERT_FALSE(runaway);
    EXPECT_EQ(runaway.error(), "DWG überschreitet das sichere Blockreferenzlimit.");

    Entity dimension;
    dimension.kind = EntityKind::Dimension;
    dimension.block = "*D1";
    // No block record is set for "*D1", yet its lines are drawn. A dimension differs in this from
    // an insert, which skips a block that has no record.
    doc.block("*D1") = {dwg_line({0, 0, 0}, {1, 0, 0}), dimension};
    auto dims = walk_model({dimension}, doc);
    ASSERT_TRUE(dims);
    EXPECT_EQ(dims->segments.size(), 16u);
}

TEST(DwgGeometry, LayersHideWhatTheySay) {
    struct Case {
        const char* name;
        std::string insert_layer;
        std::string line_layer;
        // The state is given to layer "A" in each case. A line on "0" inside the block is judged
        // by the insert's layer, a line on another layer by its own.
        Layer state;
        std::size_t segments;
    };
    const Case cases[] = {
        {"layer 0 in a block follows the frozen insert", "A", "0", {.frozen = true}, 0},
        {"layer 0 in a block follows the insert that is off", "A", "0", {.off = true}, 0},
        {"layer 0 in a block on a visible layer", "A", "0", {}, 1},
        {"a block's own layer hides its line", "C", "A", {.frozen = true}, 0},
        {"a block's own layer wins over the insert's", "C", "B", {.frozen = true}, 1},
        {"names compare upper-cased", "a", "0", {.frozen = true}, 0},
    };
    for (const auto& c : cases) {
        MemoryDocument doc;
        doc.block("Part") = {dwg_line({0, 0, 0}, {1, 0, 0}, c.line_layer)};
        doc.set_block_record("Part", {});
        doc.set_layer("A", c.state);
        auto b = walk_model({insert("Part", {}, c.insert_layer)}, doc);
        ASSERT_TRUE(b) << c.name;
        EXPECT_EQ(b->segments.size(), c.segments) << c.name;
    }

    MemoryDocument doc;
    doc.set_layer("Hidden", {.off = true});
    Entity invisible = dwg_line({0, 0, 0}, {1, 0, 0});
    invisible.invisible = true;
    auto b = walk_model(
        {dwg_line({0, 0, 0}, {1, 0, 0}, "Hidden"), invisible, dwg_line({0, 0, 0}, {1, 0, 0}, "Unlisted")},
        doc);
    ASSERT_TRUE(b);
    // The line on "Unlisted" is the one that remains: a layer without a table entry counts as
    // visible.
    EXPECT_EQ(b->segments.size(), 1u);
}

TEST(DwgGeometry, FarCoordinatesAreCentredAndHugeOnesDropped) {
    MemoryDocument doc;
    Entity poly;
    poly.kind = EntityKind::Polyline3d;
    for (const Point p : {Point{1e7, 1e7, 0}, {2e15, 0, 0}, {1e7 + 1, 1e7 + 0.5, 0}})
        poly.vertices.push_back({.location = p});
    doc.block("*Model_Space") = {poly};
    auto lines = lines_from_document(doc);
    ASSERT_TRUE(lines) << lines.error();
    ASSERT_EQ(lines->positions.size(), 2u);
    // The centre of the two kept points is (1e7 + 0.5, 1e7 + 0.25). It has to be subtracted in
    // doubles, because floats near 1e7 are a whole unit apart and would lose the halves. The
    // vertex at 2e15 is dropped and its neighbours are joined directly.
    EXPECT_EQ(lines->positions[0], (viewer_scene::Vec3{-0.5f, -0.25f, 0}));
    EXPECT_EQ(lines->positions[1], (viewer_scene::Vec3{0.5f, 0.25f, 0}));
    EXPECT_EQ(lines->segments, (std::vector<viewer_scene::Segment>{{0, 1}}));

    MemoryDocument empty;
    empty.block("*Model_Space") = {lw({{{0, 0, 0}, 0}}, false)};
    auto none = lines_from_document(empty);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "DWG enthält keine unterstützte sichtbare Liniengeometrie.");
}

TEST(DwgGeometry, GeometryBeyondTheLimitFails) {
    MemoryDocument doc;
    Entity poly;
    poly.kind = EntityKind::Polyline3d;
    // 401 points make 400 segments, and 10,000 cells repeat them to 4,000,000. The grid itself
    // stays within the cell limit, so the geometry limit is what fails.
    for (int i = 0; i < 401; ++i)
        poly.vertices.push_back({.location = {double(i), 0, 0}});
    doc.block("Row") = {poly};
    doc.set_block_record("Row", {});
    Entity grid = insert("Row");
    grid.columns = 100;
    grid.rows = 100;
    auto b = walk_model({grid}, doc);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "DWG überschreitet das sichere Geometrielimit.");
}

TEST(DwgGeometry, FileChecksComeFirst) {
    test::TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    };
    std::string ac1021 = "AC1021";
    ac1021.resize(400, '\0');
    // The order of the checks shows in the errors: the extension is judged before the content,
    // then the size, then the version. Upper-case ".DWG" passes the first check, and 127 bytes is
    // too small for the second.
    const Case cases[] = {
        {"plan.dxf", std::string(400, 'x'), "Der DWG-Geometriepfad unterstützt nur DWG."},
        {"plan.dwgx", std::string(400, 'x'), "Der DWG-Geometriepfad unterstützt nur DWG."},
        {"small.dwg", std::string(127, 'x'), "DWG-Datei liegt außerhalb des Viewer-Limits von 256 MiB."},
        {"new.DWG", ac1021,
         "DWG-Datei kann nicht gelesen werden: DWG-Version AC1021 wird vom integrierten Leser nicht "
         "unterstützt."},
    };
    for (const auto& c : cases) {
        auto lines = load_dwg_lines(dir.write(c.name, c.bytes));
        ASSERT_FALSE(lines) << c.name;
        EXPECT_EQ(lines.error(), c.error) << c.name;
    }
    auto missing = load_dwg_viewer_scene(dir / "missing.dwg");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("DWG-Datei kann nicht geprüft werden: ")) << missing.error();
}

TEST(DwgGeometry, TransformsComposeInOrder) {
    const Transform move = Transform::translate({1, 2, 3});
    const Transform turn = Transform::rotate_z(kPi / 2);
    // then(): the argument applies first.
    expect_near(move.then(turn).apply({1, 0, 0}), {1, 3, 3});
    expect_near(turn.then(move).apply({1, 0, 0}), {-2, 2, 3});
    // The arbitrary-axis rule for a downward normal flips x.
    const Transform down = Transform::ocs({0, 0, -2});
    expect_near(down.apply({1, 0, 0}), {-1, 0, 0});
    expect_near(down.apply({0, 1, 0}), {0, 1, 0});
    // A zero normal has no direction to build axes from and must act as the identity.
    expect_near(Transform::ocs({0, 0, 0}).apply({1, 2, 3}), {1, 2, 3});
}

} // namespace
} // namespace kestrova::dwg_geometry
