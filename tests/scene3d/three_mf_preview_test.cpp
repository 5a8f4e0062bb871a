/*
 * Checks the way from a 3MF package to a mesh: finding and unpacking the model part of the ZIP,
 * parsing its XML, and assembling the triangles that the build items draw. Small XML and ZIP
 * builders make the input, and two helpers chain the steps, one from an archive and one from bare
 * XML, passing on the first error. Further tests damage input at random, go through the file-based
 * entry points and compare the builder's archives with outside tools. Expected messages are the
 * German texts, often compared only by their beginning.
 */
#include "scene3d/three_mf_preview.hpp"

#include "fixtures/files.hpp"
#include "fixtures/model_builders.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <random>

namespace kestrova::three_mf_preview {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

// A view without ownership: the string must outlive its use. A temporary passed straight into a
// call lasts until the end of that full expression, which is enough for the uses here.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Both arguments go in unescaped, so a test can insert broken markup and still have a proper frame
// around it.
std::string model(const std::string& resources, const std::string& build = "") {
    return "<?xml version=\"1.0\"?><model "
           "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">"
           "<resources>" +
           resources + "</resources><build>" + build + "</build></model>";
}

// An object of `triangles` triangles over a fan of triangles + 2 vertices.
std::string object(unsigned id, unsigned triangles, const std::string& prefix = "") {
    std::string out = "<" + prefix + "object id=\"" + std::to_string(id) + "\"><mesh><vertices>";
    // Vertex i lies at (i, i mod 2, 0.5), so neighbouring vertices do not fall on one line and the
    // triangles have area.
    for (unsigned i = 0; i < triangles + 2; ++i)
        out += "<" + prefix + "vertex x=\"" + std::to_string(i) + "\" y=\"" + std::to_string(i % 2) +
               "\" z=\"0.5\"/>";
    out += "</vertices><triangles>";
    // Triangle i joins vertex 0 with i + 1 and i + 2, so the highest index is triangles + 1, the
    // last vertex written above.
    for (unsigned i = 0; i < triangles; ++i)
        out += "<" + prefix + "triangle v1=\"0\" v2=\"" + std::to_string(i + 1) + "\" v3=\"" +
               std::to_string(i + 2) + "\"/>";
    return out + "</triangles></mesh></" + prefix + "object>";
}

// The triangle count serves as a fingerprint: parts with 1, 2 and 3 triangles show which one was
// read.
Result<std::size_t> triangles_in(const std::string& archive) {
    auto xml = extract_model_xml(bytes_of(archive));
    if (!xml) return fail(xml.error());
    auto parsed = parse_model_xml(*xml);
    if (!parsed) return fail(parsed.error());
    auto mesh = assemble_mesh(*parsed);
    if (!mesh) return fail(mesh.error());
    return mesh->triangles.size();
}

// Skips the ZIP layer, so faults in the XML reach the parser without a checksum or size check
// stopping them first.
Result<PreviewMesh> mesh_of(const std::string& xml) {
    auto parsed = parse_model_xml(bytes_of(xml));
    if (!parsed) return fail(parsed.error());
    return assemble_mesh(*parsed);
}

TEST(ThreeMfZip, TheModelPartIsChosenByName) {
    const std::string one = model(object(1, 1)), two = model(object(1, 2)), three = model(object(1, 3));
    // An exact 3D/3dmodel.model in any case wins over an earlier ".model"; otherwise the first ".model"
    // counts.
    EXPECT_EQ(triangles_in(test::zip_archive(
                  {{.name = "other.model", .content = one}, {.name = "3D/3DModel.MODEL", .content = two}})),
              2u);
    EXPECT_EQ(triangles_in(test::zip_archive({{.name = "a.txt", .content = "x"},
                                              {.name = "b/first.MODEL", .content = three},
                                              {.name = "c/second.model", .content = one}})),
              3u);
    // A comment of 65,535 bytes is the longest its 16-bit length field allows, so the end record
    // sits as far from the end of the file as it can. The part is stored uncompressed, which
    // covers the other supported method.
    EXPECT_EQ(triangles_in(test::zip_archive({{.name = "3D/3dmodel.model", .content = two, .deflate = false}},
                                             {.comment = std::string(65'535, 'c')})),
              2u);
    EXPECT_EQ(triangles_in(test::zip_archive({{.name = "model.xml", .content = one}})).error(),
              "3MF enthält keine Model-XML-Datei.");
}

TEST(ThreeMfZip, ContainerFaultsAreRefusedWithTheirMessages) {
    const std::string xml = model(object(1, 1));
    // Inflating past its recorded size and then cut short: the stream's own fault is reported.
    std::string cut_stream = test::raw_deflate(xml);
    // Dropping the last four bytes leaves a stream that starts well but has no proper end.
    cut_stream.resize(cut_stream.size() - 4);
    // Sets the exact part name and fills in a valid model unless the case brings its own content,
    // so each row needs to name only the field it falsifies.
    auto archive = [&](ZipEntry entry, test::ZipOptions options = {}) {
        entry.name = "3D/3dmodel.model";
        if (entry.content.empty()) entry.content = xml;
        return test::zip_archive({entry}, options);
    };
    // Stored without compression so that the tag can be found as plain text. XOR with 0x20 turns
    // the r of "resources" into R: the length stays the same and only the checksum can tell.
    std::string flipped = archive({.deflate = false});
    flipped[flipped.find("<resources>") + 1] ^= 0x20;
    // Byte 2 belongs to the signature of the first local header. The central directory stays
    // intact, so the entry is still found and the fault shows only when its data is located.
    std::string bad_local = archive({});
    bad_local[2] = 'X';
    // Sizes are falsified in both directions, since one byte too few and one too many must both
    // fail. 134,217,729 is 128 MiB plus one. In the last row the end record, 22 bytes plus a
    // 65,535-byte comment, would have to start within 65,557 bytes of the end, and the four extra
    // bytes push it to 65,561.
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {archive({}, {.disk = 1}), "Mehrteilige 3MF-ZIP-Archive werden nicht unterstützt."},
        {archive({}, {.entry_count = 0}), "3MF-Archiveinträge liegen außerhalb des sicheren Bereichs."},
        {archive({}, {.entry_count = 4'097}), "3MF-Archiveinträge liegen außerhalb des sicheren Bereichs."},
        {test::zip_archive({{.name = "x.model", .content = xml}}, {.entry_count = 2}),
         "3MF-Zentralverzeichnis ist beschädigt."},
        {archive({.flags = 1}), "Verschlüsselte 3MF-Inhalte werden nicht geöffnet."},
        // Refused before inflating: the stored bytes are not deflate data.
        {archive({.deflate = false, .method = 12}),
         "3MF-Model-XML verwendet eine nicht unterstützte ZIP-Kompression."},
        {archive({.uncompressed = 0}), "3MF-Model-XML liegt außerhalb des sicheren Größenbereichs."},
        {archive({.uncompressed = 134'217'729}),
         "3MF-Model-XML liegt außerhalb des sicheren Größenbereichs."},
        {archive({.uncompressed = static_cast<std::uint32_t>(xml.size() - 1)}),
         "3MF-Model-XML-Größe stimmt nicht mit dem ZIP-Eintrag überein."},
        {archive({.uncompressed = static_cast<std::uint32_t>(xml.size() + 1)}),
         "3MF-Model-XML-Größe stimmt nicht mit dem ZIP-Eintrag überein."},
        {archive({.deflate = false, .method = 8}), "3MF-Model-XML kann nicht dekomprimiert werden: "},
        {archive({.content = cut_stream, .deflate = false, .method = 8, .uncompressed = 10}),
         "3MF-Model-XML kann nicht dekomprimiert werden: Datenstrom endet unerwartet"},
        // A short stream recorded at the limit, whole or cut: the buffer is only what it can fill.
        {archive({.uncompressed = kMaxModelBytes}),
         "3MF-Model-XML-Größe stimmt nicht mit dem ZIP-Eintrag überein."},
        {archive({.content = cut_stream, .deflate = false, .method = 8, .uncompressed = kMaxModelBytes}),
         "3MF-Model-XML kann nicht dekomprimiert werden: Datenstrom endet unerwartet"},
        {flipped, "3MF-Model-XML besitzt eine ungültige Prüfsumme."},
        {bad_local, "3MF-ZIP-Lokaleintrag ist ungültig."},
        {std::string(100, 'x'), "3MF besitzt kein gültiges ZIP-Endverzeichnis."},
        {archive({}).substr(0, archive({}).size() - 4), "3MF-ZIP-Daten sind abgeschnitten."},
        {archive({}, {.comment = std::string(65'535, 'c')}) + "tail",
         "3MF besitzt kein gültiges ZIP-Endverzeichnis."},
    };
    for (const auto& c : cases) {
        auto xml_part = extract_model_xml(bytes_of(c.bytes));
        ASSERT_FALSE(xml_part) << c.message;
        // Compares only as much as the row gives, so a row may stop before the detail that the
        // decompressor adds.
        EXPECT_EQ(xml_part.error().substr(0, c.message.size()), c.message);
    }
}

TEST(ThreeMfZip, InflatingStopsAtTheCap) {
    // 130 MiB of blanks recorded as 128 MiB: decompression ends one byte past the limit.
    std::string blanks = model(object(1, 1));
    // The blanks follow the closing tag, so the text stays a complete model and compresses to very
    // little.
    blanks.resize(std::size_t{130} << 20, ' ');
    auto xml = extract_model_xml(bytes_of(test::zip_archive(
        {{.name = "3D/3dmodel.model", .content = blanks, .uncompressed = kMaxModelBytes}})));
    ASSERT_FALSE(xml);
    EXPECT_EQ(xml.error(), "3MF-Model-XML-Größe stimmt nicht mit dem ZIP-Eintrag überein.");

    // Blanks at the best level come within 3 % of deflate's greatest ratio: recorded rightly they still fit
    // the buffer taken for them.
    blanks.resize(std::size_t{8} << 20);
    const std::string stream = test::raw_deflate(blanks, 9);
    // Makes sure the sample really is extreme. Deflate reaches at most about 1032 to 1, so a ratio
    // above 1000 lies close to that bound; a less compressible sample would not test the buffer
    // estimate.
    ASSERT_GT(blanks.size(), stream.size() * 1000);
    // The entry receives a finished stream as its content, so the checksum and size of the
    // unpacked text have to be given by hand.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(blanks.data()), static_cast<uInt>(blanks.size())));
    auto whole = extract_model_xml(
        bytes_of(test::zip_archive({{.name = "3D/3dmodel.model",
                                     .content = stream,
                                     .deflate = false,
                                     .method = 8,
                                     .crc = crc,
                                     .uncompressed = static_cast<std::uint32_t>(blanks.size())}})));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->size(), blanks.size());
}

TEST(ThreeMfModel, ObjectsTrianglesAndBuildItems) {
    // A prefixed element name is read by its local name; no build items draw every object once; an empty
    // object element is not read at all.
    auto both = mesh_of(model("<object id=\"x\"/>" + object(1, 2, "m:") + object(7, 3)));
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->triangles.size(), 5u);
    EXPECT_EQ(both->positions.size(), 9u);

    // Items draw their object with its transform (rows of a 4x3 matrix); unknown ids are skipped.
    auto moved =
        mesh_of(model(object(1, 1), "<item objectid=\"1\" transform=\"2 0 0\t0 2 0\n0 0 2 10 20 30\"/>"
                                    "<item objectid=\"9\"/><item objectid=\"+1\"/>"));
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_EQ(moved->positions.size(), 6u);
    EXPECT_EQ(moved->positions[1], (Vec3{12, 22, 31}));
    EXPECT_EQ(moved->positions[4], (Vec3{1, 1, 0.5f}));
    EXPECT_EQ(moved->triangles[1], (viewer_scene::Triangle{3, 4, 5}));

    // Degenerate triangles are dropped, and an object left without triangles with them.
    auto dropped =
        mesh_of(model("<object id=\"1\"><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"0\" z=\"0\"/>"
                      "<vertex x=\"0\" y=\"1\" z=\"0\"/><triangle v1=\"0\" v2=\"0\" v3=\"1\"/></object>" +
                      object(2, 1)));
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_EQ(dropped->triangles.size(), 1u);
}

TEST(ThreeMfModel, MalformedModelsGiveTheirMessages) {
    const std::string v = "<vertex x=\"0\" y=\"0\" z=\"0\"/>";
    // Prefixed attributes do not count, unlike prefixed elements, so p:x leaves x missing.
    // 4294967296 is 2^32, one more than a 32-bit id can hold. Transforms need exactly twelve
    // numbers: 13, 11 and a word in place of one all fail. With 3e38 as both scale and shift, the
    // vertex at x = 1 would land at 6e38, beyond the float range. In the last row the item draws
    // an object made only of components, which are not followed, so object 2's mesh does not help.
    const struct {
        std::string xml;
        std::string message;
    } cases[] = {
        {model("<object id=\"1\"><vertex p:x=\"0\" y=\"0\" z=\"0\"/></object>"), "3MF-Vertex-X fehlt."},
        {model("<object id=\"1\"><vertex x=\"0\" y=\"nan\" z=\"0\"/></object>"),
         "3MF-Vertex-Y ist ungültig."},
        {model("<object id=\"1\"><vertex x=\"0\" y=\"0\" z=\" 1\"/></object>"), "3MF-Vertex-Z ist ungültig."},
        {model("<object id=\"-1\"></object>"), "3MF-Objekt-ID ist ungültig."},
        {model("<object id=\"4294967296\"></object>"), "3MF-Objekt-ID ist ungültig."},
        {model(v), "3MF-Vertex steht außerhalb eines Objekts."},
        {model("<triangle v1=\"0\" v2=\"1\" v3=\"2\"/>"), "3MF-Dreieck steht außerhalb eines Objekts."},
        {model("<object id=\"1\">" + v + v + v + "<triangle v1=\"0\" v2=\"1\" v3=\"3\"/></object>"),
         "3MF-Dreieck verweist auf einen ungültigen Vertex."},
        {model("<object id=\"1\"><object id=\"2\"></object></object>"),
         "3MF enthält zu viele oder verschachtelte Objekte."},
        {model(object(1, 1) + object(1, 2)), "3MF enthält doppelte Objekt-IDs."},
        {model(object(1, 1), "<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 0 0 0 0\"/>"),
         "3MF-Build-Transformation ist ungültig."},
        {model(object(1, 1), "<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 0 0\"/>"),
         "3MF-Build-Transformation ist ungültig."},
        {model(object(1, 1), "<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 0 0 zero\"/>"),
         "3MF-Build-Transformation ist ungültig."},
        {model(object(1, 1), "<item objectid=\"1\" transform=\"3e38 0 0 0 1 0 0 0 1 3e38 0 0\"/>"),
         "3MF-Transformation erzeugt ungültige Koordinaten."},
        {model(object(1, 1), "<item/>"), "3MF-Build-Objekt-ID fehlt."},
        {model("<object id=\"1\" id=\"2\"></object>"),
         "3MF-XML-Attribut ist ungültig: Attribut id ist doppelt"},
        {model(object(1, 1), "<item objectid=\"1\" transform=\"\xFF\"/>"),
         "3MF-XML-Attribut ist kein UTF-8."},
        {model("<object id=\"1\">"),
         "3MF-Model-XML ist ungültig: Endtag </resources> passt nicht zu <object>"},
        {"<object id=\"1\">", "3MF-Model-XML ist ungültig: Dateiende vor dem Endtag von <object>"},
        {"</object>", "3MF-Model-XML ist ungültig: Endtag </object> ohne Starttag"},
        {model("<object id=\"1\"><components><component objectid=\"2\"/></components></object>" +
                   object(2, 1),
               "<item objectid=\"1\"/>"),
         "3MF enthält keine direkt darstellbare Meshgeometrie."},
    };
    for (const auto& c : cases) {
        auto mesh = mesh_of(c.xml);
        ASSERT_FALSE(mesh) << c.xml;
        EXPECT_EQ(mesh.error().substr(0, c.message.size()), c.message) << c.xml;
    }
    // 257 open elements must give the limit message and not the one about a missing end tag, so
    // the depth has to be checked while reading.
    std::string deep;
    for (int i = 0; i < 257; ++i)
        deep += "<g>";
    EXPECT_EQ(mesh_of(deep).error(), "3MF-XML überschreitet die sicheren Strukturgrenzen.");
}

// Damaged packages and model parts end in a message or a mesh, never in a crash (run under the sanitizers).
TEST(ThreeMfModel, TruncatedAndBitFlippedPackagesNeverCrash) {
    // The fixed seed makes each run damage the same bytes, so a failure can be repeated.
    std::mt19937 random(29);
    // In the uncompressed copy a flip changes the XML bytes directly, while in the other package
    // it may hit whatever the builder's default produces.
    const std::string stored = test::zip_archive(
        {{.name = "3D/3dmodel.model", .content = test::grid_3mf_model(2), .deflate = false}});
    for (const auto& original : {test::three_mf_package(test::grid_3mf_model(2)), stored}) {
        for (int round = 0; round < 400; ++round) {
            std::string bytes = original;
            // Every third round also cuts the package, possibly down to nothing, which is why the
            // flips below check for an empty string.
            if (round % 3 == 0) bytes.resize(random() % bytes.size());
            // One to four flips, each changing a single bit of a randomly chosen byte.
            for (int flips = 0; flips < 1 + round % 4; ++flips)
                if (!bytes.empty()) bytes[random() % bytes.size()] ^= static_cast<char>(1u << (random() % 8));
            auto xml = extract_model_xml(bytes_of(bytes));
            // An error is a valid outcome, so the round just ends. Only a mesh that does come out
            // is checked, and its indices must stay within its positions.
            if (!xml) continue;
            auto mesh = mesh_of(std::string(xml->begin(), xml->end()));
            if (!mesh) continue;
            for (const auto& t : mesh->triangles)
                for (const auto i : t)
                    ASSERT_LT(i, mesh->positions.size());
        }
    }
    // The model XML alone, flipped where a ZIP's checksum would have caught it.
    const std::string xml = test::grid_3mf_model(2);
    // The text is not shortened here, so it cannot be empty when a random position is taken.
    for (int round = 0; round < 400; ++round) {
        std::string bytes = xml;
        for (int flips = 0; flips < 1 + round % 4; ++flips)
            bytes[random() % bytes.size()] ^= static_cast<char>(1u << (random() % 8));
        auto mesh = mesh_of(bytes);
        if (!mesh) continue;
        for (const auto& t : mesh->triangles)
            for (const auto i : t)
                ASSERT_LT(i, mesh->positions.size());
    }
}

class ThreeMfFile : public ::testing::Test {
protected:
    test::TempDir dir;
};

TEST_F(ThreeMfFile, EntryPointsReadThePackage) {
    // A grid of 3 has 2 * 3 * 3 = 18 triangles. The upper-case extension must be accepted.
    const fs::path part = dir.write("PART.3MF", test::three_mf_package(test::grid_3mf_model(3)));
    auto scene = load_3mf_viewer_scene(part);
    ASSERT_TRUE(scene) << scene.error();
    EXPECT_EQ(scene->format, "3mf");
    EXPECT_EQ(scene->sourcePrimitiveCount, 18u);
    // A request for 100 pixels comes out 128 wide, so small sizes are raised.
    auto image = render_3mf_thumbnail(part, 100);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 128u);

    // The contents are a good package, so only the extension can be the reason for the refusal.
    EXPECT_EQ(decode_3mf(dir.write("part.zip", test::three_mf_package(test::grid_3mf_model(3)))).error(),
              "Der 3MF-Renderer unterstützt nur 3MF-Dateien.");
    // 63 bytes under the right extension: the size check has to answer before the ZIP reader does.
    EXPECT_EQ(decode_3mf(dir.write("small.3mf", std::string(63, 'x'))).error(),
              "3MF-Dateigröße liegt außerhalb des sicheren Bereichs.");
    // The lock is shared by the whole process, so it has to be reset before other tests decode.
    // The check in between is an EXPECT, which lets the test go on to the reset even when it
    // fails.
    THREE_MF_PARSE_LOCK().poison_for_test();
    EXPECT_EQ(decode_3mf(part).error(), "Die 3MF-Vorschausperre ist beschädigt.");
    THREE_MF_PARSE_LOCK().reset_for_test();
}

// The builders checked once against independent tools, and a package written by `zip` is read.
TEST_F(ThreeMfFile, ArchivesOfTheBuilderAndOfZipAgree) {
    const fs::path built = dir.write("built.3mf", test::three_mf_package(test::grid_3mf_model(3)));
    // Needs unzip, zip, xmllint and assimp on the machine; without them this test fails.
    EXPECT_NE(test::command_output("unzip -t '" + built.string() + "'").find("No errors detected"),
              std::string::npos);
    const fs::path pkg = dir / "pkg", zipped = dir / "zipped.3mf";
    test::command_output("unzip -q '" + built.string() + "' -d '" + pkg.string() + "'");
    // Empty output means that xmllint had nothing to complain about.
    EXPECT_EQ(test::command_output("xmllint --noout '" + (pkg / "3D" / "3dmodel.model").string() + "'"), "");
    // Changing into the folder first keeps the entry names relative to the package root, as in
    // 3D/3dmodel.model. The new archive lies outside that folder, so zip does not pick up its own
    // output.
    test::command_output("cd '" + pkg.string() + "' && zip -q -X -r '" + zipped.string() + "' .");
    // The blanks in the searched text are part of the match, so a different column layout in
    // assimp's output would fail here even with 18 faces.
    EXPECT_NE(test::command_output("assimp info '" + zipped.string() + "'").find("Faces:              18"),
              std::string::npos);
    auto mesh = decode_3mf(zipped);
    ASSERT_TRUE(mesh) << mesh.error();
    EXPECT_EQ(mesh->triangles.size(), 18u);
}

} // namespace
} // namespace kestrova::three_mf_preview
