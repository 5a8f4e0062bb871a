// The OBJ, PLY, 3DS, DXF, COLLADA and 3MF readers against the standard tools on the same files, in one run.
//
//   scene3d_readers [--full] [--only NAME] [folder]
//
// Makes an OBJ near its 256 MiB read limit and a DXF near its 128 MiB size limit (an eighth of each without
// --full) and compares one viewer load with `wc -l`; a binary and an ASCII PLY and a 3DS (the largest
// 16-bit grid) are compared with `assimp info`; a COLLADA document near its 256 MiB read limit with
// `xmllint --stream`, and a 3MF whose model part inflates to near 128 MiB with `unzip -p | xmllint --stream`
// (again an eighth without --full). Every load runs in a child process of its own and prints its
// peak RSS. Figures are printed, never judged.

#include "bench_timing.hpp"
#include "fixtures/model_builders.hpp"
#include "scene3d/dxf_preview.hpp"
#include "scene3d/legacy_mesh_preview.hpp"
#include "scene3d/mesh_preview_dae.hpp"
#include "scene3d/ply_preview.hpp"
#include "scene3d/three_mf_preview.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

double command_ms(const std::string& command) {
    return bench::best_ms(3, [&] {
        if (std::system(command.c_str()) != 0) fmt::print(stderr, "failed: {}\n", command);
    });
}

// `--only NAME`: the rows whose name holds NAME, and only their files (for a profiler).
std::string only;

bool wanted(std::string_view name) {
    return name.find(only) != std::string_view::npos;
}

// Whether a row of this format is wanted, so its file is made.
bool format_wanted(std::string_view format) {
    return wanted(format) || only.find(format) != std::string::npos;
}

// Digests are taken only in one untimed load after the timed ones.
bool describing = false;

template <class... L> std::string digest_of(const L&... lists) {
    if (!describing) return {};
    bench::Digest digest;
    (digest.add(lists), ...);
    return digest.text();
}

// One load in a child: best of three, then the answer with its digest and the peak RSS.
void measure(const std::string& name, const std::function<std::string()>& load, const std::string& tool,
             const std::function<double()>& tool_ms_of) {
    if (!wanted(name)) return;
    const double tool_ms = tool_ms_of();
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        std::string answer;
        const double ms = bench::best_ms(3, [&] { answer = load(); });
        describing = true;
        answer = load();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        fmt::print("  {:<18} {:9.1f} ms  {:<26} {:9.1f} ms  ratio {:5.2f}  peak RSS {:5} MiB  {}\n", name, ms,
                   tool, tool_ms, ms / tool_ms, usage.ru_maxrss / 1024, answer);
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

template <class R> std::string summary(const R& scene) {
    if (!scene) return scene.error();
    return fmt::format("{} of {} primitives, {}", scene->primitiveCount, scene->sourcePrimitiveCount,
                       digest_of(scene->vertices, scene->indices));
}

// Vertex lines up to the size, then faces: the reader reads the whole text up to its byte limit.
void write_obj(const fs::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::uint64_t written = 0, vertices = 0;
    const std::uint64_t faces = 240'000;
    while (written + faces * 40 < bytes) {
        const std::string line = fmt::format("v {:.6f} {:.6f} {:.6f}\n", (vertices % 1000) * 0.01,
                                             (vertices / 1000 % 1000) * 0.01, vertices * 1e-7);
        out << line;
        written += line.size();
        ++vertices;
    }
    for (std::uint64_t i = 0; i < faces; ++i) {
        const std::uint64_t a = 1 + (i * 7919) % (std::min<std::uint64_t>(vertices, 1'500'000) - 2);
        out << fmt::format("f {} {} {}\n", a, a + 1, a + 2);
    }
}

// LINE entities, then a long comment section: within the group, entity and geometry limits.
void write_dxf(const fs::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::uint64_t written = 0;
    auto put = [&](const std::string& s) {
        out << s;
        written += s.size();
    };
    put("0\nSECTION\n2\nENTITIES\n");
    const std::uint64_t lines = bytes / 400;
    for (std::uint64_t i = 0; i < lines; ++i)
        put(fmt::format("0\nLINE\n8\n0\n10\n{:.4f}\n20\n{:.4f}\n30\n0.0\n11\n{:.4f}\n21\n{:.4f}\n31\n0.0\n",
                        (i % 700) * 1.5, (i / 700) * 1.5, (i % 700) * 1.5 + 1, (i / 700) * 1.5 + 1));
    put("0\nENDSEC\n0\nSECTION\n2\nOBJECTS\n");
    const std::string comment = "999\n" + std::string(250, 'c') + "\n";
    while (written + comment.size() + 20 < bytes)
        put(comment);
    put("0\nENDSEC\n0\nEOF\n");
}

// Geometries of many floats and few triangles, so the whole document is read (no early stop).
void write_dae(const fs::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::uint64_t written = 0;
    auto put = [&](const std::string& s) {
        out << s;
        written += s.size();
    };
    put("<?xml version=\"1.0\"?>\n<COLLADA version=\"1.4.1\"><library_geometries>\n");
    std::string floats;
    for (int i = 0; i < 300'000; ++i)
        floats += fmt::format("{:.4f} ", (i % 977) * 0.37 + i * 1e-5);
    std::string indices;
    for (int i = 0; i < 40; ++i)
        indices += fmt::format("{} {} {} ", i, i + 1, i + 2);
    for (std::uint64_t g = 0; written + floats.size() + 1'000 < bytes; ++g)
        put(fmt::format(
            "<geometry id=\"g{0}\"><mesh><source id=\"p{0}\"><float_array id=\"a{0}\">{1}</float_array>"
            "<technique_common><accessor source=\"#a{0}\" stride=\"3\"/></technique_common></source>"
            "<vertices id=\"v{0}\"><input semantic=\"POSITION\" source=\"#p{0}\"/></vertices>"
            "<triangles count=\"40\"><input semantic=\"VERTEX\" source=\"#v{0}\" offset=\"0\"/><p>{2}</p>"
            "</triangles></mesh></geometry>\n",
            g, floats, indices));
    put("</library_geometries></COLLADA>\n");
}

// Objects of 100,000 vertices and triangles up to the size; the build draws the first.
void write_3mf(const fs::path& folder, const fs::path& package, std::uint64_t bytes) {
    fs::create_directories(folder / "3D");
    {
        std::ofstream out(folder / "3D" / "3dmodel.model", std::ios::binary);
        std::uint64_t written = 0;
        auto put = [&](const std::string& s) {
            out << s;
            written += s.size();
        };
        put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" "
            "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"><resources>\n");
        for (unsigned id = 1; written + 10'000'000 < bytes; ++id) {
            put(fmt::format("<object id=\"{}\" type=\"model\"><mesh><vertices>\n", id));
            for (unsigned i = 0; i < 100'000; ++i)
                put(fmt::format("<vertex x=\"{:.3f}\" y=\"{:.3f}\" z=\"{:.3f}\"/>\n", (i % 300) * 0.5,
                                (i / 300) * 0.5, id * 0.1));
            put("</vertices><triangles>\n");
            for (unsigned i = 0; i + 2 < 100'002; ++i)
                put(fmt::format("<triangle v1=\"{}\" v2=\"{}\" v3=\"{}\"/>\n", i % 99'998, i % 99'998 + 1,
                                i % 99'998 + 2));
            put("</triangles></mesh></object>\n");
        }
        put("</resources><build><item objectid=\"1\"/></build></model>\n");
    }
    fs::remove(package);
    const std::string command =
        "cd " + bench::quoted(folder) + " && zip -q -r " + bench::quoted(package) + " 3D >/dev/null";
    if (std::system(command.c_str()) != 0) fmt::print(stderr, "failed: {}\n", command);
}

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace

int main(int argc, char** argv) {
    bool full = false;
    fs::path folder = fs::temp_directory_path() / "kestrova-bench-readers";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--full") == 0)
            full = true;
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else
            folder = argv[i];
    }
    fs::create_directories(folder);
    const std::uint64_t scale = full ? 1 : 8;

    const fs::path obj = folder / "big.obj", dxf = folder / "big.dxf";
    if (format_wanted("OBJ")) write_obj(obj, (std::uint64_t{256} << 20) / scale);
    if (format_wanted("DXF")) write_dxf(dxf, (std::uint64_t{128} << 20) / scale - 64);
    const fs::path ply_binary = folder / "grid_binary.ply", ply_ascii = folder / "grid_ascii.ply";
    const fs::path three_ds = folder / "grid.3ds";
    if (format_wanted("PLY")) {
        write(ply_binary, test::grid_binary_ply(full ? 1000 : 300));
        write(ply_ascii, test::grid_ascii_ply(full ? 1000 : 300));
    }
    if (format_wanted("3DS")) write(three_ds, test::grid_3ds(180));

    const fs::path dae = folder / "big.dae", three_mf = folder / "big.3mf";
    if (format_wanted("DAE")) write_dae(dae, (std::uint64_t{256} << 20) / scale - 4096);
    if (format_wanted("3MF")) write_3mf(folder / "3mf", three_mf, (std::uint64_t{128} << 20) / scale - 4096);

    auto mib = [](const fs::path& p) { return fs::exists(p) ? fs::file_size(p) >> 20 : 0; };
    fmt::print("OBJ {} MiB, DXF {} MiB, DAE {} MiB, 3MF {} MiB inflating to {} MiB (--full for the limits)\n",
               mib(obj), mib(dxf), mib(dae), mib(three_mf), mib(folder / "3mf" / "3D" / "3dmodel.model"));
    auto wc = [](const fs::path& p) {
        return [p] { return command_ms("wc -l " + bench::quoted(p) + " >/dev/null"); };
    };
    auto assimp = [](const fs::path& p) {
        return [p] { return command_ms("assimp info " + bench::quoted(p) + " >/dev/null 2>&1"); };
    };
    measure(
        "OBJ viewer load", [&] { return summary(legacy_mesh_preview::load_obj_viewer_scene(obj)); }, "wc -l",
        wc(obj));
    measure(
        "DXF viewer load", [&] { return summary(dxf_preview::load_dxf_viewer_scene(dxf)); }, "wc -l",
        wc(dxf));
    measure(
        "PLY binary load", [&] { return summary(ply_preview::load_ply_viewer_scene(ply_binary)); },
        "assimp info", assimp(ply_binary));
    measure(
        "PLY ASCII load", [&] { return summary(ply_preview::load_ply_viewer_scene(ply_ascii)); },
        "assimp info", assimp(ply_ascii));
    measure(
        "3DS viewer load", [&] { return summary(legacy_mesh_preview::load_3ds_viewer_scene(three_ds)); },
        "assimp info", assimp(three_ds));
    measure(
        "DAE viewer load", [&] { return summary(mesh_preview::load_dae_viewer_scene(dae)); },
        "xmllint --stream", [&] { return command_ms("xmllint --stream --noout " + bench::quoted(dae)); });
    measure(
        "3MF viewer load", [&] { return summary(three_mf_preview::load_3mf_viewer_scene(three_mf)); },
        "unzip -p | xmllint",
        [&] {
            return command_ms("unzip -p " + bench::quoted(three_mf) +
                              " 3D/3dmodel.model | xmllint --stream --noout -");
        });
    // The parse alone, without the scene builder's reduction and normals.
    measure(
        "OBJ parse",
        [&] {
            auto mesh = legacy_mesh_preview::parse_obj(obj);
            return mesh ? fmt::format("{} triangles, {}", mesh->triangles.size(),
                                      digest_of(mesh->positions, mesh->triangles))
                        : mesh.error();
        },
        "wc -l", wc(obj));
    measure(
        "DXF parse",
        [&] {
            auto drawing = dxf_preview::decode_dxf(dxf);
            return drawing ? fmt::format("{} segments, {}", drawing->segments.size(),
                                         digest_of(drawing->positions, drawing->segments))
                           : drawing.error();
        },
        "wc -l", wc(dxf));
    fs::remove_all(folder);
}
