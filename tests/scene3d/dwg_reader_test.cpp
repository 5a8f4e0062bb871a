/*
 * Checks the DWG reader against files that the test writer produces from known drawings. A
 * DwgDrawing goes through write_dwg into bytes, which are read back and compared with the same
 * drawing built in memory, both entity by entity and as the finished lines. Other tests flip
 * single bits, cut files short or declare absurd sizes. The second argument of read separates
 * strict reading, where damage is an error, from tolerant reading, where damaged parts are left
 * out; lines_from_bytes reads tolerantly and puts its own prefix before the reader's message.
 */
#include "scene3d/dwg_bits.hpp"
#include "scene3d/dwg_reader.hpp"

#include "fixtures/dwg_builder.hpp"
#include "fixtures/temp_dir.hpp"
#include "scene3d/dwg_geometry.hpp"

#include <gtest/gtest.h>

#include <numbers>
#include <optional>

namespace kestrova::dwg_reader {
namespace {

using dwg_geometry::Entity;
using dwg_geometry::EntityKind;
using dwg_geometry::Point;
using test::DwgDrawing;

// The span points into the string and owns nothing, so the string has to live as long as the span
// is read. A temporary is fine within a single call expression.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using test::dwg_line;

Entity with_vertices(EntityKind kind, std::vector<Point> points) {
    Entity e;
    e.kind = kind;
    for (const auto& p : points)
        e.vertices.push_back({.location = p});
    return e;
}

// One entity of every kind the walk draws, spread over the model space and two blocks.
DwgDrawing every_kind() {
    DwgDrawing d;
    d.layers = {{"Wände"}, {"Frozen", true, false}, {"Off", false, true}};
    Entity circle;
    circle.kind = EntityKind::Circle;
    circle.points[0] = {5, 5, 0};
    circle.radius = 2.5;
    circle.normal = {0, 0.6, 0.8};
    circle.layer = "Wände";
    Entity arc = circle;
    arc.kind = EntityKind::Arc;
    arc.normal = {0, 0, 1};
    arc.start = 0.25;
    arc.end = 2;
    Entity ellipse;
    ellipse.kind = EntityKind::Ellipse;
    ellipse.points[0] = {-3, 1, 2};
    ellipse.major_axis = {4, 1, 0};
    ellipse.ratio = 0.3;
    ellipse.start = 0.5;
    ellipse.end = 4;
    Entity lw = with_vertices(EntityKind::LwPolyline, {{0, 0, 0}, {10, 0, 0}, {10.000001, 7, 0}});
    lw.vertices[0].bulge = 0.5;
    lw.closed = true;
    lw.elevation = 3;
    Entity poly2d = with_vertices(EntityKind::Polyline2d, {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}});
    poly2d.vertices[1].bulge = -0.4;
    // Flag 16 marks a control frame vertex, which is read back like the others but left out when
    // the polyline is drawn.
    poly2d.vertices[2].flags = 16;
    poly2d.flags = 1;
    poly2d.elevation = -1;
    Entity poly3d = with_vertices(EntityKind::Polyline3d, {{0, 0, 0}, {1, 2, 3}, {4, 5, 6}});
    poly3d.flags = 1;
    Entity pface = with_vertices(EntityKind::PolyfaceMesh, {{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 1}});
    pface.faces = {{1, -2, 3, 4}, {1, 3, 0, 0}};
    Entity mesh = with_vertices(EntityKind::PolygonMesh, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}});
    mesh.m_count = 2;
    mesh.n_count = 2;
    mesh.flags = 32;
    Entity spline;
    spline.kind = EntityKind::Spline;
    spline.degree = 2;
    spline.control_points = {{0, 0, 0}, {1, 3, 0}, {4, 3, 0}, {5, 0, 0}};
    // Four control points of degree 2 need 4 + 2 + 1 = 7 knots; another count would make the
    // spline malformed and the walk would not use the curve.
    spline.knots = {0, 0, 0, 0.5, 1, 1, 1};
    spline.weights = {1, 2, 0.5, 1};
    Entity fit;
    fit.kind = EntityKind::Spline;
    fit.degree = 3;
    fit.fit_points = {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}};
    Entity solid;
    solid.kind = EntityKind::Solid;
    solid.elevation = 2;
    solid.points = {Point{0, 0, 2}, {3, 0, 2}, {0, 3, 2}, {3, 3, 2}};
    Entity face;
    face.kind = EntityKind::Face3d;
    face.points = {Point{0, 0, 1}, {1, 0, 1}, {1, 1, 1.5}, {0, 1, 1}};
    face.flags = 2;
    Entity leader = with_vertices(EntityKind::Leader, {{0, 0, 0}, {2, 2, 0}, {4, 2, 0}});
    Entity door;
    door.kind = EntityKind::Insert;
    door.block = "Door";
    door.points[0] = {20, 0, 0};
    door.scale = {2, 3, 1};
    door.rotation = 0.7;
    door.layer = "Wände";
    Entity grid = door;
    grid.block = "DOOR"; // names compare upper-cased
    grid.scale = {0.5, 0.5, 0.5};
    grid.columns = 3;
    grid.rows = 2;
    grid.column_spacing = 4;
    grid.row_spacing = 6;
    Entity dimension;
    dimension.kind = EntityKind::Dimension;
    dimension.block = "*D1";
    Entity text;
    text.kind = EntityKind::Other;
    Entity invisible = dwg_line({0, 0, 0}, {9, 9, 9});
    invisible.invisible = true;

    // The first line is 0.125 long at coordinates beyond 1e7, which is lost if a coordinate passes
    // through a float before centring. The two texts stand between drawn entities, so the reader
    // has to step over kinds it does not keep.
    d.model = {dwg_line({1e7, 2e7, 0}, {1e7 + 0.125, 2e7, 0}),
               text,
               circle,
               arc,
               ellipse,
               lw,
               poly2d,
               poly3d,
               pface,
               mesh,
               spline,
               fit,
               solid,
               face,
               leader,
               door,
               grid,
               dimension,
               invisible,
               dwg_line({0, 0, 0}, {1, 0, 0}, "Frozen"),
               dwg_line({0, 0, 0}, {1, 0, 0}, "Off"),
               text,
               dwg_line({-1, -2, -3}, {3, 2, 1})};
    // The base point of "Door" is not the origin, so it must survive the file for the inserts to
    // land correctly. "Linked" is an external reference: its record is read, but no insert in the
    // model uses it.
    d.blocks = {
        {"Door", {1, 0, 0}, {dwg_line({1, 0, 0}, {1, 2, 0}), dwg_line({0, 0, 0}, {2, 0, 0}, "Frozen")}},
        {"*D1", {}, {dwg_line({0, 0, 0}, {0, 5, 0}), text}},
        {"Linked", {}, {dwg_line({0, 0, 0}, {1, 1, 1})}, true, "other.dwg"}};
    return d;
}

// The same drawing without the file: what the walk should see after reading.
dwg_geometry::MemoryDocument in_memory(const DwgDrawing& d) {
    dwg_geometry::MemoryDocument doc;
    // The reader drops entities of kind Other, so they are removed here too; otherwise the two
    // sides would hold different lists.
    const auto drawn = [](const std::vector<Entity>& entities) {
        std::vector<Entity> out;
        for (const auto& e : entities)
            if (e.kind != EntityKind::Other) out.push_back(e);
        return out;
    };
    doc.block("*Model_Space") = drawn(d.model);
    doc.set_block_record("*Model_Space", {.base_point = Point{}});
    for (const auto& b : d.blocks) {
        doc.block(b.name) = drawn(b.entities);
        doc.set_block_record(b.name,
                             {.not_expanded = b.xref, .xref_path = b.xref_path, .base_point = b.base});
    }
    doc.set_layer("0", {});
    for (const auto& l : d.layers)
        doc.set_layer(l.name, {.frozen = l.frozen, .off = l.off});
    return doc;
}

constexpr const char* kVersions[] = {"AC1015", "AC1018", "AC1024", "AC1027", "AC1032"};

TEST(DwgReader, ReadsWhatTheWriterWrote) {
    for (const auto& version : kVersions) {
        SCOPED_TRACE(version);
        const DwgDrawing drawing = every_kind();
        const auto file = test::write_dwg(drawing, version);
        ASSERT_EQ(file.bytes.substr(0, 6), version);
        auto read_back = read(bytes_of(file.bytes), false);
        ASSERT_TRUE(read_back) << read_back.error();

        const auto model = read_back->entities("*MODEL_SPACE");
        // The lookup is upper-cased while the file spells the name "*Model_Space", so this also
        // covers name matching. ASSERT is needed because model[i++] below relies on the sizes
        // agreeing.
        ASSERT_EQ(model.size(), drawing.model.size() - 2); // the texts are not kept
        std::size_t i = 0;
        for (const auto& expected : drawing.model) {
            if (expected.kind == EntityKind::Other) continue;
            const Entity& got = model[i++];
            SCOPED_TRACE(i);
            EXPECT_EQ(got.kind, expected.kind);
            EXPECT_EQ(got.layer, expected.layer);
            EXPECT_EQ(got.invisible, expected.invisible);
            // The second insert names "DOOR" although the block is called "Door", so the spelling
            // may differ after reading and only the normalised names can be compared.
            EXPECT_EQ(dwg_geometry::normalise_name(got.block), dwg_geometry::normalise_name(expected.block));
            EXPECT_EQ(got.vertices.size(), expected.vertices.size());
            // The size check above does not stop the test, so the loop runs to the shorter list to
            // stay inside both.
            for (std::size_t v = 0; v < std::min(got.vertices.size(), expected.vertices.size()); ++v) {
                // Doubles are compared exactly, without a tolerance: the format has to bring back
                // the same bits, and the comparison of whole drawings below depends on it.
                EXPECT_EQ(got.vertices[v].location[0], expected.vertices[v].location[0]);
                EXPECT_EQ(got.vertices[v].bulge, expected.vertices[v].bulge);
                EXPECT_EQ(got.vertices[v].flags, expected.vertices[v].flags);
            }
            EXPECT_EQ(got.faces, expected.faces);
            EXPECT_EQ(got.knots, expected.knots);
            EXPECT_EQ(got.weights, expected.weights);
            EXPECT_EQ(got.fit_points, expected.fit_points);
            EXPECT_EQ(got.scale, expected.scale);
        }
        EXPECT_EQ(read_back->entities("door").size(), 2u);
        ASSERT_NE(read_back->layer("frozen"), nullptr);
        EXPECT_TRUE(read_back->layer("Frozen")->frozen);
        EXPECT_TRUE(read_back->layer("Off")->off);
        ASSERT_NE(read_back->block_record("Linked"), nullptr);
        EXPECT_TRUE(read_back->block_record("Linked")->not_expanded);
        EXPECT_EQ(read_back->block_record("Linked")->xref_path, "other.dwg");

        // The walk of the file equals the walk of the drawing it was written from, to the last bit.
        auto from_file = dwg_geometry::lines_from_document(*read_back);
        auto expected = dwg_geometry::lines_from_document(in_memory(drawing));
        ASSERT_TRUE(from_file) << from_file.error();
        ASSERT_TRUE(expected) << expected.error();
        EXPECT_EQ(from_file->positions, expected->positions);
        EXPECT_EQ(from_file->segments, expected->segments);
        // Two equally thin drawings would also compare equal, so a lower bound shows that most
        // shapes really produced lines.
        EXPECT_GT(from_file->segments.size(), 150u);
    }
}

TEST(DwgReader, LargeDrawingsSpanManyPages) {
    DwgDrawing d;
    for (int i = 0; i < 4000; ++i)
        d.model.push_back(dwg_line({double(i), 0, 0}, {double(i), double(1 + i % 7), 0}));
    const auto file = test::write_dwg(d, "AC1018");
    EXPECT_GT(file.page_offsets.size(), 4u);
    auto lines = dwg_geometry::lines_from_bytes(bytes_of(file.bytes));
    ASSERT_TRUE(lines) << lines.error();
    // lines_from_bytes is tolerant, so a page that failed to read would show up only as a lower
    // count. The exact 4000 proves that no page was lost.
    EXPECT_EQ(lines->segments.size(), 4000u);
    auto expected = dwg_geometry::lines_from_document(in_memory(d));
    ASSERT_TRUE(expected);
    EXPECT_EQ(lines->positions, expected->positions);
}

TEST(DwgReader, DecompressesTheFormatsLz77) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> in;
        std::size_t limit;
        std::optional<std::string> out;
    };
    // The codes can be traced by hand. 0x01 announces 1 + 3 = 4 literals, and 0x23 a match of 0x23
    // - 0x1E = 5 bytes. The match that fails has the offset byte 0x20, which gives 0x20 / 4 + 1 =
    // 9 bytes back with 4 written. 0x3F asks for 33 more bytes after 4, over the limit of 20, and
    // 0x0F asks for 18 literals that the input does not hold.
    const Case cases[] = {
        {"literals only", {0x01, 'a', 'b', 'c', 'd', 0x11}, 100, "abcd"},
        // A match of 5 at distance 1 repeats the last byte; two literals ride in the offset's low bits.
        {"overlapping match",
         {0x01, 'a', 'b', 'c', 'd', 0x23, 0x02, 0x00, 'x', 'y', 0x11},
         100,
         "abcddddddxy"},
        // Short form: length 3, distance 4, then the end marker.
        {"short form", {0x02, 'a', 'b', 'c', 'd', 'e', 0x40 | 0x0C, 0x00, 0x11}, 100, "abcdebcd"},
        {"match before the start", {0x01, 'a', 'b', 'c', 'd', 0x23, 0x20, 0x00, 0x11}, 100, std::nullopt},
        {"output over the limit", {0x01, 'a', 'b', 'c', 'd', 0x3F, 0x00, 0x00, 0x11}, 20, std::nullopt},
        {"no end marker", {0x01, 'a', 'b', 'c', 'd'}, 100, std::nullopt},
        {"literals past the input", {0x0F, 'a', 0x11}, 100, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out;
        const bool ok = decompress(c.in, out, c.limit);
        ASSERT_EQ(ok, c.out.has_value()) << c.name;
        if (ok) {
            EXPECT_EQ(std::string(out.begin(), out.end()), *c.out) << c.name;
        } else {
            // A failed call must leave no partial output behind, so that a caller cannot take half
            // a page for data.
            EXPECT_TRUE(out.empty()) << c.name;
        }
    }
}

TEST(DwgReader, DamagedPagesEndInMessages) {
    DwgDrawing d;
    for (int i = 0; i < 3000; ++i)
        d.model.push_back(dwg_line({double(i), 0, 0}, {double(i), 1, 0}));
    const auto file = test::write_dwg(d, "AC1018");
    const auto last_page = file.page_offsets.back();

    // A page whose data no longer matches its checksum: strictly an error; tolerantly its objects are lost.
    std::string damaged = file.bytes;
    damaged[last_page + 40] ^= 0x20;
    auto strict = read(bytes_of(damaged), false);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), "Eine DWG-Datenseite ist beschädigt.");
    auto tolerant = dwg_geometry::lines_from_bytes(bytes_of(damaged));
    ASSERT_TRUE(tolerant) << tolerant.error();
    // Some lines have to survive and some have to be missing: a count of 3000 would mean that the
    // damage went unnoticed.
    EXPECT_GT(tolerant->segments.size(), 0u);
    EXPECT_LT(tolerant->segments.size(), 3000u);

    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    DwgDrawing huge = d;
    // The section declares 629,145,600 bytes against a bound of 536,870,912, so it has to be
    // refused by its declared size.
    huge.objects_section_size = 600ull << 20;
    std::string header = file.bytes;
    header[0x80] ^= 0x01;
    std::string page_map = file.bytes;
    page_map[file.page_map_offset + 4] ^= 0x40; // its declared size
    // These errors come from the tolerant path as well. A lost data page costs its objects, but
    // without the file header or the page map the sections cannot be found at all. The truncated
    // case cuts behind the start of the last data page, which removes a system page.
    const Case cases[] = {
        {"truncated page", file.bytes.substr(0, last_page + 100),
         "DWG-Datei kann nicht gelesen werden: Eine DWG-Systemseite fehlt."},
        {"section over the bound", test::write_dwg(huge, "AC1018").bytes,
         "DWG-Datei kann nicht gelesen werden: Ein DWG-Abschnitt überschreitet die sichere Größe von 512 "
         "MiB."},
        {"file header", header, "DWG-Datei kann nicht gelesen werden: Der DWG-Dateikopf ist beschädigt."},
        {"page map", page_map, "DWG-Datei kann nicht gelesen werden: Eine DWG-Systemseite ist beschädigt."},
    };
    for (const auto& c : cases) {
        auto lines = dwg_geometry::lines_from_bytes(bytes_of(c.bytes));
        ASSERT_FALSE(lines) << c.name;
        EXPECT_EQ(lines.error(), c.error) << c.name;
    }

    // Every truncation ends in a message, never a fault.
    for (const auto& cut : {file.bytes, test::write_dwg(every_kind(), "AC1032").bytes})
        for (std::size_t size = 0; size < cut.size(); size += 97) {
            auto partial = dwg_geometry::lines_from_bytes(bytes_of(cut.substr(0, size)));
            if (!partial) {
                EXPECT_TRUE(partial.error().starts_with("DWG")) << partial.error();
            }
        }
}

TEST(DwgReader, FilesOpenInTheViewer) {
    test::TempDir dir;
    const auto file = test::write_dwg(every_kind(), "AC1015");
    auto scene = dwg_geometry::load_dwg_viewer_scene(dir.write("plan.dwg", file.bytes));
    ASSERT_TRUE(scene) << scene.error();
    EXPECT_EQ(scene->format, "dwg");
    EXPECT_EQ(scene->primitiveMode, "lines");
    auto thumbnail = dwg_geometry::render_dwg_thumbnail(dir / "plan.dwg", 128);
    ASSERT_TRUE(thumbnail) << thumbnail.error();
    EXPECT_EQ(thumbnail->width, 128u);
}

TEST(DwgReader, VersionsNotReadAnswerTheirName) {
    for (const char* version : {"AC1012", "AC1014", "AC1021", "AC1099"}) {
        std::string bytes = version;
        bytes.resize(300, '\0');
        auto doc = read(bytes_of(bytes), true);
        ASSERT_FALSE(doc) << version;
        EXPECT_EQ(doc.error(),
                  std::string("DWG-Version ") + version + " wird vom integrierten Leser nicht unterstützt.");
    }
    // "ACAD" starts with the same two letters as a version but has no number after them, so it is
    // answered as no drawing at all. "AC1099" above has the right form and is named in the message
    // as unsupported.
    for (const std::string& bytes : {std::string(300, 'x'), std::string("ACAD") + std::string(296, ' ')}) {
        auto doc = read(bytes_of(bytes), true);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error(), "Die Datei ist keine DWG-Zeichnung.");
    }
}

// A failed read and a drawing without lines both count as 0, so this helper suits tests that
// expect a certain number of segments.
std::size_t segments_of(const std::string& bytes) {
    auto lines = dwg_geometry::lines_from_bytes(bytes_of(bytes));
    return lines ? lines->segments.size() : 0;
}

TEST(DwgReader, DamagedObjectsFailStrictlyAndAreSkippedTolerantly) {
    DwgDrawing d;
    d.model = {dwg_line({0, 0, 0}, {1, 0, 0}), dwg_line({0, 0, 0}, {0, 1, 0}),
               dwg_line({0, 0, 0}, {0, 0, 1})};
    // The chain breaks at the damaged object; the tolerant reader takes the rest by owner.
    const auto file = test::write_dwg(d, "AC1015");
    std::string damaged = file.bytes;
    // The flipped bit lies in the second of three lines. Following the chain from the first would
    // lose the third as well, so a count of 2 shows that the fallback by owner works.
    damaged[file.model_offsets[1] + 6] ^= 0x10;
    auto strict = read(bytes_of(damaged), false);
    ASSERT_FALSE(strict);
    EXPECT_TRUE(strict.error().starts_with("DWG-Objekt ")) << strict.error();
    auto tolerant = read(bytes_of(damaged), true);
    ASSERT_TRUE(tolerant) << tolerant.error();
    EXPECT_EQ(tolerant->entities("*Model_Space").size(), 2u);
    EXPECT_EQ(segments_of(damaged), 2u);

    // A damaged object map fails strictly; tolerantly its damaged section is left out.
    std::string bad_map = file.bytes;
    bad_map[file.object_map_offset + 3] ^= 0x01;
    auto strict_map = read(bytes_of(bad_map), false);
    ASSERT_FALSE(strict_map);
    EXPECT_EQ(strict_map.error(), "Die Objekttabelle der DWG-Datei ist beschädigt.");
    auto lines = dwg_geometry::lines_from_bytes(bytes_of(bad_map));
    // The object map tells where the objects are. With its damaged section left out no line can be
    // found, and the tolerant result is the message for an empty drawing rather than one about the
    // damage.
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error(), "DWG enthält keine unterstützte sichtbare Liniengeometrie.");

    // A damaged file header is passed over tolerantly.
    std::string bad_header = file.bytes;
    bad_header[0x13] ^= 0x01;
    EXPECT_FALSE(read(bytes_of(bad_header), false));
    EXPECT_EQ(segments_of(bad_header), 3u);
}

TEST(DwgReader, HostileFilesEndInMessages) {
    DwgDrawing d = every_kind();
    // The chain of model entities leads back into itself. Even strict reading has to end and keep
    // each entity once, hence the same count as for the intact drawing.
    d.loop_model_chain = true;
    const auto looped = test::write_dwg(d, "AC1015");
    auto doc = read(bytes_of(looped.bytes), false);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->entities("*Model_Space").size(), d.model.size() - 2);

    // An object map whose entries all point at itself finds no object.
    DwgDrawing self = every_kind();
    self.map_to_itself = true;
    const auto self_map = test::write_dwg(self, "AC1015");
    auto strict_self = read(bytes_of(self_map.bytes), false);
    ASSERT_FALSE(strict_self);
    EXPECT_TRUE(strict_self.error().starts_with("DWG-Objekt ")) << strict_self.error();
    auto tolerant_self = dwg_geometry::lines_from_bytes(bytes_of(self_map.bytes));
    ASSERT_FALSE(tolerant_self);
    EXPECT_EQ(tolerant_self.error(), "DWG enthält keine unterstützte sichtbare Liniengeometrie.");

    // A point count far beyond the object's data is refused before anything is allocated.
    DwgDrawing huge;
    huge.model = {with_vertices(EntityKind::LwPolyline, {{0, 0, 0}, {1, 0, 0}}),
                  dwg_line({0, 0, 0}, {1, 1, 0})};
    // 0x7FFFFFFF is 2,147,483,647 points for an object that holds two. Strictly the file fails;
    // tolerantly the polyline is dropped and the plain line beside it remains.
    huge.lw_point_count = 0x7FFFFFFF;
    const auto counted = test::write_dwg(huge, "AC1015");
    EXPECT_FALSE(read(bytes_of(counted.bytes), false));
    EXPECT_EQ(segments_of(counted.bytes), 1u);

    // Every truncation of a file, and the object map pointing anywhere, ends in a message or a partial
    // drawing, never a fault.
    const auto file = test::write_dwg(every_kind(), "AC1015");
    for (std::size_t size = 0; size < file.bytes.size(); size += 7) {
        const std::string cut = file.bytes.substr(0, size);
        auto lines = dwg_geometry::lines_from_bytes(bytes_of(cut));
        if (!lines) {
            EXPECT_FALSE(lines.error().empty());
        }
    }
    for (std::size_t at = file.object_map_offset; at < file.object_map_offset + file.object_map_size; ++at) {
        std::string bent = file.bytes;
        // Each byte of the map is bent in turn, which sends offsets and handles to arbitrary
        // places. The result is discarded because both outcomes are valid; the test passes if
        // every call returns.
        bent[at] = static_cast<char>(bent[at] ^ 0x5A);
        (void)dwg_geometry::lines_from_bytes(bytes_of(bent));
    }
}

} // namespace
} // namespace kestrova::dwg_reader
