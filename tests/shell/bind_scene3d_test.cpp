/*
 * Checks how 3D and CAD files travel through two commands: load_model_viewer_scene, which answers
 * with a binary scene blob, and get_thumbnail, which answers with the path of a stored JPEG.
 * Fixture builders write small models into a temporary library, and the replies are read back by
 * an independent blob parser and by the vipsheader tool. A marker file next to a thumbnail tells a
 * substitute card from a real picture, which image size alone cannot show. Further tests cover
 * refusals, links, hidden folders, files replaced after opening, and per-thread settings that must
 * not outlive a load.
 */
#include "core/file_access.hpp"
#include "core/ids.hpp"
#include "core/thread_pool.hpp"
#include "fixtures/dwg_builder.hpp"
#include "fixtures/files.hpp"
#include "fixtures/gltf_builder.hpp"
#include "fixtures/images.hpp"
#include "fixtures/kavra_builder.hpp"
#include "fixtures/model_builders.hpp"
#include "fixtures/preview_builders.hpp"
#include "fixtures/stl_builder.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "library_command_test.hpp"
#include "scene3d/viewer_scene.hpp"
#include "shell/bind/bind_all.hpp"
#include "thumbnails/kind_dispatch.hpp"
#include "thumbnails/model_thumbs.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <latch>

namespace kestrova::shell {
namespace {

namespace fs = std::filesystem;

// The page's rule for a blob, and its header.
Json blob_header(const Bytes& blob) {
    // The fixed part is eight bytes: a four-byte tag and a four-byte header length.
    EXPECT_GE(blob.size(), 8u);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "KVS1");
    std::uint32_t length = 0;
    // Copied with memcpy because the bytes carry no alignment guarantee for a 32-bit read; the
    // length is taken in the host's byte order.
    std::memcpy(&length, blob.data() + 4, 4);
    EXPECT_LE(8u + length, blob.size());
    const Json header = Json::parse(std::string(blob.begin() + 8, blob.begin() + 8 + length));
    // The JSON header is padded to a multiple of four before the vertex and index bytes. With
    // length 101, 8 + 101 + 3 = 112, and 112 / 4 * 4 keeps 112; with length 100 the sum 111 rounds
    // down to 108, so no padding is added. The sizes must add up to the blob exactly, which leaves
    // no room for trailing bytes.
    EXPECT_EQ((8 + length + 3) / 4 * 4 + header["vertexByteLength"].get<std::size_t>() +
                  header["indexByteLength"].get<std::size_t>(),
              blob.size());
    return header;
}

// The budget cells of every blocking-pool thread: all threads hold one task at once, so each reports.
std::vector<std::pair<std::size_t, bool>> pool_budgets() {
    const unsigned n = blocking_pool().size();
    // Counts one arrival per pool thread. A task that has arrived blocks its thread until the
    // others have too, so no thread can run two tasks and report twice. This needs the whole pool
    // to be free: a thread held by other work delays everyone.
    std::latch all(n);
    std::mutex m;
    std::vector<std::pair<std::size_t, bool>> seen;
    std::vector<std::future<void>> done;
    for (unsigned i = 0; i < n; ++i) {
        // packaged_task can only be moved, so a shared_ptr lets the posted lambda be copied and
        // keeps the task alive until it has run. The task itself refers to the latch, mutex and
        // vector of this function by reference.
        auto task = std::make_shared<std::packaged_task<void()>>([&] {
            all.arrive_and_wait();
            std::lock_guard lock(m);
            seen.emplace_back(viewer_scene::PRIMITIVE_BUDGET, viewer_scene::QUADRIC_DECIMATION);
        });
        done.push_back(task->get_future());
        blocking_pool().post([task] { (*task)(); });
    }
    // Waiting for all futures before returning is what keeps those references valid, and get()
    // rethrows an exception from a task.
    for (auto& f : done)
        f.get();
    return seen;
}

// vipsheader as the independent reader of a stored JPEG thumbnail: its first line.
std::string vipsheader(const fs::path& thumb) {
    // Standard error is merged into the output, so a missing tool or unreadable file shows its
    // message in the failed expectation instead of an empty string.
    const std::string command = "vipsheader '" + thumb.string() + "' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char line[512] = {};
    // One fgets call takes the first line, up to 511 characters; no output at all becomes an empty
    // string.
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    return read ? line : "";
}

// Library fixture with shortcuts for loading a model from the library root, by a path relative to
// it.
class BindScene3dTest : public test::LibraryCommandTest {
protected:
    void SetUp() override { LibraryCommandTest::SetUp(); }
    void TearDown() override { LibraryCommandTest::TearDown(); }

    Result<Reply> load(const std::string& image, Json extra = Json::object()) {
        Json args = {{"basePath", root.string()}, {"imagePath", image}};
        // Keys in extra are added to the two paths and would replace them if they had the same
        // name.
        args.update(extra);
        return call("load_model_viewer_scene", args);
    }
    // A successful load yields "answered", so a test that expects an error message fails with a
    // readable difference.
    std::string error_of(const std::string& image) {
        auto r = load(image);
        return r ? "answered" : r.error();
    }
};

TEST_F(BindScene3dTest, BudgetIsClampedAndTheSceneComesBackAsABlob) {
    test::write_file(root / "grid.stl", test::binary_stl(test::grid_triangles(174))); // 60,552 triangles
    // The grid's 60,552 triangles lie between the lower limit of 50,000 and the default budget, so
    // whether sampling happened shows which budget took effect.
    const struct {
        Json args;
        bool sampled;
    } cases[] = {
        {{{"primitiveBudget", 10}}, true}, // raised to 50,000
        {Json::object(), false},           // 5,000,000
        {{{"primitiveBudget", 10'000'000}}, false},
        {{{"primitiveBudget", 10}, {"coarse", true}}, true}, // grid clustering instead of quadric
    };
    for (const auto& c : cases) {
        auto r = load("grid.stl", c.args);
        ASSERT_TRUE(r) << r.error();
        // std::get throws if the reply is JSON rather than bytes, which fails the test.
        const Json h = blob_header(std::get<Bytes>(*r));
        EXPECT_EQ(h["format"], "stl");
        EXPECT_EQ(h["sourceUpAxis"], "z");
        EXPECT_EQ(h["sampled"], c.sampled) << c.args;
        // The source count stays that of the file even when the scene was reduced; primitiveCount
        // is what was delivered.
        EXPECT_EQ(h["sourcePrimitiveCount"], 60'552);
        if (c.sampled) {
            EXPECT_LE(h["primitiveCount"].get<std::size_t>(), 50'000u);
        } else {
            EXPECT_EQ(h["primitiveCount"], 60'552);
        }
    }
    // The upper-case extension and the text form of STL go through the same path. A grid of 2 has
    // 2 x 2 x 2 = 8 triangles.
    test::write_file(root / "MODEL.STL", test::ascii_stl(test::grid_triangles(2)));
    auto upper = load("MODEL.STL");
    ASSERT_TRUE(upper) << upper.error();
    EXPECT_EQ(blob_header(std::get<Bytes>(*upper))["primitiveCount"], 8);
}

TEST_F(BindScene3dTest, FilesTheViewerCannotOpenAreAnsweredBeforeReading) {
    // The contents are placeholders: the refusals come from the extension, or from a size too
    // small for the format, as with one byte of GLB and 14 bytes of STL.
    test::write_file(root / "scene.usdz", "x");
    test::write_file(root / "Makefile", "all:\n");
    test::write_file(root / "model.glb", "x");
    test::write_file(root / "broken.stl", std::string(14, 'x'));
    EXPECT_EQ(error_of("scene.usdz"), "USDZ kann noch nicht im integrierten 3D-Viewer geöffnet werden.");
    EXPECT_EQ(error_of("Makefile"), "Die 3D-Datei besitzt keine unterstützte Endung.");
    EXPECT_EQ(error_of("model.glb"), "GLB-Dateigröße liegt außerhalb des sicheren Bereichs.");
    EXPECT_EQ(error_of("broken.stl"), "STL-Dateigröße liegt außerhalb des sicheren Bereichs.");

    // A link out of the library is refused by the path checks; the target is never read.
    test::write_file(tmp / "outside" / "secret.stl", test::binary_stl(test::grid_triangles(1)));
    fs::create_symlink(tmp / "outside" / "secret.stl", root / "link.stl");
    EXPECT_EQ(error_of("link.stl"), "Diese Datei darf nicht aus der Galerie geöffnet werden.");
    // Here the base folder itself lies outside the library. The message continues after the
    // opening quotation mark, so only its start is compared.
    auto elsewhere = call("load_model_viewer_scene",
                          {{"basePath", (tmp / "outside").string()}, {"imagePath", "secret.stl"}});
    ASSERT_FALSE(elsewhere);
    EXPECT_TRUE(elsewhere.error().starts_with("Der Zugriff auf „")) << elsewhere.error();
    EXPECT_TRUE(
        call("load_model_viewer_scene", {{"basePath", root.string()}}).error().starts_with("invalid args"));
}

TEST_F(BindScene3dTest, PoolThreadsKeepTheirBudgetAfterLoadsThatFailed) {
    // The vertex line has two coordinates where three are needed, so this load fails while
    // parsing, after the reader has started.
    test::write_file(root / "bad.stl", "solid x\nvertex 1 2\n");
    test::write_file(root / "good.stl", test::binary_stl(test::grid_triangles(3)));
    EXPECT_EQ(error_of("bad.stl"), "ASCII-STL-Vertex ist abgeschnitten.");
    // A budget and a decimation mode that both differ from the defaults, so a value left behind on
    // a pool thread would show up below.
    ASSERT_TRUE(load("good.stl", {{"primitiveBudget", 60'000}, {"coarse", true}}));
    // Which thread served the loads is unknown, so all of them are asked; each must show the
    // default budget and quadric decimation.
    for (const auto& [budget, quadric] : pool_budgets()) {
        EXPECT_EQ(budget, 300'000u);
        EXPECT_TRUE(quadric);
    }
}

TEST_F(BindScene3dTest, GalleryStlGetsARealThumbnailAndADamagedOneKeepsItsCard) {
    test::write_file(root / "part.stl", test::binary_stl(test::grid_triangles(8, 2)));
    // A grid of 8 has 128 triangles, and binary STL takes 84 + 128 x 50 = 6484 bytes for them; cut
    // to 500, the file promises far more triangles than it holds.
    test::write_file(root / "damaged.stl", test::binary_stl(test::grid_triangles(8)).substr(0, 500));
    const struct {
        const char* name;
        bool marker;
    } cases[] = {{"part.stl", false}, {"damaged.stl", true}};
    for (const auto& c : cases) {
        auto r =
            call("get_thumbnail", {{"basePath", root.string()}, {"imagePath", c.name}, {"maxSize", 256}});
        ASSERT_TRUE(r) << r.error();
        const fs::path thumb = std::get<Json>(*r).get<std::string>();
        // Both files end up with a valid 256x256 JPEG, so only the marker separates the rendered
        // part from the substitute card.
        EXPECT_EQ(fs::exists(thumbnails::model_marker_path(thumb)), c.marker) << c.name;
        const std::string header = vipsheader(thumb);
        EXPECT_NE(header.find("256x256 uchar, 3 bands, srgb, jpegload"), std::string::npos) << header;
    }
}

TEST_F(BindScene3dTest, StoredPicturesAndKavraMeshesBecomeFinalThumbnails) {
    // Colour follows the position and alpha is 255 throughout. The cast keeps the low eight bits,
    // so x = 299 gives 43.
    const auto opaque = [](int x, int y) {
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 80,
                                           255};
    };
    const test::BlendLayout blend{};
    // Stored pictures are scaled until the longer side is 256, also upwards: 600x300 gives
    // 256x128, 300x200 gives 256x171 (170.67 rounded), and 20x40 gives 128x256. The space at the
    // end of each size stops 256x128 from matching a longer number.
    const struct {
        const char* name;
        std::string bytes;
        const char* size;
    } cases[] = {
        {"scene.c4d", test::c4d_file(test::gradient_jpeg(600, 300), 200), "256x128 "},
        {"scene.blend",
         test::zstd_bytes(test::blend_file(
             blend, {test::blend_block(blend, "TEST", test::blend_test_data(blend, 64, 32, opaque))})),
         "256x256 "},
        {"plan.dwg", test::dwg_file({{.type = 6, .bytes = test::rgba_png(300, 200, opaque)}}), "256x171 "},
        {"chair.gsm",
         test::gsm_file(
             {{.id = "FFIG", .body = std::string("image/png", 10) + test::rgba_png(20, 40, opaque)}}),
         "128x256 "},
        // No picture: the source text is drawn as a code card while the reader's lock is held.
        {"door.gsm", test::gsm_file({{.id = "CSD3", .body = "BLOCK 1, 1, 1\n"}}), "256x256 "},
        {"room.kavra", test::kavra_project({test::kavra_grid(3)}), "256x256 "},
        {"part.kavra-native", test::kavra_native(test::kavra_grid(2)), "256x256 "},
    };
    for (const auto& c : cases) {
        test::write_file(root / c.name, c.bytes);
        auto thumb =
            call("get_thumbnail", {{"basePath", root.string()}, {"imagePath", c.name}, {"maxSize", 256}});
        ASSERT_TRUE(thumb) << thumb.error();
        const fs::path path = std::get<Json>(*thumb).get<std::string>();
        EXPECT_FALSE(fs::exists(thumbnails::model_marker_path(path))) << c.name << " got the substitute card";
        EXPECT_NE(vipsheader(path).find(c.size), std::string::npos) << c.name << ": " << vipsheader(path);
    }
    for (const char* name : {"room.kavra", "part.kavra-native"}) {
        auto r = load(name);
        ASSERT_TRUE(r) << name << ": " << r.error();
        // The expected format is the extension without its dot, for example "kavra-native" for
        // part.kavra-native.
        EXPECT_EQ(blob_header(std::get<Bytes>(*r))["format"], fs::path(name).extension().string().substr(1));
    }
}

// Every DWG and GSM step reads the descriptor the thumbnail was asked with: a file put in its place after the
// open is never read.
TEST_F(BindScene3dTest, DwgAndGsmThumbnailsReadTheOpenedFileNotItsReplacement) {
    // Same opaque gradient as in the previous test, so the stored pictures are not a single flat
    // colour.
    const auto opaque = [](int x, int y) {
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 80,
                                           255};
    };
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"plan.dwg", test::dwg_file({{.type = 6, .bytes = test::rgba_png(300, 200, opaque)}})},
        {"grid.dwg", test::write_dwg(test::grid_dwg(3), "AC1018").bytes},
        {"chair.gsm",
         test::gsm_file(
             {{.id = "FFIG", .body = std::string("image/png", 10) + test::rgba_png(20, 40, opaque)}})},
        {"door.gsm", test::gsm_file({{.id = "CSD3", .body = "BLOCK 1, 1, 1\n"}})},
    };
    // Reads the whole file in binary; the empty braces are the end-of-stream iterator.
    const auto bytes_of = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const auto& c : cases) {
        const fs::path source = root / c.name;
        test::write_file(source, c.bytes);
        // Makes the reference picture from the path while the original is still in place. The
        // value inside the result is true for a real picture and false for a substitute card.
        ASSERT_TRUE(
            thumbnails::generate_model_3d_thumbnail(source, root / "by-name.jpg", 256, context.card_services)
                .value())
            << c.name;
        auto opened = file_access::open_checked(source);
        ASSERT_TRUE(opened) << opened.error().text;
        // The replacement is written under another name and renamed over the source. The
        // descriptor opened above keeps pointing at the original file; writing into the source
        // directly would have changed the opened file itself.
        test::write_file(root / "other", std::string(4096, 'x'));
        fs::rename(root / "other", source);
        ASSERT_TRUE(thumbnails::generate_model_3d_thumbnail(thumbnails::SourceFile(*opened),
                                                            root / "opened.jpg", 256, context.card_services)
                        .value())
            << c.name << " read the replacement";
        // Byte equality with the reference shows that the picture came from the original, and it
        // relies on the same input producing the same JPEG.
        EXPECT_EQ(bytes_of(root / "opened.jpg"), bytes_of(root / "by-name.jpg")) << c.name;
        // Control: asked by name, the same call now sees the 4096 filler bytes, so a reader that
        // reopened the path above would have been noticed.
        EXPECT_FALSE(
            thumbnails::generate_model_3d_thumbnail(source, root / "again.jpg", 256, context.card_services)
                .value())
            << c.name << ": the replacement itself gets the substitute card";
    }
}

TEST_F(BindScene3dTest, EachReaderServesTheViewerAndAFinalThumbnail) {
    // In the triangle formats a grid of 3 gives 2 x 3 x 3 = 18 primitives. The drawing formats
    // count lines instead: 24 for the DXF and 8 for both DWG versions.
    const struct {
        const char* name;
        std::string bytes;
        const char* format;
        const char* mode;
        std::size_t primitives;
    } cases[] = {
        {"grid.obj", test::grid_obj(3), "obj", "triangles", 18},
        {"grid.ply", test::grid_ascii_ply(3), "ply", "triangles", 18},
        {"binary.PLY", test::grid_binary_ply(3), "ply", "triangles", 18},
        {"grid.3ds", test::grid_3ds(3), "3ds", "triangles", 18},
        {"plan.dxf", test::grid_dxf(3), "dxf", "lines", 24},
        {"plan.dwg", test::write_dwg(test::grid_dwg(3), "AC1018").bytes, "dwg", "lines", 8},
        {"plan2018.dwg", test::write_dwg(test::grid_dwg(3), "AC1032").bytes, "dwg", "lines", 8},
        {"grid.dae", test::grid_dae(3), "dae", "triangles", 18},
        {"part.3mf", test::three_mf_package(test::grid_3mf_model(3)), "3mf", "triangles", 18},
        {"grid.glb", test::grid_model(3).glb(), "glb", "triangles", 18},
        {"grid.gltf", test::grid_model(3).gltf_embedded(), "gltf", "triangles", 18},
    };
    for (const auto& c : cases) {
        test::write_file(root / c.name, c.bytes);
        // Viewer and thumbnail are asked for the same file, so a reader that works for one command
        // but not the other is caught.
        auto r = load(c.name);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        const Json h = blob_header(std::get<Bytes>(*r));
        EXPECT_EQ(h["format"], c.format);
        EXPECT_EQ(h["primitiveMode"], c.mode);
        EXPECT_EQ(h["sourcePrimitiveCount"], c.primitives) << c.name;

        auto thumb =
            call("get_thumbnail", {{"basePath", root.string()}, {"imagePath", c.name}, {"maxSize", 256}});
        ASSERT_TRUE(thumb) << thumb.error();
        const fs::path path = std::get<Json>(*thumb).get<std::string>();
        EXPECT_FALSE(fs::exists(thumbnails::model_marker_path(path))) << c.name << " got the substitute card";
        EXPECT_NE(vipsheader(path).find("256x256 uchar, 3 bands"), std::string::npos) << c.name;
    }
    // Object code named .obj is not a gallery file.
    test::write_file(root / "code.obj", std::string("\x7f"
                                                    "ELF\x02\x01\x01\0\0\0v 1 2 3\n",
                                                    17));
    // The extension is the same as that of grid.obj, which loads above, so the refusal rests on
    // the ELF bytes at the start, although a vertex line follows them. The string is built with an
    // explicit length because a plain C string would end at the first zero byte.
    EXPECT_EQ(error_of("code.obj"), "Diese Datei darf nicht aus der Galerie geöffnet werden.");
}

TEST_F(BindScene3dTest, DwgVersionsNotReadAreNamed) {
    // The six-character version tag opens the file and zeros pad it to 600 bytes; the reply must
    // name that tag.
    std::string old = "AC1021";
    old.resize(600, '\0');
    test::write_file(root / "old.dwg", old);
    EXPECT_EQ(error_of("old.dwg"), "DWG-Datei kann nicht gelesen werden: DWG-Version AC1021 wird vom "
                                   "integrierten Leser nicht unterstützt.");
}

TEST_F(BindScene3dTest, GltfBuffersFollowTheGallerysVisibility) {
    const test::GltfBuilder model = test::grid_model(2);
    test::write_file(root / "parts" / "grid.bin", model.bin);
    test::write_file(root / "parts" / "grid.gltf", model.gltf_text("grid.bin"));
    // The same geometry is described twice: once beside its buffer, and once in the root pointing
    // into parts.
    test::write_file(root / "grid.gltf", model.gltf_text("parts/grid.bin"));
    // Loading first proves that the buffer reference works, so the later refusal comes from hiding
    // the folder.
    ASSERT_TRUE(load("grid.gltf"));
    ASSERT_TRUE(folder_visibility::initialize(app));
    ASSERT_TRUE(folder_visibility::set_folder_visibility(app, access::shared_manager(), root / "parts",
                                                         folder_visibility::Mode::Hidden, "de"));
    // The model beside it is visible, its buffer in the hidden folder is not.
    EXPECT_EQ(error_of("grid.gltf"), "This folder is hidden or the private area is locked.");
    // The model inside the hidden folder must fail too, but the wording of its error is left open.
    EXPECT_NE(error_of("parts/grid.gltf"), "answered");
}

TEST_F(BindScene3dTest, TexturedGlbReachesThePageWithItsImageBytes) {
    // A tiny solid red PNG whose exact bytes are kept for the comparison at the end.
    const std::string png = test::solid_picture(4, 4, {255, 0, 0}, ".png");
    test::write_file(root / "MODEL.GLB", test::quad_model(std::pair{png, std::string("image/png")}).glb());
    auto r = load("MODEL.GLB");
    ASSERT_TRUE(r) << r.error();
    const Json h = blob_header(std::get<Bytes>(*r));
    EXPECT_EQ(h["format"], "glb");
    // Eight floats per vertex, or 32 bytes.
    EXPECT_EQ(h["vertexStrideFloats"], 8);
    EXPECT_EQ(h["material"]["baseColorTexture"]["mimeType"], "image/png");
    // Decoding the base64 text must give back the PNG byte for byte, so the image is handed on
    // without being encoded again.
    EXPECT_EQ(*ids::base64_decode(h["material"]["baseColorTexture"]["dataBase64"].get<std::string>()), png);
}

} // namespace
} // namespace kestrova::shell
