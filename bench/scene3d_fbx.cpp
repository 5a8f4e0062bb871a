// FBX reading against the floor of the same file, in one run.
//
//   scene3d_fbx [MiB per file, default 16] [folder]
//
// Makes a binary FBX of version 7400 and one of 7500 with zlib arrays (noisy grids, so they compress little),
// then prints per file: a raw read in 1 MiB blocks, a bare pass inflating every array (the floor), the
// neutral thumbnail and viewer scene, and the material viewer (Assimp in its helper), each as seconds, as a
// ratio to the inflate pass, and with its peak RSS (each measured entry runs in a child of its own), and the
// viewer's own row (material viewer, else the neutral scene). Pass 256 for the size the targets name; at
// 1024 the row must end in the fallback.

#include "fixtures/fbx_builder.hpp"
#include "scene3d/fbx_binary_parser.hpp"
#include "scene3d/fbx_material_helper.hpp"
#include "scene3d/fbx_material_viewer.hpp"
#include "scene3d/fbx_preview.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/scene_load.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string_view>

namespace fs = std::filesystem;
using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kSide = 700; // 980,000 triangles and about 15 MB per mesh

struct Measured {
    double seconds = 0;
    double peak_mib = 0;
    bool ok = false;
};

// Runs fn in a child, so its peak RSS is its own.
Measured in_child(const std::function<bool()>& fn) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn() ? 0 : 1);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss / 1024.0,
            WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

void write_file(const fs::path& path, std::uint64_t mib, std::uint32_t version) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-0.5, 0.5);
    const std::uint64_t meshes = std::max<std::uint64_t>(1, mib / 15);
    std::vector<test::fbx::Mesh> list;
    for (std::uint64_t m = 0; m < meshes; ++m) {
        test::fbx::Mesh mesh = test::fbx::grid(kSide);
        for (std::size_t i = 2; i < mesh.vertices.size(); i += 3)
            mesh.vertices[i] = noise(random);
        mesh.geometry_id = 1000 + static_cast<std::int64_t>(m);
        mesh.model_id = 500000 + static_cast<std::int64_t>(m);
        mesh.translation = {static_cast<double>(m) * kSide, 0, 0};
        list.push_back(std::move(mesh));
    }
    std::ofstream(path, std::ios::binary) << test::fbx::binary(test::fbx::document(list, true), version);
}

bool raw_read(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::vector<char> block(1 << 20);
    while (std::fread(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    return true;
}

// Every array loaded and inflated, nothing else: what any reader of the file must at least do.
bool inflate_pass(const fs::path& path) {
    auto file = scene3d::open_model_file(path);
    if (!file) return false;
    auto parser = fbx_binary::Parser::open(std::move(*file));
    if (!parser) return false;
    const fbx_binary::ArrayLimit limit{6'000'000, "limit", "array"};
    for (;;) {
        auto e = parser->next();
        if (!e) return false;
        if (std::holds_alternative<fbx_binary::EndOfFile>(*e)) return true;
        const auto* start = std::get_if<fbx_binary::StartNode>(&*e);
        if (start == nullptr) continue;
        if (start->name == "Vertices" && !parser->load_float_array(limit)) return false;
        if (start->name == "PolygonVertexIndex" && !parser->load_integer_array(limit)) return false;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1] == std::string_view(fbx_material_viewer::kMaterialHelperSwitch))
        return fbx_material_viewer::run_fbx_material_helper(argc, argv);
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 16;
    const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "kestrova-fbx-bench";
    fs::create_directories(folder);
    fbx_material_viewer::configure_material_helper({.executable = fs::canonical("/proc/self/exe")});
    for (const std::uint32_t version : {7400u, 7500u}) {
        const fs::path path = folder / fmt::format("grid-{}.fbx", version);
        write_file(path, mib, version);
        fmt::print("{} ({:.1f} MiB)\n", path.filename().string(), fs::file_size(path) / 1048576.0);
        const Measured floor = in_child([&] { return inflate_pass(path); });
        const std::vector<std::pair<std::string, std::function<bool()>>> runs = {
            {"raw read", [&] { return raw_read(path); }},
            {"inflate pass", [&] { return inflate_pass(path); }},
            {"neutral thumbnail", [&] { return bool(fbx_preview::render_fbx_thumbnail(path, 256)); }},
            {"neutral viewer", [&] { return bool(fbx_preview::load_fbx_viewer_scene(path)); }},
            {"material viewer", [&] { return bool(fbx_material_viewer::read_with_helper(path)); }},
            // What the viewer opens: the material viewer, or on its failure (one standard-error line) the
            // neutral scene.
            {"viewer (fbx row)", [&] { return bool(viewer_scene::load(path, folder)); }},
        };
        std::uint64_t helper_peak = 0;
        auto record = fbx_material_viewer::read_with_helper(path, &helper_peak);
        for (const auto& [name, fn] : runs) {
            const Measured m = in_child(fn);
            fmt::print("  {:<18} {:8.3f} s  {:6.2f}x inflate  peak {:7.1f} MiB{}\n", name, m.seconds,
                       m.seconds / floor.seconds, m.peak_mib, m.ok ? "" : "  (failed)");
        }
        fmt::print("  material helper peak RSS {:.1f} MiB (limit 2048){}\n", helper_peak / 1048576.0,
                   record ? "" : fmt::format(" - {}", record.error()));
        fs::remove(path);
    }
    return 0;
}
