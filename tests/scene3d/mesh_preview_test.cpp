#include "scene3d/mesh_preview.hpp"

#include "fixtures/files.hpp"
#include "fixtures/stl_builder.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <set>

namespace {
// Counted down by each allocation of this thread while not negative; the one that finds it at zero fails.
thread_local long allocations_until_failure = -1;
} // namespace

void* operator new(std::size_t size) {
    if (allocations_until_failure >= 0 && allocations_until_failure-- == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace kestrova::mesh_preview {
namespace {

namespace fs = std::filesystem;
using test::StlTriangle;

const StlLimits kWhole{.unwelded_max_triangles = 1000,
                       .welded_max_triangles = 1000,
                       .welded_max_vertices = 1000,
                       .cluster_target = 1000};
const StlLimits kWeld{.unwelded_max_triangles = 0,
                      .welded_max_triangles = 1000,
                      .welded_max_vertices = 1000,
                      .cluster_target = 1000};
const StlLimits kCluster{
    .unwelded_max_triangles = 0, .welded_max_triangles = 0, .welded_max_vertices = 0, .cluster_target = 1000};

const std::vector<StlTriangle> kTwo{{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {{{1, 0, 0}, {1, 1, 0}, {0, 1, 0}}}};

// `count` triangles whose coordinates are `value` of successive draws of a generator seeded with `seed`.
template <class Value> std::vector<StlTriangle> random_soup(std::size_t count, unsigned seed, Value value) {
    std::mt19937 random(seed);
    std::vector<StlTriangle> soup(count);
    for (auto& t : soup)
        for (auto& corner : t)
            for (auto& c : corner)
                c = value(static_cast<std::uint32_t>(random()));
    return soup;
}

class StlReader : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir / name;
        test::write_file(p, bytes);
        return p;
    }
    std::string decode_error(const std::string& name, const std::string& bytes,
                             const StlLimits& limits = kWhole) {
        auto mesh = decode_stl_source_axes(write(name, bytes), limits);
        return mesh ? "ok" : mesh.error();
    }
    test::TempDir dir;
};

TEST_F(StlReader, SizeAndCountLimitsAreCheckedBeforeReading) {
    const fs::path small = write("small.stl", std::string(14, ' '));
    const fs::path huge = write("huge.stl", "");
    ASSERT_EQ(::truncate(huge.c_str(), (off_t{1} << 30) + 1), 0); // sparse
    for (const auto& p : {small, huge}) {
        auto mesh = decode_stl_source_axes(p, kWhole);
        ASSERT_FALSE(mesh);
        EXPECT_EQ(mesh.error(), "STL-Dateigröße liegt außerhalb des sicheren Bereichs.");
    }
    EXPECT_EQ(decode_error("zero.stl", std::string(84, '\0')),
              "STL-Dreiecksanzahl liegt außerhalb des sicheren Bereichs.");
    EXPECT_EQ(decode_error("model.txt", test::binary_stl(kTwo)),
              "Der STL-Renderer unterstützt nur STL-Dateien.");
    EXPECT_EQ(decode_error(".stl", test::binary_stl(kTwo)), "Der STL-Renderer unterstützt nur STL-Dateien.");
    auto missing = decode_stl_source_axes(dir / "missing.stl", kWhole);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("STL kann nicht gelesen werden: ")) << missing.error();
    fs::create_directories(dir / "folder.stl");
    auto folder = decode_stl_source_axes(dir / "folder.stl", kWhole);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("STL kann nicht gelesen werden: ")) << folder.error();
}

TEST_F(StlReader, AsciiAndBinaryGiveTheSameMeshInEveryStrategy) {
    for (const auto& limits : {kWhole, kWeld}) {
        for (const auto& bytes : {test::binary_stl(kTwo), test::ascii_stl(kTwo)}) {
            auto mesh = decode_stl_source_axes(write("m.STL", bytes), limits);
            ASSERT_TRUE(mesh) << mesh.error();
            EXPECT_EQ(mesh->source_triangles, 2u);
            EXPECT_EQ(mesh->triangles.size(), 2u);
            EXPECT_EQ(mesh->positions.size(), limits.unwelded_max_triangles ? 6u : 4u);
            EXPECT_EQ(mesh->positions[1], (Vec3{1, 0, 0}));
        }
    }
}

TEST_F(StlReader, AsciiGrammarAndItsMessages) {
    const std::string v = "vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n";
    const std::string long_number = "0." + std::string(63, '0'); // 65 bytes, a valid number
    const struct {
        std::string text;
        const char* expected;
    } cases[] = {
        {v + v + v, "ok"}, // nine vertex lines, no other keywords
        {"solid x\nVeRtEx 1 2 3 vertex 4 5 6\tvertex\r7 8 9\fendsolid\n", "ok"},
        {"solid vertex\n" + v, "ASCII-STL enthält eine ungültige Koordinate."},
        {"vertex 1 2 " + long_number + " " + v + "      ", "ASCII-STL enthält eine ungültige Koordinate."},
        {"solid " + std::string(200, 'n') + "\n" + v, "ok"}, // an over-long name is ignored
        {"vertex 0x1 0 0 vertex 0 0 0 vertex 1 1 1  ", "ASCII-STL enthält eine ungültige Koordinate."},
        {"vertex nan(1) 0 0 vertex 0 0 0 vertex 1 1 1", "ASCII-STL enthält eine ungültige Koordinate."},
        {"vertex 1e39 0 0 vertex 0 0 0 vertex 1 1 1", "3D-Datei enthält eine ungültige Gleitkommazahl."},
        {"vertex INF 0 0 vertex 0 0 0 vertex 1 1 1", "3D-Datei enthält eine ungültige Gleitkommazahl."},
        {"vertex -nan 0 0 vertex 0 0 0 vertex 1 1 1", "3D-Datei enthält eine ungültige Gleitkommazahl."},
        {"vertex +1. .5 -2e-3 vertex 0 0 0 vertex 1 1 1", "ok"},
        {v + "vertex 1 2", "ASCII-STL-Vertex ist abgeschnitten."},
        {v + "vertex 1 2 3\n", "ASCII-STL enthält ein unvollständiges Dreieck."},
        // A faulty number before a cut vertex or triangle is the first fault.
        {"vertex x1 0 0 vertex 1 2", "ASCII-STL enthält eine ungültige Koordinate."},
        {"vertex 1e39 0 0 vertex 1 2 3", "3D-Datei enthält eine ungültige Gleitkommazahl."},
        {"solid empty\nendsolid empty\n", "STL enthält keine darstellbare Dreiecksgeometrie."},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        if (text.size() < 15) text += std::string(15 - text.size(), ' ');
        EXPECT_EQ(decode_error("a.stl", text), c.expected) << text;
        // A fault is the file's, whichever way its triangles would be assembled.
        if (std::string_view(c.expected) == "ok") continue;
        for (const auto& limits : {kWeld, kCluster})
            EXPECT_EQ(decode_error("a.stl", text, limits), c.expected) << text;
    }
}

// Only a whole word "vertex", in any case, starts a vertex: not one inside a longer word, wherever the word
// lies in the bytes and wherever the read buffer's edge cuts it. A word taken for "vertex" by mistake reads
// the next word as a number and fails.
TEST_F(StlReader, OnlyWholeVertexWordsStartAVertex) {
    constexpr std::size_t kEdge = std::size_t{1} << 20;
    const std::string body = "solid xvertex 5 vertexx 6 vertex\v 7 Vvertex 8 vvv v\n"
                             "vertex 1 2 3\nVERTEX 4 5 6\tvErTeX 7 8 9\nendsolid v";
    for (std::size_t before_edge = 0; before_edge <= body.size(); ++before_edge) {
        const std::string text = std::string(kEdge - before_edge, ' ') + body;
        auto mesh = decode_stl_source_axes(write("v.stl", text), kWhole);
        ASSERT_TRUE(mesh) << before_edge << ": " << mesh.error();
        EXPECT_EQ(mesh->source_triangles, 1u) << before_edge;
        EXPECT_EQ(mesh->positions, (std::vector<Vec3>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}})) << before_edge;
    }
}

// The reader reads 1 MiB at a time; a word or number cut by that edge must be read as one token.
TEST_F(StlReader, TokensCutByTheReadBufferEdgeAreReadWhole) {
    constexpr std::size_t kEdge = std::size_t{1} << 20;
    const std::string rest = " 0 0 vertex 1 0 0 vertex 0 1 0";
    const std::string long_number = "0." + std::string(63, '0');
    const struct {
        std::string body;
        std::size_t before_edge; // bytes of body in the first buffer
        const char* expected;
    } cases[] = {
        {"vertex 2.5" + rest, 3, "ok"},  // in "vertex"
        {"vertex 2.5" + rest, 8, "ok"},  // in "2.5"
        {"vertex 2.5" + rest, 10, "ok"}, // "2.5" ends at the edge
        {"vertex " + long_number + rest, 40, "ASCII-STL enthält eine ungültige Koordinate."},
        {std::string(200, 'n') + " vertex 2.5" + rest, 100, "ok"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string(kEdge - c.before_edge, ' ') + c.body;
        auto mesh = decode_stl_source_axes(write("edge.stl", text), kWhole);
        EXPECT_EQ(mesh ? "ok" : mesh.error(), c.expected) << c.before_edge;
        if (mesh) {
            EXPECT_EQ(mesh->positions[0], (Vec3{2.5f, 0, 0})) << c.before_edge;
        }
    }
}

// An ASCII file over several read buffers: coordinates, and faults wherever they lie, as one whole text
// gives.
TEST_F(StlReader, ALargeAsciiFileReadsAsItsBinaryTwinAndItsFirstFaultWins) {
    const auto soup = random_soup(15'000, 7, [](std::uint32_t r) {
        return static_cast<float>(static_cast<int>(r % 2'000'001) - 1'000'000) / 1024.0f;
    });
    const std::string text = test::ascii_stl(soup);
    ASSERT_GT(text.size(), std::size_t{5} << 19); // two buffers and a half
    // Unwelded, welded, a weld that overflows early and turns to clustering, and clustering, each after the
    // count.
    const StlLimits strategies[] = {{.unwelded_max_triangles = 20'000,
                                     .welded_max_triangles = 20'000,
                                     .welded_max_vertices = 60'000,
                                     .cluster_target = 1000},
                                    {.unwelded_max_triangles = 0,
                                     .welded_max_triangles = 20'000,
                                     .welded_max_vertices = 60'000,
                                     .cluster_target = 1000},
                                    {.unwelded_max_triangles = 0,
                                     .welded_max_triangles = 20'000,
                                     .welded_max_vertices = 100,
                                     .cluster_target = 1000},
                                    kCluster};
    const fs::path ascii_file = write("a.stl", text);
    const fs::path binary_file = write("b.stl", test::binary_stl(soup));
    for (const auto& limits : strategies) {
        auto ascii = decode_stl_source_axes(ascii_file, limits);
        auto binary = decode_stl_source_axes(binary_file, limits);
        ASSERT_EQ(ascii.has_value(), binary.has_value()) << (ascii ? binary.error() : ascii.error());
        if (!ascii) {
            EXPECT_EQ(ascii.error(), binary.error());
            continue;
        }
        EXPECT_EQ(ascii->source_triangles, binary->source_triangles);
        EXPECT_EQ(ascii->positions, binary->positions);
        EXPECT_EQ(ascii->triangles, binary->triangles);
    }

    // A fault replaces the coordinate after the n-th "vertex" at a share of the file; each strategy meets it.
    auto with_faults = [&](std::initializer_list<std::pair<double, const char*>> faults) {
        std::string bytes = text;
        for (const auto& [share, fault] : faults) {
            const std::size_t at = bytes.find("vertex ", static_cast<std::size_t>(share * bytes.size())) + 7;
            bytes.replace(at, bytes.find(' ', at) - at, fault);
        }
        const fs::path f = write("f.stl", bytes);
        std::string answers;
        for (const auto& limits : strategies) {
            auto mesh = decode_stl_source_axes(f, limits);
            answers += (mesh ? std::string("ok") : mesh.error()) + "|";
        }
        return answers;
    };
    auto four = [](const std::string& answer) {
        return answer + "|" + answer + "|" + answer + "|" + answer + "|";
    };
    const std::string invalid = four("ASCII-STL enthält eine ungültige Koordinate.");
    const std::string not_finite = four("3D-Datei enthält eine ungültige Gleitkommazahl.");
    for (const double share : {0.001, 0.13, 0.26, 0.5, 0.74, 0.999}) {
        EXPECT_EQ(with_faults({{share, "x1"}}), invalid) << share;
        EXPECT_EQ(with_faults({{share, "1e39"}}), not_finite) << share;
        EXPECT_EQ(with_faults({{share, "vertex"}}), invalid) << share;
    }
    EXPECT_EQ(with_faults({{0.3, "1e39"}, {0.6, "x1"}}), not_finite);
    EXPECT_EQ(with_faults({{0.3, "x1"}, {0.6, "1e39"}}), invalid);
}

// Puts a NaN at byte `at` of the file once the bounds pass is over, as the second pass starts.
void nan_after_bounds_pass(const fs::path& p, std::size_t at) {
    set_pass_hook_for_test([p, at, passes = 0]() mutable {
        if (++passes != 2) return;
        const float nan = std::numeric_limits<float>::quiet_NaN();
        std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(at));
        file.write(reinterpret_cast<const char*>(&nan), sizeof nan);
    });
}

// What a decode answers, whole: the mesh or the message.
std::string decode_answer(const fs::path& p, const StlLimits& limits) {
    auto mesh = decode_stl_source_axes(p, limits);
    if (!mesh) return mesh.error();
    std::string out = std::to_string(mesh->source_triangles) + ":";
    for (const auto& v : mesh->positions)
        for (const float c : v)
            out += std::to_string(std::bit_cast<std::uint32_t>(c)) + ",";
    out += "|";
    for (const auto& t : mesh->triangles)
        out += std::to_string(t[0]) + "," + std::to_string(t[1]) + "," + std::to_string(t[2]) + ";";
    return out;
}

// A split pass and the split count read every text as the plain serial pass does: the same mesh, or the
// same first fault, whatever the chunk edges cut (words, numbers, the blanks between them), with faults in
// any chunk, vertices reaching past the lookahead, routines that stop midway, more threads than bytes.
TEST_F(StlReader, ASplitAsciiPassAnswersAsTheSerialPass) {
    const auto soup = random_soup(6, 5, [](std::uint32_t r) {
        return static_cast<float>(static_cast<int>(r % 20'001) - 10'000) / 64.0f;
    });
    const std::string text = test::ascii_stl(soup);
    const std::string v = "vertex 0 0 0 vertex 1 0 0 vertex 0 1 0 ";
    // The coordinate after the n-th "vertex" replaced by `fault`.
    auto with_fault = [&](std::size_t n, const std::string& fault) {
        std::string bytes = text;
        std::size_t at = 0;
        for (std::size_t k = 0; k <= n; ++k)
            at = bytes.find("vertex", at) + 6;
        bytes.replace(at + 1, bytes.find(' ', at + 1) - at - 1, fault);
        return bytes;
    };
    std::vector<std::string> texts = {
        text,
        "vertex 1 2 3 vertex 4 5 6 vertex 7 8 9", // fewer bytes than chunks times threads
        "VeRtEx 1 2 3\tvertex\r4 5 6\fvertex 7 8 9\n" + v,
        "solid xvertex 5 vertexx 6 vvertex 7 v\n" + v + "endsolid v",
        "solid xvertex 5 6 7 vVertex 8 9 10 vertex0 1 2 3\n" + v, // numbers after words that are not "vertex"
        "solid avertex 1 2 3 bvertex 4 5 6 cvertex 7 8 9\n" + v,  // and after words that end in it
        "solid vertex\n" + v,
        v + "vertex 1 2",
        v + "vertex 1 2 3\n",
        "vertex 1 2 " + ("0." + std::string(63, '0')) + " " + v,
        "vertex 1" + std::string(300, ' ') + "2 3 " + v + v, // numbers past the lookahead
        "vertex 1e39 0 0 vertex 1 2",
        "vertex +1. .5 -2e-3 vertex inf 0 0 vertex 1 1 1",
        "   vertex 0 0 0 vertex 0 0 0 vertex 0 0 0   ",
    };
    // Each kind of blank before the word "vertex", in runs long enough to be counted many bytes at a time.
    std::string blanks = "solid x\n";
    for (int k = 0; k < 6; ++k)
        blanks += "vertex 1 2 3\fvertex 4 5 6\rvertex 7 8 9\tvertex 1 0 0\nvertex 0 1 0  vertex 0 0 1 ";
    texts.push_back(blanks + "\nendsolid x\n");
    for (const std::size_t n : {0, 1, 7, 8, 17})
        for (const char* fault : {"x1", "1e39", "vertex", "-nan"})
            texts.push_back(with_fault(n, fault));
    // Two faults: the first one is reported.
    std::string two = with_fault(9, "1e39");
    two.replace(two.rfind("vertex ") + 7, 1, "x");
    texts.push_back(two);
    // The weld overflows and stops its pass early; the clustering reads on.
    const StlLimits strategies[] = {kWhole,
                                    kWeld,
                                    {.unwelded_max_triangles = 0,
                                     .welded_max_triangles = 1000,
                                     .welded_max_vertices = 4,
                                     .cluster_target = 5}};
    const std::vector<AsciiSplit> splits = {
        {.chunk_bytes = 1, .lookahead_bytes = 64, .threads = 2},
        {.chunk_bytes = 13, .lookahead_bytes = 40, .threads = 3},
        {.chunk_bytes = 97, .lookahead_bytes = 200, .threads = 4},
        {.chunk_bytes = 4096, .lookahead_bytes = 4096, .threads = 16}, // more threads than chunks
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string bytes = texts[i];
        if (bytes.size() < 15) bytes += std::string(15 - bytes.size(), ' ');
        const fs::path p = write("s.stl", bytes);
        for (const auto& limits : strategies) {
            set_ascii_split_for_test(AsciiSplit{.threads = 1});
            const std::string serial = decode_answer(p, limits);
            for (const auto& split : splits) {
                set_ascii_split_for_test(split);
                EXPECT_EQ(decode_answer(p, limits), serial)
                    << "text " << i << ", chunk " << split.chunk_bytes << ", threads " << split.threads;
            }
        }
    }
    set_ascii_split_for_test(std::nullopt);
}

// The split pass over a file of many chunks against its binary twin; a fault anywhere is the file's first.
TEST_F(StlReader, ALargeAsciiFileSplitAcrossThreadsReadsAsItsBinaryTwin) {
    const auto soup = random_soup(15'000, 9, [](std::uint32_t r) {
        return static_cast<float>(static_cast<int>(r % 2'000'001) - 1'000'000) / 1024.0f;
    });
    std::string text = test::ascii_stl(soup);
    const fs::path binary_file = write("b.stl", test::binary_stl(soup));
    const StlLimits limits{.unwelded_max_triangles = 0,
                           .welded_max_triangles = 20'000,
                           .welded_max_vertices = 60'000,
                           .cluster_target = 1000};
    set_ascii_split_for_test(AsciiSplit{.chunk_bytes = 65'536, .lookahead_bytes = 4096, .threads = 3});
    EXPECT_EQ(decode_answer(write("a.stl", text), limits), decode_answer(binary_file, limits));
    for (const double share : {0.2, 0.7}) {
        std::string bytes = text;
        const std::size_t at = bytes.find("vertex ", static_cast<std::size_t>(share * bytes.size())) + 7;
        bytes.replace(at, 1, "x");
        EXPECT_EQ(decode_answer(write("f.stl", bytes), limits),
                  "ASCII-STL enthält eine ungültige Koordinate.");
    }
    set_ascii_split_for_test(std::nullopt);
}

// A split pass welds each chunk's corners on its own before the weld joins the chunks in file order; the
// vertex numbers, kept positions and triangles are the serial weld's: corners met again in later chunks and
// across chunk edges, zeros of both signs (the first one met is kept), a mesh of one position, a table that
// grows midway, positions met again after tens of thousands of others, overflows anywhere, and vertices as
// dense as the grammar allows.
TEST_F(StlReader, ASplitWeldNumbersVerticesAsTheSerialWeld) {
    auto zeros = test::grid_triangles(12);
    for (std::size_t t = 0; t < zeros.size(); ++t)
        for (auto& corner : zeros[t])
            for (float& c : corner)
                if (c == 0) c = t % 2 == 0 ? -0.0f : 0.0f;
    const std::vector<StlTriangle> one(40, StlTriangle{{{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}});
    const auto soup =
        random_soup(3000, 11, [](std::uint32_t r) { return static_cast<float>(r % 4096) / 4.0f; });
    auto far =
        random_soup(11'000, 13, [](std::uint32_t r) { return static_cast<float>(r % 100'000) / 8.0f; });
    far.insert(far.end(), far.begin(), far.end());
    // The fourth position overflows a weld of three in the middle of a triangle, and no new one comes after.
    const std::array<float, 3> a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0}, d{1, 1, 0};
    std::vector<StlTriangle> last_new = {{{a, b, c}}, {{a, d, b}}};
    last_new.resize(12, {{a, c, b}});
    struct Mesh {
        const char* name;
        std::vector<StlTriangle> triangles;
        std::vector<std::size_t> vertex_limits;
        std::vector<AsciiSplit> splits;
    };
    const std::vector<AsciiSplit> small = {{.chunk_bytes = 13, .lookahead_bytes = 64, .threads = 3},
                                           {.chunk_bytes = 97, .lookahead_bytes = 200, .threads = 4},
                                           {.chunk_bytes = 1000, .lookahead_bytes = 4096, .threads = 2},
                                           {.chunk_bytes = 8 << 20, .lookahead_bytes = 4096, .threads = 2}};
    // Chunk edges at every place in a few facets.
    std::vector<AsciiSplit> every_edge;
    for (std::size_t bytes = 10; bytes < 200; bytes += 3)
        every_edge.push_back({.chunk_bytes = bytes, .lookahead_bytes = 64, .threads = 2});
    const std::vector<Mesh> meshes = {
        {"grid", test::grid_triangles(12), {1, 2, 3, 5, 7, 60, 169, 1000}, small},
        {"signed zeros", zeros, {3, 1000}, small},
        {"one position", one, {1, 1000}, small},
        {"overflow on the last new position", last_new, {3}, every_edge},
        {"growing", soup, {4000, 9000}, {small[1], small[2], small[3]}},
        {"met again far on", far, {70'000}, {small[3]}},
    };
    for (const auto& mesh : meshes) {
        std::string text = test::ascii_stl(mesh.triangles);
        const fs::path p = write("w.stl", text);
        // The same mesh with blanks past every lookahead in a vertex midway: the split weld turns to the
        // serial one there.
        const std::size_t at = text.find("vertex ", text.size() / 2) + 7;
        const fs::path spaced = write("s.stl", text.insert(at, 5000, ' '));
        for (const std::size_t vertices : mesh.vertex_limits) {
            const StlLimits limits{.unwelded_max_triangles = 0,
                                   .welded_max_triangles = 100'000,
                                   .welded_max_vertices = vertices,
                                   .cluster_target = 1000};
            set_ascii_split_for_test(AsciiSplit{.threads = 1});
            const std::string serial = decode_answer(p, limits);
            for (const auto& split : mesh.splits) {
                set_ascii_split_for_test(split);
                EXPECT_EQ(decode_answer(p, limits), serial)
                    << mesh.name << ", " << vertices << " vertices, chunk " << split.chunk_bytes;
                EXPECT_EQ(decode_answer(spaced, limits), serial)
                    << mesh.name << " spaced, " << vertices << " vertices, chunk " << split.chunk_bytes;
            }
        }
    }
    // Vertices as densely as the grammar allows, a word and three one-digit numbers with a blank each: a
    // helper holds as many corners as a chunk of that text can start, at every chunk edge.
    std::string packed = "solid p\n";
    for (int t = 0; t < 60; ++t)
        for (int k = 0; k < 3; ++k)
            packed += "vertex " + std::to_string((t + k) % 10) + ' ' + std::to_string((t / 10 + k) % 10) +
                      ' ' + std::to_string(k) + ' ';
    const fs::path dense = write("d.stl", packed + "\nendsolid p\n");
    const StlLimits weld_all{.unwelded_max_triangles = 0,
                             .welded_max_triangles = 100'000,
                             .welded_max_vertices = 1000,
                             .cluster_target = 1000};
    set_ascii_split_for_test(AsciiSplit{.threads = 1});
    const std::string dense_serial = decode_answer(dense, weld_all);
    EXPECT_EQ(dense_serial.rfind("60:", 0), 0u) << dense_serial;
    for (const auto& split : every_edge) {
        set_ascii_split_for_test(split);
        EXPECT_EQ(decode_answer(dense, weld_all), dense_serial) << "packed, chunk " << split.chunk_bytes;
    }
    set_ascii_split_for_test(std::nullopt);
    // What the serial weld answers there, for the cases that only a split weld could get wrong.
    const StlLimits weld{.unwelded_max_triangles = 0,
                         .welded_max_triangles = 100'000,
                         .welded_max_vertices = 100'000,
                         .cluster_target = 1000};
    set_ascii_split_for_test(small[0]);
    auto kept = decode_stl_source_axes(write("z.stl", test::ascii_stl(zeros)), weld);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->positions.size(), 169u);
    EXPECT_TRUE(std::signbit(kept->positions[0][0]) && std::signbit(kept->positions[0][1]));
    set_ascii_split_for_test(small[3]);
    auto again = decode_stl_source_axes(write("f.stl", test::ascii_stl(far)), weld);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->triangles.size(), far.size());
    EXPECT_EQ(again->triangles[11'000], again->triangles[0]);
    EXPECT_EQ(decode_error("o.stl", test::ascii_stl(one), weld),
              "STL enthält keine darstellbare Dreiecksgeometrie.");
    set_ascii_split_for_test(std::nullopt);
}

// A weld outgrowing its vertex limit stops its pass once the triangle it overflowed in is whole: a fault in
// that triangle is the file's, one after it is never met by the weld. The file is mended before the
// clustering reads it, so the answers tell the two apart.
TEST_F(StlReader, AWeldOverflowStopsItsPassOnlyOnceItsTriangleIsWhole) {
    const std::string text = test::ascii_stl(test::grid_triangles(6));
    // The first coordinate after the n-th "vertex" made invalid, the size kept.
    auto with_fault = [&](std::size_t n) {
        std::string bytes = text;
        std::size_t at = 0;
        for (std::size_t k = 0; k <= n; ++k)
            at = bytes.find("vertex ", at) + 7;
        bytes.replace(at, bytes.find(' ', at) - at, bytes.find(' ', at) - at, 'x');
        return bytes;
    };
    const fs::path p = dir / "o.stl";
    int passes = 0;
    set_pass_hook_for_test([&] {
        if (++passes == 3) test::write_file(p, text);
    });
    auto answer = [&](const std::string& bytes, const StlLimits& limits, const AsciiSplit& split) {
        test::write_file(p, bytes);
        passes = 0;
        set_ascii_split_for_test(split);
        return decode_answer(p, limits);
    };
    const std::vector<AsciiSplit> splits = {{.chunk_bytes = 13, .lookahead_bytes = 64, .threads = 3},
                                            {.chunk_bytes = 40, .lookahead_bytes = 200, .threads = 2},
                                            {.chunk_bytes = 97, .lookahead_bytes = 200, .threads = 4},
                                            {.chunk_bytes = 1000, .lookahead_bytes = 4096, .threads = 3}};
    // The grid's 4th, 5th, 6th and 7th vertices come at corners 5, 7, 8 and 13: the last corner of a
    // triangle, its middle one, and so on.
    for (const std::size_t vertices : {3, 4, 5, 6}) {
        const StlLimits limits{.unwelded_max_triangles = 0,
                               .welded_max_triangles = 1000,
                               .welded_max_vertices = vertices,
                               .cluster_target = 1000};
        for (std::size_t n = 0; n < 18; ++n) {
            const std::string bytes = with_fault(n);
            const std::string serial = answer(bytes, limits, AsciiSplit{.threads = 1});
            for (const auto& split : splits)
                EXPECT_EQ(answer(bytes, limits, split), serial)
                    << vertices << " vertices, fault at corner " << n << ", chunk " << split.chunk_bytes;
        }
    }
    // The last vertex lost between the count and the weld: the weld's pass ends inside a triangle, and inside
    // the one an overflow waits for when it brings the fourth position.
    const std::array<float, 3> a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0}, d{1, 1, 0};
    std::vector<StlTriangle> late(30, {{a, b, c}});
    late.push_back({{a, d, b}});
    for (const std::string& whole : {text, test::ascii_stl(late)}) {
        std::string cut = whole;
        cut.replace(cut.rfind("vertex"), 6, "xxxxxx");
        set_pass_hook_for_test([&] {
            if (++passes == 2) test::write_file(p, cut);
        });
        for (const std::size_t vertices : {3, 1000})
            for (const auto& split : splits)
                EXPECT_EQ(answer(whole,
                                 {.unwelded_max_triangles = 0,
                                  .welded_max_triangles = 1000,
                                  .welded_max_vertices = vertices,
                                  .cluster_target = 1000},
                                 split),
                          "ASCII-STL enthält ein unvollständiges Dreieck.")
                    << vertices << " vertices, chunk " << split.chunk_bytes;
    }
    set_pass_hook_for_test([&] {
        if (++passes == 3) test::write_file(p, text);
    });
    const StlLimits four{.unwelded_max_triangles = 0,
                         .welded_max_triangles = 1000,
                         .welded_max_vertices = 4,
                         .cluster_target = 1000};
    for (const auto& split : splits) {
        EXPECT_EQ(answer(with_fault(8), four, split), "ASCII-STL enthält eine ungültige Koordinate.");
        EXPECT_TRUE(answer(with_fault(9), four, split).starts_with("72:"));
    }
    set_pass_hook_for_test({});
    set_ascii_split_for_test(std::nullopt);
}

// An allocation of the decoding thread failing anywhere in a split pass (starting its helpers too) throws to
// the caller, and never leaves a helper waiting for a slot.
TEST_F(StlReader, AnAllocationFailingAnywhereInASplitPassThrowsToTheCaller) {
    const auto soup = random_soup(40, 3, [](std::uint32_t r) { return static_cast<float>(r % 1000) / 8.0f; });
    const fs::path p = write("s.stl", test::ascii_stl(soup));
    set_ascii_split_for_test(AsciiSplit{.chunk_bytes = 64, .lookahead_bytes = 256, .threads = 3});
    for (const auto& limits : {kWhole, kWeld, kCluster}) {
        const std::string whole = decode_answer(p, limits);
        for (long n = 0;; ++n) {
            std::optional<std::string> answer;
            allocations_until_failure = n;
            try {
                answer = decode_answer(p, limits);
            } catch (const std::bad_alloc&) {
            }
            const bool failed_one = allocations_until_failure < 0;
            allocations_until_failure = -1;
            if (!failed_one) {
                EXPECT_EQ(answer, whole);
                break;
            }
        }
    }
    set_ascii_split_for_test(std::nullopt);
}

TEST_F(StlReader, BinaryCornersMustBeFiniteButNormalsAreNotRead) {
    std::string bytes = test::binary_stl(kTwo);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::string normal = bytes;
    std::memcpy(normal.data() + 84, &nan, 4);
    EXPECT_EQ(decode_error("n.stl", normal), "ok");
    std::string corner = bytes;
    std::memcpy(corner.data() + 84 + 50 + 12 + 20, &nan, 4);
    EXPECT_EQ(decode_error("c.stl", corner), "STL enthält eine ungültige Gleitkommazahl.");
}

TEST_F(StlReader, ABinaryFileOfSeveralReadBlocksIsReadInOrderAndFailsAtAnyRecord) {
    // Records are read 16,384 at a time: 40,000 make three reads, the last one short.
    const auto soup =
        random_soup(40'000, 11, [](std::uint32_t r) { return static_cast<float>(r % 100'000) / 8.0f; });
    const StlLimits unwelded{.unwelded_max_triangles = 40'000,
                             .welded_max_triangles = 40'000,
                             .welded_max_vertices = 120'000,
                             .cluster_target = 1000};
    const std::string bytes = test::binary_stl(soup);
    auto mesh = decode_stl_source_axes(write("b.stl", bytes), unwelded);
    ASSERT_TRUE(mesh) << mesh.error();
    ASSERT_EQ(mesh->positions.size(), soup.size() * 3);
    for (std::size_t t = 0; t < soup.size(); ++t)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(mesh->positions[t * 3 + k], soup[t][k]) << t;

    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const std::size_t record : {0, 16'383, 16'384, 32'768, 39'999}) {
        std::string faulty = bytes;
        std::memcpy(faulty.data() + 84 + 50 * record + 12 + 32, &nan, 4);
        for (const auto& limits : {unwelded, kCluster})
            EXPECT_EQ(decode_error("f.stl", faulty, limits), "STL enthält eine ungültige Gleitkommazahl.")
                << record;
    }
}

TEST_F(StlReader, WeldingMergesEqualCornersAndDropsCollapsedTriangles) {
    // -0 and 0 weld; the third triangle's corners all weld into two vertices and it is dropped.
    const std::vector<StlTriangle> t{{{{-0.0f, 0, 0}, {1, 0, 0}, {0, 1, 0}}},
                                     {{{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
                                     {{{1, 0, 0}, {1, 0, 0}, {0, 1, 0}}}};
    auto unwelded = decode_stl_source_axes(write("u.stl", test::binary_stl(t)), kWhole);
    ASSERT_TRUE(unwelded);
    EXPECT_EQ(unwelded->triangles.size(), 3u); // small files keep degenerate triangles
    auto welded = decode_stl_source_axes(write("w.stl", test::binary_stl(t)), kWeld);
    ASSERT_TRUE(welded);
    EXPECT_EQ(welded->positions.size(), 4u);
    EXPECT_EQ(welded->triangles, (std::vector<Triangle32>{{0, 1, 2}, {0, 2, 3}}));
    EXPECT_EQ(welded->source_triangles, 3u);
    // A weld overflow turns to clustering instead of failing.
    auto overflowed =
        decode_stl_source_axes(write("o.stl", test::binary_stl(t)), {.unwelded_max_triangles = 0,
                                                                     .welded_max_triangles = 1000,
                                                                     .welded_max_vertices = 2,
                                                                     .cluster_target = 1000});
    ASSERT_TRUE(overflowed) << overflowed.error();
    EXPECT_EQ(overflowed->triangles.size(), 2u);
}

TEST_F(StlReader, WeldingNumbersVerticesAsAnOrderedMapWould) {
    // Corners from a few shared values (zeros of both signs among them) mixed with corners met once: enough
    // distinct ones that the weld's table grows while the pass runs.
    std::mt19937 random(28);
    const float shared[] = {-0.0f, 0.0f, 1.0f, -1.0f, 0.5f, 2.0f};
    std::vector<StlTriangle> soup(3000);
    for (auto& t : soup)
        for (auto& corner : t)
            for (auto& c : corner)
                c = random() % 3 == 0 ? shared[random() % 6] : static_cast<float>(random() % 100'000) * 0.25f;
    std::map<std::array<float, 3>, std::uint32_t> ids; // -0 == 0 in the map's float order
    std::vector<Triangle32> expected;
    for (const auto& t : soup) {
        Triangle32 v{};
        for (int k = 0; k < 3; ++k)
            v[k] = ids.try_emplace(t[k], static_cast<std::uint32_t>(ids.size())).first->second;
        if (v[0] != v[1] && v[1] != v[2] && v[0] != v[2]) expected.push_back(v);
    }
    auto welded =
        decode_stl_source_axes(write("soup.stl", test::binary_stl(soup)), {.unwelded_max_triangles = 0,
                                                                           .welded_max_triangles = 3000,
                                                                           .welded_max_vertices = 9000,
                                                                           .cluster_target = 1000});
    ASSERT_TRUE(welded) << welded.error();
    ASSERT_GT(ids.size(), 4096u);
    EXPECT_EQ(welded->positions.size(), ids.size());
    EXPECT_EQ(welded->triangles, expected);
}

TEST_F(StlReader, StreamingClusteringMergesCellsAndReportsItsTwoFailures) {
    auto grid = decode_stl_source_axes(write("g.stl", test::binary_stl(test::grid_triangles(20))), kCluster);
    ASSERT_TRUE(grid) << grid.error();
    EXPECT_EQ(grid->source_triangles, 800u);
    EXPECT_GT(grid->triangles.size(), 0u);
    EXPECT_LE(grid->triangles.size(), 800u);

    const std::vector<StlTriangle> point(3, {{{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}});
    EXPECT_EQ(decode_error("p.stl", test::binary_stl(point), kCluster),
              "STL-Geometrie besitzt keine darstellbare Ausdehnung.");
    // Target 1: even 8 cells leave more than one distinct triangle.
    EXPECT_EQ(decode_error("t.stl", test::binary_stl(test::grid_triangles(20)), {.cluster_target = 1}),
              "STL lässt sich nicht auf ein darstellbares Budget reduzieren.");

    // Two triangles over the same three cells in another corner order are kept once, as the first.
    const std::vector<StlTriangle> twice{{{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}},
                                         {{{0, 4, 0}, {0, 0, 0}, {4, 0, 0}}}};
    auto once = decode_stl_source_axes(write("d.stl", test::binary_stl(twice)), kCluster);
    ASSERT_TRUE(once) << once.error();
    ASSERT_EQ(once->triangles.size(), 1u);
    EXPECT_EQ(once->triangles[0], (Triangle32{0, 1, 2}));
    EXPECT_EQ(once->positions[1], (Vec3{4, 0, 0}));
}

TEST_F(StlReader, StreamingClusteringAfterOverflowsGivesTheSearchsResult) {
    // 80,000 triangles under a target of 3,000: attempts overflow from 1,024 cells down, then one fits with
    // too few triangles and the grid is refined; each attempt starts from empty tables.
    auto mesh = decode_stl_source_axes(write("s.stl", test::binary_stl(test::grid_triangles(200, 1))),
                                       {.cluster_target = 3000});
    ASSERT_TRUE(mesh) << mesh.error();
    std::uint64_t digest = 1469598103934665603ull;
    for (const auto& t : mesh->triangles)
        for (const std::uint32_t i : t)
            digest = (digest ^ i) * 1099511628211ull;
    for (const auto& p : mesh->positions)
        for (const float f : p)
            digest = (digest ^ std::bit_cast<std::uint32_t>(f)) * 1099511628211ull;
    // Taken from the reader whose attempts each built their tables afresh: a table left over from an
    // overflowed attempt changes cluster numbers, means or the kept triangles.
    EXPECT_EQ(mesh->positions.size(), 1369u);
    EXPECT_EQ(mesh->triangles.size(), 2592u);
    EXPECT_EQ(digest, 0xae7cc2a89ce1054dull);
}

TEST_F(StlReader, StreamingClusteringForgetsTheLastCellBetweenAttempts) {
    // Extent 1,024: cells of 1 at the first attempt, 1/4 at the refined one. The middle triangle falls into
    // one cell only at the first, so the second keeps more and wins. The last corner ends the first attempt
    // in cell x = 1, where the first corner lands in the second: a cell remembered across attempts would
    // hand that corner a cluster of the first attempt.
    const std::vector<StlTriangle> soup{{{{0.3f, 0, 0}, {1024, 0, 0}, {0, 1024, 0}}},
                                        {{{100, 100, 0}, {100.3f, 100, 0}, {100, 100.3f, 0}}},
                                        {{{10, 10, 0}, {20, 10, 0}, {1.5f, 0, 0}}}};
    auto mesh = decode_stl_source_axes(write("r.stl", test::binary_stl(soup)), kCluster);
    ASSERT_TRUE(mesh) << mesh.error();
    ASSERT_EQ(mesh->positions.size(), 9u);
    EXPECT_EQ(mesh->triangles, (std::vector<Triangle32>{{0, 1, 2}, {3, 4, 5}, {6, 7, 8}}));
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_EQ(mesh->positions[i], soup[i / 3][i % 3]) << i;
}

// One clustering attempt at 1,024 cells along the longest side, corner by corner with ordered containers:
// clusters numbered as first met, each the mean of its corners summed in file order, and the first of the
// triangles over three distinct clusters in any corner order.
StlMesh reference_clustering(const std::vector<StlTriangle>& soup) {
    std::array<float, 3> low, high;
    low.fill(std::numeric_limits<float>::infinity());
    high.fill(-std::numeric_limits<float>::infinity());
    for (const auto& t : soup)
        for (const auto& c : t)
            for (int k = 0; k < 3; ++k) {
                low[k] = std::min(low[k], c[k]);
                high[k] = std::max(high[k], c[k]);
            }
    const float extent = std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
    const float size = extent / 1024.0f;
    std::map<std::array<std::uint32_t, 3>, std::uint32_t> numbers;
    std::vector<std::array<double, 3>> sums;
    std::vector<double> counts;
    std::set<std::array<std::uint32_t, 3>> seen;
    StlMesh mesh;
    for (const auto& t : soup) {
        Triangle32 id;
        for (int k = 0; k < 3; ++k) {
            std::array<std::uint32_t, 3> cell;
            for (int a = 0; a < 3; ++a)
                cell[a] =
                    static_cast<std::uint32_t>(std::clamp((t[k][a] - low[a]) / size, 0.0f, 1'048'575.0f));
            const auto [at, added] = numbers.emplace(cell, static_cast<std::uint32_t>(sums.size()));
            if (added) sums.push_back({0, 0, 0}), counts.push_back(0);
            id[k] = at->second;
            for (int a = 0; a < 3; ++a)
                sums[id[k]][a] += t[k][a];
            ++counts[id[k]];
        }
        std::array<std::uint32_t, 3> sorted = id;
        std::sort(sorted.begin(), sorted.end());
        if (sorted[0] == sorted[1] || sorted[1] == sorted[2] || !seen.insert(sorted).second) continue;
        mesh.triangles.push_back(id);
    }
    for (std::size_t n = 0; n < sums.size(); ++n)
        mesh.positions.push_back({static_cast<float>(sums[n][0] / counts[n]),
                                  static_cast<float>(sums[n][1] / counts[n]),
                                  static_cast<float>(sums[n][2] / counts[n])});
    return mesh;
}

// A wavy grid that shares most cells, then a soup that shares few, with negative coordinates and two far
// corners that give each axis a minimum of its own.
std::vector<StlTriangle> clustering_fixture(std::size_t count) {
    std::vector<StlTriangle> soup = test::grid_triangles(80, 0);
    for (auto& t : soup)
        for (auto& c : t)
            c = {c[0] * 3.1f - 100.0f, c[1] * 2.9f, std::sin(c[0] * 0.2f) * 7.0f + c[1] * 0.01f};
    auto rest = random_soup(count, 5,
                            [](std::uint32_t r) { return static_cast<float>(r % 60'001) / 64.0f - 400.0f; });
    soup.insert(soup.end(), rest.begin(), rest.end());
    soup.resize(count);
    soup.front()[1] = {-1000.0f, -700.0f, -300.0f};
    soup.back()[1] = {1000.0f, 900.0f, 600.0f};
    return soup;
}

TEST_F(StlReader, StreamingClusteringGivesTheMeansAndTrianglesOfCornerByCornerClustering) {
    // Counts leave one to three corners past each group of four, fill some blocks of the pass exactly, and
    // run past a read of 16,384 records.
    for (const std::size_t count : {3, 4'097, 8'192, 12'801, 20'002}) {
        const auto soup = clustering_fixture(count);
        const StlMesh expected = reference_clustering(soup);
        // A target of exactly what the first attempt keeps ends the search there.
        const StlLimits limits{.cluster_target = expected.triangles.size()};
        auto mesh = decode_stl_source_axes(write("c.stl", test::binary_stl(soup)), limits);
        ASSERT_TRUE(mesh) << count << ": " << mesh.error();
        ASSERT_EQ(mesh->triangles.size(), expected.triangles.size()) << count;
        EXPECT_EQ(mesh->triangles, expected.triangles) << count;
        ASSERT_EQ(mesh->positions.size(), expected.positions.size()) << count;
        for (std::size_t n = 0; n < expected.positions.size(); ++n)
            ASSERT_EQ(mesh->positions[n], expected.positions[n]) << count << " cluster " << n;
    }
}

TEST_F(StlReader, ACornerThatTurnsNonFiniteAfterTheBoundsFailsTheClustering) {
    const auto soup = clustering_fixture(20'002);
    const std::string bytes = test::binary_stl(soup);
    const StlLimits limits{.cluster_target = reference_clustering(soup).triangles.size()};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const std::size_t record : {0, 511, 512, 4'095, 4'096, 16'383, 16'384, 20'001}) {
        const fs::path p = write("n.stl", bytes);
        int passes = 0;
        // The bounds pass reads the file as it was; the clustering's pass after it meets the fault.
        set_pass_hook_for_test([&] {
            if (++passes != 2) return;
            std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(84 + 50 * record + 12 + 4 * (record % 9)));
            file.write(reinterpret_cast<const char*>(&nan), sizeof nan);
        });
        auto mesh = decode_stl_source_axes(p, limits);
        set_pass_hook_for_test({});
        ASSERT_FALSE(mesh) << record;
        EXPECT_EQ(mesh.error(), "STL enthält eine ungültige Gleitkommazahl.") << record;
    }
}

// Cells whose mean depends on the order its corners are summed in: x of 2^-52, 2^-52, 1 and 1 + 2^-23 (and
// nothing else). A small one added to a sum of 2 or more is half its last place and rounds away, so the sum
// is 2 + 2^-23 + 2^-51 when a small one comes before a large one, whose quarter rounds up to the float
// after 0.5, and 2 + 2^-23 when both large ones come first, whose quarter rounds to 0.5. Each probe puts
// its small corners at its first and second record, the large ones at the third and fourth, or the other
// way round.
struct OrderProbe {
    float y;
    std::array<std::size_t, 4> records;
    bool large_first = false;
};

std::vector<StlTriangle> order_fixture(std::size_t count, const std::vector<OrderProbe>& probes) {
    auto soup = clustering_fixture(count);
    const float small = std::ldexp(1.0f, -52), large[2] = {1.0f, 1.0f + std::ldexp(1.0f, -23)};
    float far = -990.0f; // the other corners each in a cell of their own, away from everything else
    for (const auto& probe : probes)
        for (int k = 0; k < 4; ++k) {
            const float x = (k < 2) == probe.large_first ? large[k % 2] : small;
            soup[probe.records[k]] = {{{x, probe.y, 550.0f}, {far, 890.0f, 590.0f}, {far, 895.0f, 595.0f}}};
            far += 5.0f;
        }
    return soup;
}

TEST_F(StlReader, ABinaryClusteringPassGivesTheResultOfOneThreadOnAnyNumberOfThreads) {
    // Seventeen groups of 16,384 records, the last of 100: more than the groups two threads keep in hand, so
    // their places are taken again. One probe's corners run across the middle of the first group, one's lie
    // in the second and third groups, and one's come in pairs of neighbours there: corners summed out of
    // file order within a group or across groups, or a run of them summed apart and added as a whole,
    // change a mean.
    const auto soup = order_fixture(16 * 16'384 + 100, {{850.0f, {8'190, 8'191, 8'192, 8'193}},
                                                        {860.0f, {17'000, 30'000, 33'000, 40'000}},
                                                        {870.0f, {20'000, 20'001, 36'000, 36'001}, true}});
    const StlMesh expected = reference_clustering(soup);
    const StlLimits limits{.cluster_target = expected.triangles.size()};
    const fs::path p = write("o.stl", test::binary_stl(soup));
    for (const unsigned threads : {0u, 1u, 5u}) {
        set_binary_threads_for_test(threads);
        auto mesh = decode_stl_source_axes(p, limits);
        set_binary_threads_for_test({});
        ASSERT_TRUE(mesh) << threads << ": " << mesh.error();
        EXPECT_EQ(mesh->triangles, expected.triangles) << threads;
        ASSERT_EQ(mesh->positions.size(), expected.positions.size()) << threads;
        std::size_t differing = 0;
        for (std::size_t n = 0; n < expected.positions.size(); ++n)
            differing += mesh->positions[n] != expected.positions[n];
        EXPECT_EQ(differing, 0u) << threads;
    }
    // The probes do what they are for: in file order the first two means round up, the third does not.
    std::vector<float> probed;
    for (const Vec3& position : expected.positions)
        if (position[2] == 550.0f) probed.push_back(position[0]);
    EXPECT_EQ(probed, (std::vector<float>{std::nextafter(0.5f, 1.0f), std::nextafter(0.5f, 1.0f), 0.5f}));
}

TEST_F(StlReader, ABinaryClusteringFaultCountsOnlyWhenNoLimitCameBefore) {
    // Two groups of a soup whose every triangle spans three cells even at 8 cells; a corner turns NaN after
    // the bounds pass. Under a target of 1 every attempt stops within its first triangles, so the search
    // ends as without the fault, however far ahead the groups were read; under a larger one it meets it.
    const auto soup =
        random_soup(16'384 + 500, 9, [](std::uint32_t r) { return static_cast<float>(r % 1000); });
    const std::string bytes = test::binary_stl(soup);
    const struct {
        std::size_t record;
        std::size_t target;
        const char* error;
    } cases[] = {{10'000, 1, "STL lässt sich nicht auf ein darstellbares Budget reduzieren."},
                 {16'390, 1, "STL lässt sich nicht auf ein darstellbares Budget reduzieren."},
                 {16'390, 1'000'000, "STL enthält eine ungültige Gleitkommazahl."}};
    for (const auto& c : cases)
        for (const unsigned threads : {0u, 1u, 4u}) {
            const fs::path p = write("f.stl", bytes);
            nan_after_bounds_pass(p, 84 + 50 * c.record + 12 + 4 * 5);
            set_binary_threads_for_test(threads);
            auto mesh = decode_stl_source_axes(p, {.cluster_target = c.target});
            set_binary_threads_for_test({});
            set_pass_hook_for_test({});
            ASSERT_FALSE(mesh) << c.record << " " << c.target << " " << threads;
            EXPECT_EQ(mesh.error(), c.error) << c.record << " " << threads;
        }
}

TEST_F(StlReader, ABinaryFaultEndsItsGroupWhereItIs) {
    // The records before the fault (which turns up after the bounds pass) all lie at one point, so they
    // make one cluster and keep no triangle; those after it in its group would hit the limits of a target
    // of 1 at once. A reader that went on past the fault would count a limit and search on instead of
    // failing.
    auto soup = random_soup(16'384 + 500, 9, [](std::uint32_t r) { return static_cast<float>(r % 1000); });
    const Vec3 point = soup[0][0];
    for (std::size_t t = 0; t < 700; ++t)
        soup[t] = {{point, point, point}};
    const std::string bytes = test::binary_stl(soup);
    for (const std::size_t record : {100, 650})
        for (const unsigned threads : {0u, 1u, 4u}) {
            const fs::path p = write("f.stl", bytes);
            nan_after_bounds_pass(p, 84 + 50 * record + 12);
            set_binary_threads_for_test(threads);
            auto mesh = decode_stl_source_axes(p, {.cluster_target = 1});
            set_binary_threads_for_test({});
            set_pass_hook_for_test({});
            ASSERT_FALSE(mesh) << record << " " << threads;
            EXPECT_EQ(mesh.error(), "STL enthält eine ungültige Gleitkommazahl.") << record << " " << threads;
        }
}

TEST_F(StlReader, ABinaryFileChangedBeforeAClusteringPassIsRefused) {
    const std::string bytes = test::binary_stl(clustering_fixture(20'002));
    const struct {
        int pass; // 1: the bounds, 2: the first attempt
        std::string bytes;
    } cases[] = {{1, bytes + "x"}, {2, bytes + "x"}, {2, bytes.substr(0, bytes.size() - 50)}};
    for (const auto& c : cases)
        for (const unsigned threads : {0u, 3u}) {
            const fs::path p = write("c.stl", bytes);
            int passes = 0;
            set_pass_hook_for_test([&] {
                if (++passes == c.pass) test::write_file(p, c.bytes);
            });
            set_binary_threads_for_test(threads);
            auto mesh = decode_stl_source_axes(p, kCluster);
            set_binary_threads_for_test({});
            set_pass_hook_for_test({});
            ASSERT_FALSE(mesh) << c.pass << " " << threads;
            EXPECT_EQ(mesh.error(), "STL-Datei wurde während des Lesens verändert.")
                << c.pass << " " << threads;
        }
}

TEST_F(StlReader, AFileChangedBetweenPassesIsRefused) {
    const fs::path p = write("grow.stl", test::ascii_stl(kTwo));
    int passes = 0;
    set_pass_hook_for_test([&] {
        if (++passes == 2) test::write_file(p, test::ascii_stl(kTwo) + "\n");
    });
    auto mesh = decode_stl_source_axes(p, kWhole);
    set_pass_hook_for_test({});
    ASSERT_FALSE(mesh);
    EXPECT_EQ(mesh.error(), "STL-Datei wurde während des Lesens verändert.");

    // Same size, more triangles than counted: the unwelded pass notices the surplus.
    const std::string one = "vertex 0 0 0 vertex 1 0 0 vertex 0 1 0 ";
    const std::string two = "vertex 0 0 0 vertex 1 0 0 vertex 0 1 0 vertex 0 0 0 vertex 1 0 0 vertex 0 1 0 ";
    const fs::path q = write("swap.stl", one + std::string(two.size() - one.size(), ' '));
    passes = 0;
    set_pass_hook_for_test([&] {
        if (++passes == 2) test::write_file(q, two);
    });
    auto surplus = decode_stl_source_axes(q, kWhole);
    set_pass_hook_for_test({});
    ASSERT_FALSE(surplus);
    EXPECT_EQ(surplus.error(), "STL-Datei wurde während des Lesens verändert.");
}

// A failed allocation fails its own load and leaves the decode lock to the next one.
TEST_F(StlReader, AFailedAllocationFailsOnlyItsOwnLoad) {
    viewer_scene::BudgetGuard guard(300'000, true);
    const fs::path p = write("m.stl", test::binary_stl(kTwo));
    set_pass_hook_for_test([] { throw std::bad_alloc(); });
    EXPECT_THROW(static_cast<void>(load_stl_viewer_scene(p)), std::bad_alloc);
    EXPECT_THROW(static_cast<void>(render_stl_thumbnail(p, 64)), std::bad_alloc);
    set_pass_hook_for_test({});
    EXPECT_FALSE(MESH_PARSE_LOCK().poisoned());
    auto scene = load_stl_viewer_scene(p);
    EXPECT_TRUE(scene) << scene.error();
}

TEST_F(StlReader, ViewerSceneTurnsZUpIntoYUpAndMarksDroppedTriangles) {
    viewer_scene::BudgetGuard guard(300'000, true);
    const std::vector<StlTriangle> t{{{{0, 0, 0}, {2, 0, 0}, {0, 0, 4}}}};
    auto scene = load_stl_viewer_scene(write("up.stl", test::binary_stl(t)));
    ASSERT_TRUE(scene) << scene.error();
    EXPECT_EQ(scene->sourceUpAxis, "z");
    EXPECT_FALSE(scene->sampled);
    EXPECT_EQ(scene->format, "stl");
    // (x, y, z) -> (x, z, -y): the file's z extent (4) becomes y, the largest side, spanning -1..1.
    EXPECT_FLOAT_EQ(scene->vertices[6 * 2 + 1], 1.0f);
    EXPECT_FLOAT_EQ(scene->vertices[6 * 1 + 0], 0.5f);

    std::vector<Vec3> axes{{1, 2, 3}};
    to_viewer_axes(axes);
    EXPECT_EQ(axes[0], (Vec3{1, 3, -2}));

    // Over the unwelded limit (budget 1 -> 1 triangle) the weld drops the collapsed triangle: sampled.
    viewer_scene::BudgetGuard tiny(1, true);
    const std::vector<StlTriangle> w{{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}},
                                     {{{1, 0, 0}, {1, 0, 0}, {0, 1, 0}}}};
    auto welded = load_stl_viewer_scene(write("w.stl", test::binary_stl(w)));
    ASSERT_TRUE(welded) << welded.error();
    EXPECT_EQ(welded->primitiveCount, 1u);
    EXPECT_EQ(welded->sourcePrimitiveCount, 2u);
    EXPECT_TRUE(welded->sampled);
}

// Damaged files of both kinds end in a message or a mesh, never in a crash (run under the sanitizers).
TEST_F(StlReader, TruncatedAndBitFlippedFilesNeverCrash) {
    std::mt19937 random(28);
    const std::vector<StlTriangle> grid = test::grid_triangles(3);
    for (const auto& original : {test::binary_stl(grid), test::ascii_stl(grid)}) {
        for (int round = 0; round < 60; ++round) {
            std::string bytes = original;
            if (round % 3 == 0) bytes.resize(random() % bytes.size());
            for (int flips = 0; flips < 1 + round % 4; ++flips)
                if (!bytes.empty()) bytes[random() % bytes.size()] ^= static_cast<char>(1u << (random() % 8));
            for (const auto& limits : {kWhole, kWeld, kCluster}) {
                auto mesh = decode_stl_source_axes(write("f.stl", bytes), limits);
                if (!mesh) continue;
                for (const auto& t : mesh->triangles)
                    for (const auto i : t)
                        ASSERT_LT(i, mesh->positions.size());
            }
        }
    }
}

// The fixture builders checked once against an independent reader.
TEST_F(StlReader, FixturesAreReadByAssimpWithTheirFaceCounts) {
    const auto grid = test::grid_triangles(3);
    for (const auto& [name, bytes] :
         {std::pair{"b.stl", test::binary_stl(grid)}, {"a.stl", test::ascii_stl(grid)}}) {
        const fs::path p = write(name, bytes);
        const std::string output = test::command_output("assimp info '" + p.string() + "'");
        EXPECT_NE(output.find("Faces:              18"), std::string::npos) << name << "\n" << output;
        auto mesh = decode_stl_source_axes(p, kWhole);
        ASSERT_TRUE(mesh);
        EXPECT_EQ(mesh->triangles.size(), 18u);
    }
}

TEST_F(StlReader, ThumbnailIsDrawnWithTheRasterizer) {
    auto image = render_stl_thumbnail(write("t.stl", test::binary_stl(test::grid_triangles(4, 1))), 200);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 200u);
    EXPECT_EQ(image->pixels.size(), 200u * 200 * 3);
    auto damaged = render_stl_thumbnail(write("d.stl", test::binary_stl(kTwo).substr(0, 120)), 200);
    ASSERT_FALSE(damaged);
}

} // namespace
} // namespace kestrova::mesh_preview
