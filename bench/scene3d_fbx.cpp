// FBX reading against the floor of the same file, in one run.
//
//   scene3d_fbx [--full] [--only NAME] [--digest] [MiB per file, default 16] [folder]
//
// Makes a binary FBX of version 7400 and one of 7500 with zlib arrays (noisy grids, so they compress little),
// then prints per file: a raw read in 1 MiB blocks, a bare pass inflating every array (the floor), the
// neutral thumbnail and viewer scene, and the material viewer (Assimp in its helper), each as seconds, as a
// ratio to the inflate pass, and with its peak RSS (each measured entry runs in a child of its own), and the
// viewer's own row (material viewer, else the neutral scene).
// `--full` makes the 256 MiB files the targets name, then a file just below 1 GiB that must end in the
// fallback. `--only` runs the entries whose name contains NAME (for a profiler); `--digest` prints a digest
// of each neutral viewer scene, so a change to the reader can be shown to leave the scenes as they were.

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

constexpr unsigned kSide = 700; // 980,000 triangles per mesh

struct Measured {
    double seconds = 0;
    double cpu_seconds = 0; // user + system of the child: steadier than the wall clock on a busy machine
    double peak_mib = 0;
    bool ok = false;
};

// Runs fn in a child, so its peak RSS is its own.
Measured in_child(const std::function<bool()>& fn) {
    std::fflush(stdout); // a child that prints must not repeat what the parent still buffers
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn() ? 0 : 1);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {std::chrono::duration<double>(Clock::now() - start).count(),
            seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss / 1024.0,
            WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Streams the file mesh by mesh, so a file of any size costs the generator a few meshes of memory: four
// noisy grids compressed once and placed side by side, the Objects record's end written last.
void write_file(const fs::path& path, std::uint64_t mib, std::uint32_t version) {
    namespace fbx = test::fbx;
    constexpr unsigned kVariants = 4;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-0.5, 0.5);
    std::vector<std::pair<fbx::Attr, fbx::Attr>> arrays;
    const bool wide = version >= 7500;
    const std::string empty = fbx::binary({}, version); // the file header, the closing record and the footer
    constexpr std::size_t kHead = 27;
    std::ofstream out(path, std::ios::binary);
    out << empty.substr(0, kHead);
    std::uint64_t offset = kHead;
    const auto put = [&](const std::string& bytes) {
        out << bytes;
        offset += bytes.size();
    };
    const auto document = fbx::document({}, true);
    put(fbx::binary_node(document[0], version, offset));
    // The Objects record, its end offset still zero.
    const std::uint64_t objects = offset;
    const std::string name = "Objects";
    put(std::string(wide ? 24 : 12, '\0') + static_cast<char>(name.size()) + name);
    fbx::Node connections{"Connections", {}, {}};
    // Meshes until the file holds `mib` MiB (one compresses to about 8 MiB).
    for (std::uint64_t m = 0; m == 0 || offset < (mib << 20); ++m) {
        if (m < kVariants) {
            fbx::Mesh mesh = fbx::grid(kSide);
            for (std::size_t i = 2; i < mesh.vertices.size(); i += 3)
                mesh.vertices[i] = noise(random);
            arrays.emplace_back(fbx::f64_array(mesh.vertices, true), fbx::i32_array(mesh.polygon, true));
        }
        const auto& [vertices, polygon] = arrays[m % kVariants];
        const std::int64_t geometry_id = 1000 + static_cast<std::int64_t>(m);
        const std::int64_t model_id = 5'000'000 + static_cast<std::int64_t>(m);
        const fbx::Node geometry{
            "Geometry",
            {fbx::i64(geometry_id), fbx::str(std::string("Geometry\0\x01Geometry", 18)), fbx::str("Mesh")},
            {{"Vertices", {vertices}, {}}, {"PolygonVertexIndex", {polygon}, {}}}};
        put(fbx::binary_node(geometry, version, offset));
        const double x = static_cast<double>(m) * kSide;
        put(fbx::binary_node(fbx::model(model_id, "Mesh", {fbx::property("Lcl Translation", {x, 0, 0})}),
                             version, offset));
        connections.children.push_back(fbx::connection(geometry_id, model_id));
        connections.children.push_back(fbx::connection(model_id, 0));
    }
    put(std::string(wide ? 25 : 13, '\0'));
    const std::uint64_t objects_end = offset;
    put(fbx::binary_node(connections, version, offset));
    put(empty.substr(kHead));
    out.seekp(static_cast<std::streamoff>(objects));
    if (wide) {
        out.write(reinterpret_cast<const char*>(&objects_end), 8);
    } else {
        const auto end32 = static_cast<std::uint32_t>(objects_end);
        out.write(reinterpret_cast<const char*>(&end32), 4);
    }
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

// FNV-1a over the scene's blob: equal digests, equal scenes.
std::string scene_digest(const fs::path& path) {
    auto scene = fbx_preview::load_fbx_viewer_scene(path);
    if (!scene) return "error: " + scene.error();
    auto bytes = viewer_scene::into_ipc_bytes(std::move(*scene));
    if (!bytes) return "error: " + bytes.error();
    std::uint64_t h = 1469598103934665603ull;
    for (const std::uint8_t b : *bytes)
        h = (h ^ b) * 1099511628211ull;
    return fmt::format("{:016x} ({} bytes)", h, bytes->size());
}

// Small files that take the other roads of the viewer scene: unreduced, just over the budget, flat,
// several placed meshes, coarse and fine noise.
void print_digests(const fs::path& folder) {
    struct Case {
        std::string name;
        unsigned side;
        unsigned meshes;
        double noise;
        std::uint32_t version;
    };
    const std::vector<Case> cases = {
        {"unreduced", 300, 1, 0.3, 7400},    {"over budget", 388, 1, 0.0, 7500}, {"flat", 500, 1, 0.0, 7400},
        {"three placed", 400, 3, 0.4, 7500}, {"noisy", 700, 1, 2.0, 7400},
    };
    for (const auto& c : cases) {
        std::mt19937 random(11);
        std::uniform_real_distribution<double> noise(-c.noise, c.noise);
        std::vector<test::fbx::Mesh> list;
        for (unsigned m = 0; m < c.meshes; ++m) {
            test::fbx::Mesh mesh = test::fbx::grid(c.side);
            for (std::size_t i = 2; i < mesh.vertices.size(); i += 3)
                mesh.vertices[i] = noise(random);
            mesh.geometry_id = 1000 + m;
            mesh.model_id = 500000 + m;
            mesh.translation = {m * 0.5 * c.side, 0, m * 3.0};
            mesh.rotation = {0, m * 30.0, 0};
            list.push_back(std::move(mesh));
        }
        const fs::path path = folder / "digest.fbx";
        std::ofstream(path, std::ios::binary)
            << test::fbx::binary(test::fbx::document(list, true), c.version);
        fmt::print("  {:<14} {}\n", c.name, scene_digest(path));
        fs::remove(path);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1] == std::string_view(fbx_material_viewer::kMaterialHelperSwitch))
        return fbx_material_viewer::run_fbx_material_helper(argc, argv);
    std::uint64_t mib = 16;
    std::string only;
    bool digest = false, full = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--full")
            mib = 256, full = true;
        else if (a == "--digest")
            digest = true;
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else
            positional.emplace_back(a);
    }
    if (!positional.empty()) mib = std::stoull(positional[0]);
    const fs::path folder =
        positional.size() > 1 ? fs::path(positional[1]) : fs::temp_directory_path() / "kestrova-fbx-bench";
    fs::create_directories(folder);
    fbx_material_viewer::configure_material_helper({.executable = fs::canonical("/proc/self/exe")});
    if (digest) print_digests(folder);
    for (const std::uint32_t version : {7400u, 7500u}) {
        const fs::path path = folder / fmt::format("grid-{}.fbx", version);
        write_file(path, mib, version);
        fmt::print("{} ({:.1f} MiB)\n", path.filename().string(), fs::file_size(path) / 1048576.0);
        if (digest) fmt::print("  viewer scene   {}\n", scene_digest(path));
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
        const bool helper =
            only.empty() || std::string_view("material viewer").find(only) != std::string::npos;
        std::uint64_t helper_peak = 0;
        std::optional<Result<fbx_material_record::Record>> record;
        if (helper) record = fbx_material_viewer::read_with_helper(path, &helper_peak);
        for (const auto& [name, fn] : runs) {
            if (!only.empty() && name.find(only) == std::string::npos) continue;
            const Measured m = in_child(fn);
            fmt::print(
                "  {:<18} {:8.3f} s  cpu {:8.3f} s  {:6.2f}x inflate (cpu {:6.2f}x)  peak {:7.1f} MiB{}\n",
                name, m.seconds, m.cpu_seconds, m.seconds / floor.seconds, m.cpu_seconds / floor.cpu_seconds,
                m.peak_mib, m.ok ? "" : "  (failed)");
        }
        // No peak: the file was refused from its headers before a helper started.
        if (record)
            fmt::print("  material helper {}{}\n",
                       helper_peak == 0
                           ? std::string("not started")
                           : fmt::format("peak RSS {:.1f} MiB (limit 2048)", helper_peak / 1048576.0),
                       *record ? "" : fmt::format(" - {}", record->error()));
        fs::remove(path);
    }
    if (full) {
        // Just below the reader's 1 GiB limit: the helper must fail within its limits and the viewer end in
        // the neutral scene.
        const fs::path path = folder / "grid-1gib.fbx";
        write_file(path, 1020, 7500);
        fmt::print("{} ({:.1f} MiB)\n", path.filename().string(), fs::file_size(path) / 1048576.0);
        std::uint64_t helper_peak = 0;
        const auto start = Clock::now();
        auto record = fbx_material_viewer::read_with_helper(path, &helper_peak);
        fmt::print("  material helper {:.1f} s, peak RSS {:.1f} MiB (limit 2048): {}\n",
                   std::chrono::duration<double>(Clock::now() - start).count(), helper_peak / 1048576.0,
                   record ? "answered" : record.error());
        const Measured m = in_child([&] {
            auto scene = viewer_scene::load(path, folder);
            if (!scene)
                fmt::print("  viewer: {}\n", scene.error());
            else
                fmt::print("  viewer: {} triangles of {}, {} materials, stride {}\n", scene->primitiveCount,
                           scene->sourcePrimitiveCount, scene->materials.size(), scene->vertexStrideFloats);
            std::fflush(stdout);
            return scene && scene->materials.empty();
        });
        fmt::print("  viewer load {:8.3f} s  cpu {:8.3f} s  peak {:7.1f} MiB{}\n", m.seconds, m.cpu_seconds,
                   m.peak_mib, m.ok ? "  (neutral fallback)" : "  (failed)");
        fs::remove(path);
    }
    return 0;
}
