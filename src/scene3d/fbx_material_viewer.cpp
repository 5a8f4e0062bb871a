#include "scene3d/fbx_material_viewer.hpp"

#include "core/text.hpp"
#include "platform/helper_process.hpp"
#include "scene3d/fbx_material_helper.hpp"
#include "scene3d/fbx_preview.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/textured_scene.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace kestrova::fbx_material_viewer {

namespace {

namespace fs = std::filesystem;
namespace rec = fbx_material_record;

constexpr const char* kUnreadable = "FBX-Materialansicht konnte nicht gelesen werden: {}";
// The record can hold at most the viewer's limits; the helper cannot write more, and nothing longer is read.
constexpr std::uint64_t kMaxRecordBytes = std::uint64_t{512} << 20;

std::mutex helper_mutex;
MaterialHelper configured;

// At most two helpers at once: each may take 2 GiB.
std::mutex slots_mutex;
std::condition_variable slots_free;
int running = 0;

struct Slot {
    Slot() {
        std::unique_lock lock(slots_mutex);
        slots_free.wait(lock, [] { return running < 2; });
        ++running;
    }
    ~Slot() {
        {
            std::lock_guard lock(slots_mutex);
            --running;
        }
        slots_free.notify_one();
    }
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool finite(float v) {
    return std::isfinite(v);
}

} // namespace

void configure_material_helper(MaterialHelper helper) {
    std::lock_guard lock(helper_mutex);
    configured = std::move(helper);
}

Result<void> append_mesh(MaterialGeometry& g, const rec::Instance& instance, std::size_t material_index) {
    const std::size_t base = g.positions.size();
    if (instance.vertices.size() > rec::kMaxVertices - base)
        return fail("FBX überschreitet das sichere Viewer-Vertexlimit.");
    for (const rec::Vertex& v : instance.vertices) {
        const auto& p = v.position;
        const auto& n = v.normal;
        const float u = v.uv[0], w = 1.0f - v.uv[1];
        for (float f : {p[0], p[1], p[2], n[0], n[1], n[2], u, w})
            if (!finite(f)) return fail("FBX enthält ungültige Materialkoordinaten.");
        g.positions.push_back({p[0], p[2], -p[1]});
        g.normals.push_back({n[0], n[2], -n[1]});
        g.uvs.push_back({u, w});
    }
    for (const auto& t : instance.triangles) {
        if (g.triangles.size() >= rec::kMaxTriangles)
            return fail("FBX überschreitet das sichere Dreieckslimit.");
        for (const auto c : t)
            if (c >= instance.vertices.size())
                return fail("FBX-Dreieck besitzt einen ungültigen Vertexverweis.");
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
        const auto at = static_cast<std::uint32_t>(base);
        g.triangles.push_back({at + t[0], at + t[1], at + t[2]});
        g.triangle_materials.push_back(material_index);
    }
    return {};
}

Result<rec::Record> read_with_helper(const fs::path& path, std::uint64_t* peak_rss) {
    MaterialHelper helper;
    {
        std::lock_guard lock(helper_mutex);
        helper = configured;
    }
    auto model = scene3d::open_model_file(path);
    if (!model) return fail(fmt::format("FBX-Datei konnte nicht gelesen werden: {}", model.error()));
    Fd answer{::memfd_create("kestrova-fbx-materials", MFD_CLOEXEC)};
    if (answer.fd < 0) return fail(fmt::format(kUnreadable, std::strerror(errno)));
    const fs::path executable = helper.executable.empty() ? fs::path("/proc/self/exe") : helper.executable;
    Slot slot;
    auto outcome = platform::run_helper(
        executable, {executable.string(), kMaterialHelperSwitch},
        {.address_space_bytes = helper.address_space_bytes,
         .cpu_seconds = helper.cpu_seconds,
         .deadline = helper.deadline,
         .file_size_bytes = kMaxRecordBytes},
        {answer.fd, model->descriptor()}); // the descriptor opened beneath the root, never the name
    if (!outcome) return fail(fmt::format(kUnreadable, outcome.error()));
    if (peak_rss != nullptr) *peak_rss = outcome->peak_rss_bytes;
    using Kind = platform::HelperOutcome::Kind;
    if (outcome->kind == Kind::TimedOut) return fail(fmt::format(kUnreadable, "Zeitlimit überschritten"));
    if (outcome->kind == Kind::Signalled)
        return fail(
            fmt::format(kUnreadable, fmt::format("Hilfsprozess beendet (Signal {})", outcome->signal)));
    if (outcome->exit_code != 0) {
        const std::string cause = text::is_valid_utf8(outcome->output) && !outcome->output.empty()
                                      ? outcome->output
                                      : fmt::format("Hilfsprozess endete mit {}", outcome->exit_code);
        return fail(fmt::format(kUnreadable, cause));
    }
    struct stat st {};
    if (::fstat(answer.fd, &st) != 0 || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes)
        return fail(fmt::format(kUnreadable, "Antwort des Hilfsprozesses ist zu groß"));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(answer.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n <= 0) return fail(fmt::format(kUnreadable, "Antwort des Hilfsprozesses ist unvollständig"));
        got += static_cast<std::size_t>(n);
    }
    auto record = rec::decode(bytes);
    if (!record) return fail(fmt::format(kUnreadable, record.error()));
    return record;
}

Result<viewer_scene::ViewerScene> scene_of_record(rec::Record&& record, const fs::path& path,
                                                  const fs::path& root) {
    auto imported = import_materials(record.materials, record.textures, path, root);
    if (!imported) return fail(imported.error());
    if (imported->materials.empty()) return fail("FBX besitzt keine passiv darstellbaren Materialien.");
    const std::size_t neutral = imported->materials.size();
    MaterialGeometry g;
    for (const rec::Instance& i : record.instances) {
        const auto mapped =
            i.material == rec::kNoMaterial ? imported->map.end() : imported->map.find(i.material);
        if (auto r = append_mesh(g, i, mapped == imported->map.end() ? neutral : mapped->second); !r)
            return fail(r.error());
    }
    if (g.triangles.empty()) return fail("FBX enthält keine darstellbare Materialgeometrie.");
    std::vector<viewer_scene::ViewerMaterial> materials = std::move(imported->materials);
    if (std::find(g.triangle_materials.begin(), g.triangle_materials.end(), neutral) !=
        g.triangle_materials.end())
        materials.push_back(neutral_material());
    const std::uint64_t count = g.triangles.size();
    return viewer_scene::multi_material_triangle_scene_u32(
        "fbx", std::move(g.positions), std::move(g.normals), std::move(g.uvs), std::move(g.triangles),
        std::move(g.triangle_materials), count, std::move(materials));
}

Result<viewer_scene::ViewerScene> load_fbx_material_viewer_scene(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return fail(fmt::format("FBX-Datei konnte nicht gelesen werden: {}", ec.message()));
    if (size == 0 || size > fbx_preview::kMaxFileBytes)
        return fail("FBX-Dateigröße liegt außerhalb des sicheren Bereichs.");
    if (!text::is_valid_utf8(path.string())) return fail("FBX-Pfad enthält ungültiges Unicode.");
    auto head = scene3d::open_model_file(path);
    if (!head) return fail(fmt::format("FBX-Dateikopf konnte nicht gelesen werden: {}", head.error()));
    char bytes[18] = {};
    auto got = head->read_exact(bytes, sizeof bytes);
    if (!got) return fail(fmt::format("FBX-Dateikopf konnte nicht gelesen werden: {}", got.error()));
    const bool binary = *got && std::memcmp(bytes, "Kaydara FBX Binary", sizeof bytes) == 0;
    if (!binary && size > fbx_preview::kMaxAsciiBytes)
        return fail("ASCII-FBX überschreitet das sichere Dateilimit.");
    auto record = read_with_helper(path);
    if (!record) return fail(record.error());
    return scene_of_record(std::move(*record), path, root);
}

} // namespace kestrova::fbx_material_viewer
