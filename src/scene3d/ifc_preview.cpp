/*
 * Turns an IFC file on disk into a viewer scene by scanning its DATA section twice. The first scan
 * indexes the entities by id and notes the void, aggregate and unit records; the second meshes
 * each product, because a record may refer to one that comes later in the file. Each mesh has its
 * openings cut out in double precision, is stored as floats relative to its placement origin, and
 * is then appended to one shared geometry in the viewer's axes. An element that cannot be meshed
 * is only counted, while exceeding a limit or failing to append ends the load with an error.
 */
#include "scene3d/ifc_preview.hpp"

#include "core/text.hpp"
#include "scene3d/ifc_geometry.hpp"
#include "scene3d/ifc_step.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/triangle_scene.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace kestrova::ifc_preview {

namespace {

bool is_trim(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_trim(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_trim(s.back()))
        s.remove_suffix(1);
    return s;
}

// The test subtracts from the maximum before adding, so the check itself cannot wrap; a sum past
// the maximum stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

} // namespace

// The first line that is not blank decides the result, and only the first kHeaderWindow bytes are
// searched. The token must fill its line apart from surrounding whitespace, so a record following
// it on the same line makes the header fail.
bool has_step_header(std::string_view bytes) {
    std::string_view window = bytes.substr(0, std::min(bytes.size(), kHeaderWindow));
    while (!window.empty()) {
        const auto cut = window.find_first_of("\r\n");
        const std::string_view line = trimmed(window.substr(0, cut));
        // A CRLF pair is cut at the CR, which leaves an empty line before the LF that the blank
        // test skips.
        window = cut == std::string_view::npos ? std::string_view{} : window.substr(cut + 1);
        if (line.empty()) continue;
        std::string_view first = line;
        // The byte order mark is removed after trimming, so whitespace between it and the token is
        // not accepted.
        if (first.starts_with("\xEF\xBB\xBF")) first.remove_prefix(3);
        return first == "ISO-10303-21;";
    }
    return false;
}

// Both limits are tested before anything is added. Indices in `mesh` count from its own first
// vertex and are shifted by the vertices already present: with 100 stored, local index 2 becomes
// 102.
Result<void> append_mesh(Geometry& geometry, const ElementMesh& mesh) {
    if (mesh.positions.size() % 3 != 0 || mesh.indices.size() % 3 != 0)
        return fail("IFC enthält unvollständige Dreiecksgeometrie.");
    const std::size_t vertex_count = mesh.positions.size() / 3;
    const std::size_t triangle_count = mesh.indices.size() / 3;
    if (geometry.vertices.size() + vertex_count > kMaxVertices)
        return fail("IFC-Geometrie überschreitet das Viewer-Limit von 8000000 Quellvertices.");
    if (geometry.triangles.size() + triangle_count > kMaxTriangles)
        return fail("IFC-Geometrie überschreitet das Viewer-Limit von 5000000 Quelldreiecken.");
    const auto base = static_cast<std::uint32_t>(geometry.vertices.size());
    const std::size_t vertices_before = geometry.vertices.size();
    for (std::size_t i = 0; i < vertex_count; ++i) {
        viewer_scene::Vec3 p;
        for (int k = 0; k < 3; ++k) {
            // The offset is added in double, and only the sum is narrowed to float.
            p[k] = static_cast<float>(static_cast<double>(mesh.positions[3 * i + k]) + mesh.offset[k]);
            if (std::isinf(p[k])) {
                // No triangle of this mesh has been added yet, so dropping its vertices restores
                // the geometry.
                geometry.vertices.resize(vertices_before);
                return fail("IFC enthält ungültige Koordinaten.");
            }
        }
        // Z up becomes Y up: (1, 2, 3) is stored as (1, 3, -2). This is a rotation, not a
        // mirroring, so triangle winding is kept.
        geometry.vertices.push_back({p[0], p[2], -p[1]});
    }
    for (std::size_t t = 0; t < triangle_count; ++t) {
        viewer_scene::Triangle32 tri;
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t i = mesh.indices[3 * t + k];
            // Checked before the shift, since a local index past the end could otherwise land on a
            // vertex of another element.
            if (i >= vertex_count) {
                geometry.vertices.resize(vertices_before);
                return fail("IFC enthält einen ungültigen Vertexverweis.");
            }
            tri[k] = base + i;
        }
        geometry.triangles.push_back(tri);
    }
    return {};
}

Result<viewer_scene::ViewerScene> load_ifc_viewer_scene(const std::filesystem::path& path) {
    auto file = scene3d::open_model_file(path);
    if (!file) return fail(fmt::format("IFC-Datei konnte nicht geprüft werden: {}", file.error()));
    if (file->size() == 0) return fail("IFC-Datei ist leer.");
    // The same text goes to the reader and is compared with its error below, so the size message
    // is returned without the general read prefix.
    const std::string too_large = "IFC-Datei überschreitet das Viewer-Limit von 256 MiB.";
    if (file->size() > kMaxFileBytes) return fail(too_large);
    auto read = scene3d::read_model_file(*file, kMaxFileBytes, too_large);
    if (!read) {
        if (read.error() == too_large) return fail(too_large);
        return fail(fmt::format("IFC-Datei konnte nicht gelesen werden: {}", read.error()));
    }
    // Only a view: `read` must stay alive until both scans and all decoding are done.
    const std::string_view bytes(reinterpret_cast<const char*>(read->data()), read->size());
    if (!has_step_header(bytes)) return fail("Datei besitzt keinen gültigen IFC/STEP-Part-21-Kopf.");

    const auto data = ifc_step::find_data_start(bytes);
    if (!data) return fail("IFC-Datei enthält keine lesbaren DATA-Objekte.");
    ifc_step::EntityIndex index(ifc_step::index_presize(bytes.size()));
    std::vector<std::uint32_t> voids, aggregates, units;
    bool too_many = false;
    const auto diag = ifc_step::scan_entities(bytes, *data, [&](const ifc_step::Entity& e) {
        // Past the object limit nothing more is indexed, so a hostile file cannot grow the index further.
        if (too_many) return;
        index.insert(e.id, e.parameters);
        if (index.size() > kMaxObjects) too_many = true;
        if (text::ascii_iequals(e.type, "IFCRELVOIDSELEMENT"))
            voids.push_back(e.id);
        else if (text::ascii_iequals(e.type, "IFCRELAGGREGATES"))
            aggregates.push_back(e.id);
        else if (text::ascii_iequals(e.type, "IFCUNITASSIGNMENT"))
            units.push_back(e.id);
    });
    if (diag.malformed_records > 0)
        fmt::print(stderr, "IFC: {} fehlerhafte STEP-Datensätze übersprungen\n", diag.malformed_records);
    if (index.size() == 0) return fail("IFC-Datei enthält keine lesbaren DATA-Objekte.");
    if (too_many) return fail("IFC-Datei überschreitet das Viewer-Limit von 2000000 Objekten.");

    const ifc_step::Decoder decoder(bytes, index);
    // One producer serves all elements, so its caches and its ear clipping budget span the whole
    // load. It keeps a reference to `decoder`, which must outlive it.
    ifc_geometry::Producer producer(decoder, ifc_step::unit_scales(decoder, units));
    const auto openings = ifc_geometry::index_openings(decoder, voids, aggregates);

    Geometry geometry;
    std::uint64_t candidates = 0, failures = 0;
    // Shared by all openings of the load; once it is spent, later elements with openings are shown
    // uncut.
    std::uint64_t cut_budget = ifc_geometry::kCutBudget;
    std::optional<std::string> append_error;
    ifc_step::scan_entities(bytes, *data, [&](const ifc_step::Entity& e) {
        // The callback cannot stop the scan, so after an append error the remaining entities are
        // passed over.
        if (append_error || !ifc_geometry::carries_geometry(e.type)) return;
        if (text::ascii_iequals(e.type, "IFCSPACE") || text::ascii_iequals(e.type, "IFCOPENINGELEMENT"))
            return;
        // Catches entities that a void relation uses as openings although their type is not
        // IFCOPENINGELEMENT.
        if (openings.openings.contains(e.id)) return;
        candidates = saturating_add(candidates, 1);
        auto produced = producer.element(e.id);
        if (!produced) {
            failures = saturating_add(failures, 1);
            return;
        }
        ifc_geometry::Mesh& mesh = produced->mesh;
        if (const auto it = openings.of_element.find(e.id);
            it != openings.of_element.end() && !it->second.empty()) {
            // Openings are cut one after another; any that cannot be cut leaves the element whole.
            ifc_geometry::Mesh cut = mesh;
            // Cuts go into a copy, so if the second of three openings fails, the first one's cut
            // is discarded too.
            bool whole = true;
            for (const auto opening : it->second) {
                auto hole = producer.element(opening, true);
                if (!hole || hole->items.empty()) {
                    whole = false;
                    break;
                }
                for (const auto& solid : hole->items)
                    if (whole && !ifc_geometry::subtract_convex(cut, solid, cut_budget)) whole = false;
                if (!whole) break;
            }
            if (whole) {
                ifc_geometry::remove_degenerate(cut);
                mesh = std::move(cut);
            }
        }
        if (mesh.positions.empty()) return;
        ElementMesh element;
        element.offset = produced->origin;
        element.positions.reserve(mesh.positions.size() * 3);
        // Subtracting the origin before narrowing keeps detail far from zero: near 5,000,000 m
        // floats are 0.5 m apart, but 5000000.25 - 5000000 gives exactly 0.25.
        for (const auto& p : mesh.positions)
            for (int k = 0; k < 3; ++k)
                element.positions.push_back(static_cast<float>(p[k] - element.offset[k]));
        element.indices = std::move(mesh.indices);
        if (auto ok = append_mesh(geometry, element); !ok) append_error = ok.error();
    });
    if (append_error) return fail(*append_error);
    if (diag.identifier_errors()) return fail("IFC-Datei enthält eine ungültige oder übergroße Entity-ID.");
    if (geometry.triangles.empty()) {
        // With 10 candidates, 10 failures give the tessellation reason; 9 failures mean one
        // element was meshed but yielded no triangles.
        const char* reason = candidates == 0          ? "keine unterstützten räumlichen Bauteile"
                             : failures == candidates ? "keine sicher tessellierbare Bauteilgeometrie"
                                                      : "keine darstellbare Dreiecksgeometrie";
        return fail(fmt::format("IFC-Datei enthält {}.", reason));
    }
    // Taken before the call, because the triangles are moved from in the same argument list.
    const std::uint64_t source = geometry.triangles.size();
    return viewer_scene::triangle_scene_u32("ifc", std::move(geometry.vertices),
                                            std::move(geometry.triangles), source);
}

} // namespace kestrova::ifc_preview
