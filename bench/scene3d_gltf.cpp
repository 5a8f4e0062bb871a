// glTF and GLB reading and thumbnails against the standard tools on the same files, in one run.
//
//   scene3d_gltf [--full] [folder]
//
// Makes a GLB grid with normals, uvs, one material and a JPEG texture (--full: 5,000,000 triangles,
// 2,499,561 vertices, 4,096 px texture; else a tenth, 1,024 px) and compares parse_glb + decode_mesh with
// `cat FILE > /dev/null` and with `assimp info`, printing the peak RSS beside the file and mesh sizes. Then
// thumbnails per second over GLB files of 10,000 to 100,000 triangles at 256 px (1,000 with --full, else
// 50). Figures are printed, never judged.

#include "bench_timing.hpp"
#include "fixtures/gltf_builder.hpp"
#include "scene3d/gltf_preview.hpp"

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

test::GltfBuilder textured_grid(unsigned n, int texture_side) {
    test::GltfBuilder model = test::grid_model(n);
    const std::size_t texture = model.add_texture(
        test::solid_picture(texture_side, texture_side, {200, 120, 40}, ".jpg"), "image/jpeg");
    model.json["materials"] = {{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", texture}}}}}}};
    model.json["meshes"][0]["primitives"][0]["material"] = 0;
    return model;
}

} // namespace

int main(int argc, char** argv) {
    const auto [full, folder] = bench::arguments(argc, argv, "kestrova-gltf-bench");

    const unsigned n = full ? 1580 : 500;
    const fs::path big = folder / "grid.glb";
    write(big, textured_grid(n, full ? 4096 : 1024).glb());
    const auto file_mib = static_cast<double>(fs::file_size(big)) / (1 << 20);
    const double cat_ms = bench::command_ms("cat " + bench::quoted(big) + " > /dev/null");
    const double assimp_ms = bench::command_ms("assimp info " + bench::quoted(big) + " > /dev/null 2>&1");

    std::fflush(stdout);
    if (::fork() == 0) {
        // The child inherits the peak of the parent that built the file: measure from here.
        bench::reset_peak_rss();
        const long start_kib = bench::peak_rss_kib();
        std::string answer;
        double mesh_mib = 0;
        bool describing = false; // the digest only in one untimed load after the timed ones
        auto load = [&] {
            auto doc = model_preview::parse_glb(big);
            if (!doc) {
                answer = doc.error();
                return;
            }
            auto mesh = model_preview::decode_mesh(*doc);
            if (!mesh) {
                answer = mesh.error();
                return;
            }
            answer = fmt::format("{} vertices, {} triangles", mesh->positions.size(), mesh->triangles.size());
            if (describing)
                answer += ", " + bench::Digest()
                                     .add(mesh->positions)
                                     .add(mesh->normals)
                                     .add(mesh->uvs)
                                     .add(mesh->triangles)
                                     .text();
            mesh_mib =
                static_cast<double>(mesh->positions.size() * 32 + mesh->triangles.size() * 12) / (1 << 20);
        };
        // Each load's own time too: the first often faults in memory the host had taken back.
        std::vector<double> loads;
        for (int i = 0; i < 3; ++i)
            loads.push_back(bench::once_ms(load));
        const double ms = *std::min_element(loads.begin(), loads.end());
        describing = true;
        load();
        fmt::print("GLB {:.1f} MiB ({}):\n", file_mib, answer);
        fmt::print("  parse_glb + decode_mesh {:9.1f} ms  (loads {:.1f}, {:.1f}, {:.1f} ms)\n", ms, loads[0],
                   loads[1], loads[2]);
        fmt::print("  cat > /dev/null         {:9.1f} ms  ratio {:5.2f} (goal within 3)\n", cat_ms,
                   ms / cat_ms);
        fmt::print("  assimp info             {:9.1f} ms  ratio {:5.2f} (goal at most 1)\n", assimp_ms,
                   ms / assimp_ms);
        fmt::print("  peak RSS {} MiB ({} MiB before the loads); file plus mesh lists {:.0f} MiB\n",
                   bench::peak_rss_kib() / 1024, start_kib / 1024, file_mib + mesh_mib);
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::wait(&status);

    const unsigned files = full ? 1000 : 50;
    std::vector<fs::path> paths;
    for (unsigned i = 0; i < files; ++i) {
        // 10,000 to 100,000 triangles: 2 m^2 with m from 71 to 224.
        const unsigned m = 71 + (i * 153) / std::max(files - 1, 1u);
        paths.push_back(folder / fmt::format("thumb-{:04}.glb", i));
        write(paths.back(), test::grid_model(m).glb());
    }
    const auto t0 = std::chrono::steady_clock::now();
    unsigned failed = 0;
    for (const auto& path : paths)
        if (!model_preview::render_glb_thumbnail(path, 256)) ++failed;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fmt::print("thumbnails: {} GLB files at 256 px in {:.2f} s, {:.1f} per second ({} failed)\n", files,
               seconds, files / seconds, failed);
    fs::remove_all(folder);
}
