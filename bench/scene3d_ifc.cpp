// IFC viewer loading against the raw read of the same file and against `assimp info`, in one run.
//
//   scene3d_ifc [--full] [folder]
//
// Generates a building of bays in millimetres: per bay a wall with a window opening, a slab over a
// polyline profile, a mapped piece of furniture and a triangulated terrain patch (IFC4), the wall with a
// 6,000-byte description; 8 MiB by default,
// 256 MiB with --full. A second file of the same size declares IFC2X3 and holds a faceted brep in place of
// the face set, for assimp, which reads only IFC2X3. Prints per file: the raw read (best of three), the
// entity scan with the index as the load builds it, the full viewer load and its peak RSS (in a child
// process), and `assimp info` on the IFC2X3 file, each with its ratio to the raw read.

#include "bench_timing.hpp"
#include "scene3d/ifc_preview.hpp"
#include "scene3d/ifc_step.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

// Identifiers start at 1 and rise by one per add, so a record can refer only to records already
// written. The stream closes when the Writer goes out of scope, which is what makes the file
// complete once generate returns.
class Writer {
public:
    explicit Writer(const fs::path& path) : out_(path, std::ios::binary) {}
    // Writes one record and answers its identifier.
    template <class... A> std::uint64_t add(std::string_view format, const A&... args) {
        // The arguments are evaluated before this line runs, so an add or shape call nested in the
        // argument list takes the lower identifiers and lands in the file first.
        const std::uint64_t id = next_++;
        // vformat takes the format at run time, since some callers pick it by schema. The
        // parentheses are plain text in the record; only the braces are filled.
        const std::string line =
            fmt::format("#{}=", id) + fmt::vformat(format, fmt::make_format_args(args...)) + ";\n";
        out_ << line;
        bytes_ += line.size();
        return id;
    }
    void raw(const std::string& text) {
        out_ << text;
        bytes_ += text.size();
    }
    // Counts the bytes handed to the stream, flushed or not, so the bay loop can test the size
    // without asking the file system.
    std::uint64_t bytes() const { return bytes_; }
    // A global id and the owner history (required by IFC2X3 readers, optional in IFC4).
    std::string gid() { return fmt::format("'{:022}',{}", guid_++, owner_); }
    // "$" is the STEP mark for an unset attribute. For IFC2X3 generate puts a reference here, and
    // gid() then fills the first two attributes of a record from a single placeholder, for example
    // '0000000000000000000001',#5.
    std::string owner_ = "$";

private:
    std::ofstream out_;
    std::uint64_t next_ = 1;
    std::uint64_t guid_ = 1;
    std::uint64_t bytes_ = 0;
};

// Writes the shared records once, then whole bays until the target is reached. The size is tested
// only between bays, so the file passes the target by up to one bay plus the closing lines.
void generate(const fs::path& path, std::uint64_t target, bool ifc2x3) {
    Writer w(path);
    w.raw(
        fmt::format("ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [CoordinationView]'),'2;1');\n"
                    "FILE_NAME('bench.ifc','2026-01-01T00:00:00',(''),(''),'bench','bench','');\n"
                    "FILE_SCHEMA(('{}'));\nENDSEC;\nDATA;\n",
                    ifc2x3 ? "IFC2X3" : "IFC4"));
    // This block has to come before the first gid() call, since records written earlier would
    // carry "$" as their owner. The five records take identifiers 1 to 5, which makes owner_ "#5".
    if (ifc2x3) {
        const auto person = w.add("IFCPERSON($,'Bench',$,$,$,$,$,$)");
        const auto organisation = w.add("IFCORGANIZATION($,'Bench',$,$,$)");
        const auto both = w.add("IFCPERSONANDORGANIZATION(#{},#{},$)", person, organisation);
        const auto application = w.add("IFCAPPLICATION(#{},'1','Bench','Bench')", organisation);
        w.owner_ = fmt::format("#{}", w.add("IFCOWNERHISTORY(#{},#{},$,.ADDED.,$,$,$,0)", both, application));
    }
    // The origin, world placement and up direction are written once, and every bay refers to them
    // by identifier.
    const auto origin = w.add("IFCCARTESIANPOINT((0.,0.,0.))");
    const auto world = w.add("IFCAXIS2PLACEMENT3D(#{},$,$)", origin);
    const auto up = w.add("IFCDIRECTION((0.,0.,1.))");
    const auto root = w.add("IFCLOCALPLACEMENT($,#{})", world);
    const auto context = w.add("IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#{},$)", world);
    // Lengths are in millimetres, so the 4000 by 200 by 3000 wall below is 4 m long, 0.2 m thick
    // and 3 m high.
    const auto unit = w.add("IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.)");
    const auto units = w.add("IFCUNITASSIGNMENT((#{}))", unit);
    const auto project = w.add("IFCPROJECT({},'Bench',$,$,$,$,(#{}),#{})", w.gid(), context, units);
    const auto site = w.add("IFCSITE({},'Site',$,$,#{},$,$,.ELEMENT.,$,$,$,$,$)", w.gid(), root);
    w.add("IFCRELAGGREGATES({},$,$,#{},(#{}))", w.gid(), project, site);
    // One chair, meshed once however often it is placed.
    const auto flat_origin = w.add("IFCCARTESIANPOINT((0.,0.))");
    const auto flat_world = w.add("IFCAXIS2PLACEMENT2D(#{},$)", flat_origin);
    const auto chair_profile = w.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,#{},500.,500.)", flat_world);
    const auto chair_solid = w.add("IFCEXTRUDEDAREASOLID(#{},#{},#{},450.)", chair_profile, world, up);
    const auto chair_rep =
        w.add("IFCSHAPEREPRESENTATION(#{},'Body','SweptSolid',(#{}))", context, chair_solid);
    // The map holds the chair's shape; each bay adds only a mapped item that points here with its
    // own offset.
    const auto chair_map = w.add("IFCREPRESENTATIONMAP(#{},#{})", world, chair_rep);

    // Wraps a geometry item in the two records a product needs and answers the outer one. The kind
    // has to name the sort of item passed, such as SweptSolid for an extrusion.
    auto shape = [&](const char* kind, std::uint64_t item) {
        const auto rep = w.add("IFCSHAPEREPRESENTATION(#{},'Body','{}',(#{}))", context, kind, item);
        return w.add("IFCPRODUCTDEFINITIONSHAPE($,$,(#{}))", rep);
    };
    // Each wall carries a long description, as building models carry notes and specifications: it keeps
    // a 256 MiB file within the viewer's 2,000,000 objects and 5,000,000 triangles.
    std::string notes;
    // The sentence is 70 bytes long, so 86 repeats give 6,020 bytes. It must stay free of
    // apostrophes, which would end the quoted STEP string.
    while (notes.size() < 6000)
        notes += "Mauerwerk 17,5 cm, beidseitig verputzt; Brandschutz F90; U-Wert 0,28. ";
    for (std::uint64_t bay = 0; w.bytes() < target; ++bay) {
        // Bays stand 5 m apart in rows of 64: bay 130 is column 2 of row 2, at x = 10000 and y =
        // 10000.
        const double x = static_cast<double>(bay % 64) * 5000, y = static_cast<double>(bay / 64) * 5000;
        // The fixed format keeps a decimal point in whole numbers, which STEP requires of a real:
        // 10000.0 and not 10000.
        const auto p = w.add("IFCCARTESIANPOINT(({:.1f},{:.1f},0.))", x, y);
        const auto a = w.add("IFCAXIS2PLACEMENT3D(#{},$,$)", p);
        const auto place = w.add("IFCLOCALPLACEMENT(#{},#{})", root, a);

        // A rectangle profile is centred on its position, so the centre (2000, 100) puts the wall
        // at 0 to 4000 along x and 0 to 200 along y.
        const auto wall_centre = w.add("IFCCARTESIANPOINT((2000.,100.))");
        const auto wall_pos = w.add("IFCAXIS2PLACEMENT2D(#{},$)", wall_centre);
        const auto wall_profile = w.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,#{},4000.,200.)", wall_pos);
        const auto wall_solid = w.add("IFCEXTRUDEDAREASOLID(#{},#{},#{},3000.)", wall_profile, world, up);
        // IFC4 adds a predefined type as the last attribute of a wall, so the two formats differ
        // in length but take the same four arguments. A change to one must keep the placeholders
        // of both in step.
        const auto wall = w.add(ifc2x3 ? "IFCWALLSTANDARDCASE({},'Wall','{}',$,#{},#{},$)"
                                       : "IFCWALL({},'Wall','{}',$,#{},#{},$,.STANDARD.)",
                                w.gid(), notes, place, shape("SweptSolid", wall_solid));

        // The opening spans x 1000 to 2000 and z 1000 to 2000. Its depth of 400 around y = 100
        // runs from -100 to 300, past both wall faces, so no face of the cutter coincides with a
        // wall face.
        const auto sill = w.add("IFCCARTESIANPOINT((0.,0.,1000.))");
        const auto sill_pos = w.add("IFCAXIS2PLACEMENT3D(#{},$,$)", sill);
        const auto window_centre = w.add("IFCCARTESIANPOINT((1500.,100.))");
        const auto window_pos = w.add("IFCAXIS2PLACEMENT2D(#{},$)", window_centre);
        const auto window_profile = w.add("IFCRECTANGLEPROFILEDEF(.AREA.,$,#{},1000.,400.)", window_pos);
        const auto window_solid =
            w.add("IFCEXTRUDEDAREASOLID(#{},#{},#{},1000.)", window_profile, sill_pos, up);
        const auto opening_place = w.add("IFCLOCALPLACEMENT(#{},#{})", place, world);
        const auto opening = w.add(ifc2x3 ? "IFCOPENINGELEMENT({},$,$,$,#{},#{},$)"
                                          : "IFCOPENINGELEMENT({},$,$,$,#{},#{},$,.OPENING.)",
                                   w.gid(), opening_place, shape("SweptSolid", window_solid));
        // This relation is what ties the opening to the wall as a void; the opening is therefore
        // left out of the containment list at the end of the bay.
        w.add("IFCRELVOIDSELEMENT({},$,$,#{},#{})", w.gid(), wall, opening);

        std::vector<std::uint64_t> corners;
        // The first corner is repeated as the fifth point because the profile needs a closed
        // curve.
        for (const auto& [cx, cy] : {std::pair{0., 0.}, {4000., 0.}, {4000., 4000.}, {0., 4000.}, {0., 0.}})
            corners.push_back(w.add("IFCCARTESIANPOINT(({:.1f},{:.1f}))", cx, cy));
        const auto outline = w.add("IFCPOLYLINE((#{},#{},#{},#{},#{}))", corners[0], corners[1], corners[2],
                                   corners[3], corners[4]);
        const auto slab_profile = w.add("IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{})", outline);
        const auto slab_solid = w.add("IFCEXTRUDEDAREASOLID(#{},#{},#{},200.)", slab_profile, world, up);
        const auto slab = w.add("IFCSLAB({},'Slab',$,$,#{},#{},$,.FLOOR.)", w.gid(), place,
                                shape("SweptSolid", slab_solid));

        // The z of 200 is the thickness of the slab, so the chair stands on top of it.
        const auto seat = w.add("IFCCARTESIANPOINT((1000.,2000.,200.))");
        const auto op = w.add("IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#{},$,$)", seat);
        const auto mapped = w.add("IFCMAPPEDITEM(#{},#{})", chair_map, op);
        const auto chair = w.add(ifc2x3 ? "IFCFURNISHINGELEMENT({},'Chair',$,$,#{},#{},$)"
                                        : "IFCFURNITURE({},'Chair',$,$,#{},#{},$,$)",
                                 w.gid(), place, shape("MappedRepresentation", mapped));

        std::uint64_t patch = 0;
        if (ifc2x3) {
            // A box as a faceted brep.
            std::vector<std::uint64_t> pts;
            // The bits of k choose the corner: bit 0 is x, bit 1 is y, bit 2 is z. Corner 5 is
            // (3500, 3000, 700).
            for (int k = 0; k < 8; ++k)
                pts.push_back(w.add("IFCCARTESIANPOINT(({:.1f},{:.1f},{:.1f}))", 3000. + (k & 1) * 500.,
                                    3000. + ((k >> 1) & 1) * 500., 200. + (k >> 2) * 500.));
            // Each face lists its corners counter-clockwise seen from outside, so the normals
            // point outward: 0, 2, 3, 1 is the bottom and faces down. Reordering the corners above
            // would break this table.
            const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                     {1, 3, 7, 5}, {3, 2, 6, 7}, {2, 0, 4, 6}};
            std::string faces;
            for (const auto& q : quads) {
                const auto loop =
                    w.add("IFCPOLYLOOP((#{},#{},#{},#{}))", pts[q[0]], pts[q[1]], pts[q[2]], pts[q[3]]);
                const auto bound = w.add("IFCFACEOUTERBOUND(#{},.T.)", loop);
                faces += fmt::format("{}#{}", faces.empty() ? "" : ",", w.add("IFCFACE((#{}))", bound));
            }
            // The list already carries its own # signs and commas, so the format adds none.
            const auto shell = w.add("IFCCLOSEDSHELL(({}))", faces);
            patch = w.add("IFCBUILDINGELEMENTPROXY({},'Box',$,$,#{},#{},$,$)", w.gid(), place,
                          shape("Brep", w.add("IFCFACETEDBREP(#{})", shell)));
        } else {
            // A terrain patch of 8 x 8 points.
            std::string coords, tris;
            // Points run along i first, then j; the triangle indices below depend on this order.
            for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 8; ++i)
                    coords += fmt::format("{}({:.1f},{:.1f},{:.1f})", coords.empty() ? "" : ",",
                                          3000. + i * 100., 3000. + j * 100., 10. * ((i * j) % 5));
            for (int j = 0; j < 7; ++j)
                for (int i = 0; i < 7; ++i) {
                    // Face set indices count from 1. The first cell has v = 1 and gives (1,2,10)
                    // and (1,10,9); the last has v = 55, whose v + 9 = 64 is the last point. A bay
                    // gets 98 triangles.
                    const int v = j * 8 + i + 1;
                    tris += fmt::format("{}({},{},{}),({},{},{})", tris.empty() ? "" : ",", v, v + 1, v + 9,
                                        v, v + 9, v + 8);
                }
            const auto list = w.add("IFCCARTESIANPOINTLIST3D(({}))", coords);
            // The .F. declares the surface as not closed, since the patch is a sheet without an
            // underside.
            const auto set = w.add("IFCTRIANGULATEDFACESET(#{},$,.F.,({}),$)", list, tris);
            patch = w.add("IFCGEOGRAPHICELEMENT({},'Patch',$,$,#{},#{},$,$)", w.gid(), place,
                          shape("Tessellation", set));
        }
        w.add("IFCRELCONTAINEDINSPATIALSTRUCTURE({},$,$,(#{},#{},#{},#{}),#{})", w.gid(), wall, slab, chair,
              patch, site);
    }
    w.raw("ENDSEC;\nEND-ISO-10303-21;\n");
}

// Serves as the baseline: one read into a buffer of the file's size. Allocating and zero-filling
// that buffer is part of the time.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(fs::file_size(path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void measure(const fs::path& path, bool with_assimp) {
    const double size_mib = static_cast<double>(fs::file_size(path)) / (1 << 20);
    read_whole(path); // warm the cache
    const double raw = bench::best_ms(3, [&] { read_whole(path); });
    // Read outside the clock, so the scan is timed on text already in memory.
    const std::string bytes = read_whole(path);
    std::uint64_t entities = 0;
    const double scan = bench::best_ms(3, [&] {
        // A fresh index per run, inside the clock, so allocating and filling it count each time.
        ifc_step::EntityIndex index(ifc_step::index_presize(bytes.size()));
        const auto start = ifc_step::find_data_start(bytes);
        // If no data section is found the scan starts at the end of the text.
        const auto diag =
            ifc_step::scan_entities(bytes, start.value_or(bytes.size()),
                                    [&](const ifc_step::Entity& e) { index.insert(e.id, e.parameters); });
        entities = diag.entities;
    });
    fmt::print(
        "{} ({:.1f} MiB, {} entities): raw read {:.1f} ms; entity scan {:.1f} ms = {:.2f}x the raw read\n",
        path.filename().string(), size_mib, entities, raw, scan, scan / raw);

    std::fflush(stdout); // the child must not print the parent's buffered lines again
    const pid_t child = ::fork();
    if (child == 0) {
        viewer_scene::BudgetGuard guard(5'000'000, true);
        std::string result;
        // Timed once, unlike the read and the scan. The scene is local to the lambda, so freeing
        // it is timed too; on failure the error text takes the place of the counts.
        const double load = bench::once_ms([&] {
            auto scene = ifc_preview::load_ifc_viewer_scene(path);
            result = scene ? fmt::format("{} triangles shown of {}", scene->primitiveCount,
                                         scene->sourcePrimitiveCount)
                           : scene.error();
        });
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        // Linux gives ru_maxrss in KiB, hence the division by 1024.
        fmt::print("  full load {:.1f} ms = {:.2f}x the raw read, peak RSS {} MiB (file + {:.0f} MiB), {}\n",
                   load, load / raw, usage.ru_maxrss / 1024,
                   static_cast<double>(usage.ru_maxrss) / 1024 - size_mib, result);
        // _exit does not flush stdio, so without this the line could be lost.
        std::fflush(stdout);
        ::_exit(0);
    }
    // Waiting here keeps the load from overlapping the next measurement and the output in order.
    int status = 0;
    ::waitpid(child, &status, 0);
    if (with_assimp) {
        // The time includes starting the shell and the process, as well as reading the file.
        const double assimp = bench::once_ms(
            [&] { bench::run_shell("assimp info " + bench::quoted(path) + " >/dev/null 2>&1"); });
        fmt::print("  assimp info {:.1f} ms = {:.2f}x the raw read\n", assimp, assimp / raw);
    }
}

} // namespace

int main(int argc, char** argv) {
    const auto args = bench::arguments(argc, argv, "kestrova-ifc-bench");
    // Just under the viewer's limit at full size.
    const std::uint64_t target = args.full ? ifc_preview::kMaxFileBytes - (1 << 20) : 8u << 20;
    // The size in MiB is part of the name, bench-8-ifc4.ifc by default, so small and full files
    // can share a folder.
    const fs::path ifc4 = args.folder / fmt::format("bench-{}-ifc4.ifc", target >> 20);
    const fs::path ifc2x3 = args.folder / fmt::format("bench-{}-ifc2x3.ifc", target >> 20);
    // Existing files are reused and nothing deletes them at the end, so after a change to generate
    // the old ones must be removed by hand to take effect.
    if (!fs::exists(ifc4)) generate(ifc4, target, false);
    if (!fs::exists(ifc2x3)) generate(ifc2x3, target, true);
    measure(ifc4, false);
    measure(ifc2x3, true);
    return 0;
}
