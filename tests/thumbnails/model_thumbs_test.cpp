/*
 * Checks how a 3D or CAD file finds its preview: a renderer chosen by extension, a chain of
 * readers for DWG and GSM, and a painted substitute card when these give nothing. The readers are
 * small lambdas that note their calls or return canvases of telling sizes, and a writer double
 * keeps what would be stored. The boolean inside a successful result is true for a real preview
 * and false for the substitute, so a test has to check both the result and its value.
 */
#include "thumbnails/model_thumbs.hpp"

#include <gtest/gtest.h>

#include "core/file_access.hpp"
#include "fixtures/temp_dir.hpp"
#include "thumb_fixtures.hpp"
#include "thumbnails/code_preview.hpp"

namespace kestrova::thumbnails {
namespace {

class ModelThumbs : public ::testing::Test {
protected:
    void SetUp() override { test::use_test_helper(); }

    // Logs "name:file" for each call and returns a square canvas of the given side, whatever size
    // was asked for. The renderer holds this fixture's pointer, so it must not outlive the test;
    // name and side are copied because the parameters end with the call.
    ModelRenderer recording(std::string name, uint32_t side = 200) {
        return [this, name, side](const std::filesystem::path& source, uint32_t) -> Result<RgbCanvas> {
            calls.push_back(name + ":" + source.filename().string());
            return RgbCanvas(side);
        };
    }
    // Needs no fixture, as it logs nothing and only returns the message as an error.
    static ModelRenderer failing(std::string message) {
        return
            [message](const std::filesystem::path&, uint32_t) -> Result<RgbCanvas> { return fail(message); };
    }

    test::TempDir dir;
    std::vector<std::string> calls;
};

TEST_F(ModelThumbs, ExtensionsReachTheirRenderersIgnoringCase) {
    test::WriterDouble writer;
    ModelPreviewReaders readers;
    // Renderers are registered under lower-case names only, so the mixed-case files below are
    // found only if the lookup ignores case.
    for (const char* ext : {"stl", "kavra", "glb", "obj"})
        readers.renderers[ext] = recording(ext);
    const CardServices services = writer.services(readers);
    // There is no entry for kavra-native: both spellings must reach the kavra renderer.
    for (const char* name :
         {"Model.STL", "scene.Kavra", "part.KAVRA-NATIVE", "part.kavra-Native", "a.glb", "b.obj"}) {
        const auto final = generate_model_3d_thumbnail(dir.write(name, "x"),
                                                       dir / (std::string(name) + ".jpg"), 512, services);
        ASSERT_TRUE(final) << name;
        EXPECT_TRUE(*final) << name;
    }
    // Files are handled one after another, so the log must match in order as well as content, with
    // one call for each file.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"stl:Model.STL", "kavra:scene.Kavra", "kavra:part.KAVRA-NATIVE",
                                        "kavra:part.kavra-Native", "glb:a.glb", "obj:b.obj"}));
}

TEST_F(ModelThumbs, FallbacksEndInTheSubstituteCard) {
    test::WriterDouble writer;
    // Only fbx has a renderer, and it fails; the other names have none. Both ways must end in the
    // same kind of card.
    const CardServices services =
        writer.services({.renderers = {{"fbx", failing("FBX-Vorschau-Renderer ist nicht verfügbar.")}}});
    // design_of names a file whose placeholder looks the same. plan.DXF shares the design of
    // plan.dxf, so case does not matter, and site.ifc shares that of box.usdz.
    const struct {
        const char* name;
        const char* design_of;
    } cases[] = {
        {"house.pln", "house.pln"}, {"box.usdz", "box.usdz"}, {"rig.fbx", "rig.fbx"},
        {"plan.DXF", "plan.dxf"},   {"noext", "noext"},       {"site.ifc", "box.usdz"},
    };
    for (const auto& k : cases) {
        const auto thumb = dir / (std::string(k.name) + ".jpg");
        const auto final = generate_model_3d_thumbnail(dir.write(k.name, "x"), thumb, 64, services);
        ASSERT_TRUE(final) << k.name;
        // The call succeeded, but with a substitute, so the value inside the result is false.
        EXPECT_FALSE(*final) << k.name;
        EXPECT_EQ(writer.canvas(thumb).pixels, paint_model_placeholder(k.design_of, 64).pixels) << k.name;
        // A request for 64 is raised to 128, the smallest side of the card.
        EXPECT_EQ(writer.canvas(thumb).width, 128u);
    }
}

TEST_F(ModelThumbs, DwgChain) {
    test::WriterDouble writer;
    uint64_t seen_size = 0;
    // -1 is no valid descriptor, so a reader that was never called can be told from one that was.
    int stored_fd = -1, lines_fd = -1;
    ModelPreviewReaders readers;
    // Gives a canvas only if the source carries file status whose size equals the size passed in,
    // so a missing or different status counts as a failure.
    readers.dwg_stored_preview = [&](const SourceFile& source, uint64_t size,
                                     uint32_t side) -> Result<RgbCanvas> {
        seen_size = size;
        stored_fd = source.fd;
        return source.st && static_cast<uint64_t>(source.st->st_size) == size
                   ? Result<RgbCanvas>(RgbCanvas(side))
                   : fail("unchecked size");
    };
    // 111 is a width no request here asks for, so it shows that the line drawing supplied the
    // picture.
    readers.dwg_line_preview = [&](const SourceFile& source, uint32_t) -> Result<RgbCanvas> {
        lines_fd = source.fd;
        return RgbCanvas(111);
    };
    CardServices services = writer.services(readers);
    // Below 128 bytes the stored preview is refused before reading; the line drawing decides, reading the
    // descriptor the size was checked on.
    const auto small = dir.write("small.dwg", std::string(100, 'x'));
    ASSERT_TRUE(generate_model_3d_thumbnail(small, dir / "s.jpg", 512, services).value());
    EXPECT_EQ(writer.canvas(dir / "s.jpg").width, 111u);
    // Still 0, so the stored-preview reader was not called for the 100-byte file.
    EXPECT_EQ(seen_size, 0u);
    EXPECT_GE(lines_fd, 0) << "a name alone is opened once, for both steps";
    const auto big = dir.write("big.dwg", std::string(4096, 'x'));
    // The reader draws at the side it is given, so a width of 768 shows that the request for 2000
    // was cut before it got there.
    ASSERT_TRUE(generate_model_3d_thumbnail(big, dir / "b.jpg", 2000, services).value());
    EXPECT_EQ(seen_size, 4096u);
    EXPECT_EQ(writer.canvas(dir / "b.jpg").width, 768u);
    // An opened source hands its own descriptor to both steps.
    auto opened = file_access::open_checked(big);
    ASSERT_TRUE(opened) << opened.error().text;
    // This version fails on purpose, so that the line drawing runs as well and both steps record
    // the descriptor they were given.
    readers.dwg_stored_preview = [&](const SourceFile& source, uint64_t, uint32_t) -> Result<RgbCanvas> {
        stored_fd = source.fd;
        return fail("DWG-Datei enthält keine gespeicherte Vorschau.");
    };
    services = writer.services(readers);
    ASSERT_TRUE(generate_model_3d_thumbnail(SourceFile(*opened), dir / "o.jpg", 512, services).value());
    EXPECT_EQ(stored_fd, opened->fd.get());
    EXPECT_EQ(lines_fd, opened->fd.get());
    // Neither step: the plan design with the CAD colours, not final.
    EXPECT_FALSE(generate_model_3d_thumbnail(big, dir / "n.jpg", 512, writer.services()).value());
    EXPECT_EQ(writer.canvas(dir / "n.jpg").pixels, paint_model_placeholder("x.dwg", 512).pixels);
}

TEST_F(ModelThumbs, GsmChainFallsBackToTheSourceCard) {
    test::WriterDouble writer;
    const auto gsm = dir.write("Chair.gsm", "GSM");
    auto opened = file_access::open_checked(gsm);
    ASSERT_TRUE(opened) << opened.error().text;
    std::vector<int> seen;
    ModelPreviewReaders readers;
    // Fails so that the chain moves on to the object's source text.
    readers.gsm_stored_preview = [&](const SourceFile& source, uint32_t) -> Result<RgbCanvas> {
        seen.push_back(source.fd);
        return fail("GSM-Objekt enthält keine gespeicherte Preview Picture.");
    };
    // The reader does not draw by itself: it hands the text to the callback and returns the
    // callback's result.
    readers.gsm_source_text = [&](const SourceFile& source, const ModelPreviewReaders::SourceDrawer& draw) {
        seen.push_back(source.fd);
        return draw("BLOCK 1, 1, 1\n");
    };
    ASSERT_TRUE(generate_model_3d_thumbnail(SourceFile(*opened), dir / "c.jpg", 512, writer.services(readers))
                    .value());
    // The source card must equal a direct render of the same text under the name of the .gsm file.
    EXPECT_EQ(writer.canvas(dir / "c.jpg").pixels,
              windows_code_preview::render_source("BLOCK 1, 1, 1\n", gsm, 512)->pixels);
    EXPECT_EQ(seen, (std::vector<int>{opened->fd.get(), opened->fd.get()}))
        << "both steps read the descriptor";
    // An empty section still draws nothing visible, so it is refused and the model card follows.
    readers.gsm_source_text = [](const SourceFile&, const ModelPreviewReaders::SourceDrawer& draw) {
        return draw("");
    };
    // The stored preview still fails here, so the empty text is the last chance before the
    // placeholder.
    EXPECT_FALSE(generate_model_3d_thumbnail(gsm, dir / "e.jpg", 512, writer.services(readers)).value());
    EXPECT_EQ(writer.canvas(dir / "e.jpg").pixels, paint_model_placeholder("x.gsm", 512).pixels);
}

TEST_F(ModelThumbs, AStoringFailureIsNotReplacedByTheCard) {
    test::WriterDouble writer("Failed to store thumbnail: read-only");
    const CardServices services = writer.services({.renderers = {{"glb", recording("glb")}}});
    EXPECT_EQ(generate_model_3d_thumbnail(dir.write("a.glb", "x"), dir / "a.jpg", 512, services).error(),
              "Failed to store thumbnail: read-only");
    // The renderer ran once; a failed store leads neither to a second render nor to a card.
    EXPECT_EQ(calls.size(), 1u);
    // Without a renderer for usdz it is the placeholder that cannot be stored, and that error is
    // returned too.
    EXPECT_EQ(generate_model_3d_thumbnail(dir.write("b.usdz", "x"), dir / "b.jpg", 512, services).error(),
              "Failed to store thumbnail: read-only");
}

TEST_F(ModelThumbs, TheRealWritersErrorIsAnswered) {
    // No writer double is set, so the real storing step runs and has to create the folder.
    const CardServices services{.model_readers = {.renderers = {{"glb", recording("glb")}}}};
    const auto blocker = dir.write("not-a-folder", "x"); // the thumbnail folder cannot be made below a file
    const auto result =
        generate_model_3d_thumbnail(dir.write("a.glb", "x"), blocker / "a.jpg", 512, services);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to create thumbnail directory: ")) << result.error();
    EXPECT_EQ(calls.size(), 1u);
}

} // namespace
} // namespace kestrova::thumbnails
