#include "scene3d/triangle_scene.hpp"

#include "core/processors.hpp"
#include "scene3d/flat_hash.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/numeric.hpp"

#include <fmt/format.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
#include <thread>

namespace kestrova::viewer_scene {

namespace {

constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kQuadricMaxTriangles = 10'000'000;
constexpr std::uint64_t kMaxViewerVertices = std::uint64_t{1} << 32;

std::string too_many_vertices() {
    return "3D-Modell besitzt zu viele Viewer-Vertices.";
}

bool not_finite(float f) {
    return (std::bit_cast<std::uint32_t>(f) & 0x7f80'0000u) == 0x7f80'0000u;
}

Result<void> check_extent(const Bounds& b, std::string_view label) {
    const float extent = bounds_extent(b);
    if (!std::isfinite(extent) || !(extent > kEpsilon))
        return fail(fmt::format("{}-Geometrie besitzt keine darstellbare Ausdehnung.", label_upper(label)));
    return {};
}

// Centres and scales [from, to) into [-1, 1] by a box with extent.
void normalize_range(Vec3* from, Vec3* to, const Bounds& b) {
    const float scale = 2.0f / bounds_extent(b);
    Vec3 centre;
    for (int k = 0; k < 3; ++k)
        centre[k] = (b.min[k] + b.max[k]) * 0.5f;
    for (Vec3* p = from; p != to; ++p)
        for (int k = 0; k < 3; ++k)
            (*p)[k] = ((*p)[k] - centre[k]) * scale;
}

// Below this many kept triangles the remap takes less than starting its threads.
constexpr std::size_t kParallelRemapMinTriangles = 65'536;

void run_parts(std::size_t parts, const std::function<void(std::size_t)>& work) {
    std::vector<std::function<void()>> tasks;
    for (std::size_t j = 0; j < parts; ++j)
        tasks.emplace_back([&work, j] { work(j); });
    scene3d::side_by_side(tasks);
}

// normalize_range over fixed parts of `positions` side by side.
void normalize_in_parts(std::vector<Vec3>& positions, const Bounds& b, unsigned threads) {
    const std::size_t n = positions.size();
    const std::size_t parts = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(n, 1));
    run_parts(parts, [&](std::size_t j) {
        normalize_range(positions.data() + scene3d::part_start(n, parts, j),
                        positions.data() + scene3d::part_start(n, parts, j + 1), b);
    });
}

template <class Tri>
Result<ReducedGeometry> remap_ranges_in_order(const std::vector<Vec3>& positions,
                                              const std::vector<Tri>& triangles,
                                              const std::vector<PrimitiveRange>& ranges, std::size_t kept) {
    ReducedGeometry out;
    std::vector<std::uint32_t> new_index;
    scene3d::reserve_in_huge_pages(new_index, positions.size());
    new_index.assign(positions.size(), kUnset);
    scene3d::reserve_in_huge_pages(out.indices, kept * 3);
    // At most every vertex once: no growth copies a list of millions.
    scene3d::reserve_in_huge_pages(out.positions, std::min<std::size_t>(positions.size(), kept * 3));
    for (const auto& r : ranges) {
        for (std::size_t t = r.start; t < r.end; ++t) {
            for (const auto corner : triangles[t]) {
                std::uint32_t& slot = new_index[corner];
                if (slot == kUnset) {
                    if (out.positions.size() >= kMaxViewerVertices - 1) return fail(too_many_vertices());
                    slot = static_cast<std::uint32_t>(out.positions.size());
                    out.positions.push_back(positions[corner]);
                }
                out.indices.push_back(slot);
            }
        }
    }
    return out;
}

// The same numbering (vertices in the order the kept triangles first use them) over `parts` fixed parts of
// the kept triangles side by side. A vertex belongs to the first part that uses it; each part numbers its own
// vertices in its order, and the parts' numbers follow one another: the first-use order of the whole list.
template <class Tri>
ReducedGeometry remap_ranges_in_parts(const std::vector<Vec3>& positions, const std::vector<Tri>& triangles,
                                      const std::vector<PrimitiveRange>& ranges, std::size_t kept,
                                      std::size_t parts) {
    const std::size_t n = positions.size(), words = n / 64 + 1;
    // The part's kept triangles in their order.
    auto each_triangle = [&](std::size_t j, auto&& visit) {
        const std::size_t from = scene3d::part_start(kept, parts, j),
                          to = scene3d::part_start(kept, parts, j + 1);
        std::size_t base = 0;
        for (const auto& r : ranges) {
            const std::size_t length = r.end - r.start;
            if (base >= to) break;
            if (base + length > from) {
                const std::size_t first = r.start + (std::max(from, base) - base);
                const std::size_t last = r.start + (std::min(to, base + length) - base);
                for (std::size_t t = first; t < last; ++t)
                    visit(triangles[t]);
            }
            base += length;
        }
    };
    ReducedGeometry out;
    std::vector<std::uint32_t> new_index;
    scene3d::reserve_in_huge_pages(new_index, n);
    new_index.resize(n);
    // Each part's vertices as bits, then turned into those of the parts before it.
    std::vector<std::vector<std::uint64_t>> seen(parts);
    // The index list is made ready beside the first walk, the positions once their count is known.
    std::vector<std::function<void()>> first;
    for (std::size_t j = 0; j < parts; ++j)
        first.emplace_back([&, j] {
            std::fill(new_index.begin() + static_cast<std::ptrdiff_t>(scene3d::part_start(n, parts, j)),
                      new_index.begin() + static_cast<std::ptrdiff_t>(scene3d::part_start(n, parts, j + 1)),
                      kUnset);
            auto& bits = seen[j];
            bits.assign(words, 0);
            each_triangle(j, [&](const Tri& t) {
                for (const auto v : t)
                    bits[v / 64] |= std::uint64_t{1} << (v % 64);
            });
        });
    first.emplace_back([&] {
        scene3d::reserve_in_huge_pages(out.indices, kept * 3);
        out.indices.resize(kept * 3);
        scene3d::reserve_in_huge_pages(out.positions, std::min(n, kept * 3));
    });
    scene3d::side_by_side(first);
    // A part's first number is the count of vertices the parts before it use: each belongs to one of them.
    std::vector<std::vector<std::size_t>> counts(parts, std::vector<std::size_t>(parts + 1, 0));
    run_parts(parts, [&](std::size_t j) {
        auto& count = counts[j];
        for (std::size_t w = scene3d::part_start(words, parts, j),
                         end = scene3d::part_start(words, parts, j + 1);
             w < end; ++w) {
            std::uint64_t before = 0;
            for (std::size_t k = 0; k < parts; ++k) {
                const std::uint64_t own = seen[k][w];
                seen[k][w] = before;
                count[k] += static_cast<std::size_t>(std::popcount(before));
                before |= own;
            }
            count[parts] += static_cast<std::size_t>(std::popcount(before));
        }
    });
    std::vector<std::size_t> offset(parts + 1, 0);
    for (const auto& count : counts)
        for (std::size_t k = 0; k <= parts; ++k)
            offset[k] += count[k];
    out.positions.resize(offset[parts]);
    // Only the owner part reads or writes a vertex's slot here: another part that uses it sees it before.
    run_parts(parts, [&](std::size_t j) {
        const auto& before = seen[j];
        std::size_t next = offset[j];
        each_triangle(j, [&](const Tri& t) {
            for (const auto v : t) {
                if (before[v / 64] >> (v % 64) & 1) continue;
                if (new_index[v] != kUnset) continue;
                new_index[v] = static_cast<std::uint32_t>(next);
                out.positions[next++] = positions[v];
            }
        });
    });
    seen = {};
    run_parts(parts, [&](std::size_t j) {
        std::uint32_t* slot = out.indices.data() + 3 * scene3d::part_start(kept, parts, j);
        each_triangle(j, [&](const Tri& t) {
            for (const auto v : t)
                *slot++ = new_index[v];
        });
    });
    return out;
}

// Whether the triangles use every one of n vertices and each first in the vertices' own order (each corner
// one met before or the next one): the first-use numbering is then the identity. Checked in fixed parts, each
// against the highest vertex the parts before it use.
template <class Tri> bool in_own_order(const std::vector<Tri>& triangles, std::size_t n, std::size_t parts) {
    const std::size_t count = triangles.size();
    std::vector<std::size_t> top(parts, 0); // each part's highest vertex plus one
    run_parts(parts, [&](std::size_t j) {
        std::size_t high = 0;
        for (std::size_t t = scene3d::part_start(count, parts, j),
                         end = scene3d::part_start(count, parts, j + 1);
             t < end; ++t)
            for (const auto v : triangles[t])
                high = std::max<std::size_t>(high, std::size_t{v} + 1);
        top[j] = high;
    });
    std::vector<std::uint8_t> ordered(parts, 0);
    run_parts(parts, [&](std::size_t j) {
        std::size_t used = 0;
        for (std::size_t k = 0; k < j; ++k)
            used = std::max(used, top[k]);
        for (std::size_t t = scene3d::part_start(count, parts, j),
                         end = scene3d::part_start(count, parts, j + 1);
             t < end; ++t)
            for (const auto v : triangles[t]) {
                if (v > used) return;
                if (v == used) ++used;
            }
        ordered[j] = 1;
    });
    return std::all_of(ordered.begin(), ordered.end(), [](std::uint8_t o) { return o != 0; }) &&
           *std::max_element(top.begin(), top.end()) == n;
}

// The triangles' corners as one list, copied in fixed parts.
template <class Tri>
std::vector<std::uint32_t> flat_indices(const std::vector<Tri>& triangles, std::size_t parts) {
    std::vector<std::uint32_t> indices;
    scene3d::reserve_populated(indices, triangles.size() * 3, static_cast<unsigned>(parts));
    indices.resize(triangles.size() * 3);
    run_parts(parts, [&](std::size_t j) {
        std::uint32_t* out = indices.data() + 3 * scene3d::part_start(triangles.size(), parts, j);
        for (std::size_t t = scene3d::part_start(triangles.size(), parts, j),
                         end = scene3d::part_start(triangles.size(), parts, j + 1);
             t < end; ++t)
            for (const auto v : triangles[t])
                *out++ = static_cast<std::uint32_t>(v);
    });
    return indices;
}

template <class Tri>
Result<ReducedGeometry> remap_ranges(const std::vector<Vec3>& positions, const std::vector<Tri>& triangles,
                                     const std::vector<PrimitiveRange>& ranges, unsigned threads) {
    std::size_t kept = 0;
    for (const auto& r : ranges)
        kept += r.end - r.start;
    const std::size_t parts = std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(kept, 1));
    // Numbers in parts are added at the end, so only where no vertex count can pass the limit.
    if (parts == 1 || positions.size() >= kMaxViewerVertices - 1)
        return remap_ranges_in_order(positions, triangles, ranges, kept);
    return remap_ranges_in_parts(positions, triangles, ranges, kept, parts);
}

// The whole mesh remapped; where the numbering is the identity (a welded mesh mostly is), its positions are
// taken as they are instead of copied through a table.
template <class Tri>
Result<ReducedGeometry> remap_whole(std::vector<Vec3>&& positions, const std::vector<Tri>& triangles,
                                    unsigned threads) {
    const std::size_t parts =
        std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(triangles.size(), 1));
    if (parts > 1 && positions.size() < kMaxViewerVertices - 1 &&
        in_own_order(triangles, positions.size(), parts))
        return ReducedGeometry{std::move(positions), flat_indices(triangles, parts)};
    return remap_ranges(positions, triangles, {{0, triangles.size()}}, threads);
}

unsigned remap_threads(const std::vector<PrimitiveRange>& ranges) {
    std::size_t kept = 0;
    for (const auto& r : ranges)
        kept += r.end - r.start;
    return kept < kParallelRemapMinTriangles ? 1 : std::clamp(available_processors(), 1u, 8u);
}

template <class Tri>
Result<ReducedGeometry> remap_ranges(const std::vector<Vec3>& positions, const std::vector<Tri>& triangles,
                                     const std::vector<PrimitiveRange>& ranges) {
    return remap_ranges(positions, triangles, ranges, remap_threads(ranges));
}

// The indices of a u32 list in first-use order, with their positions.
ReducedGeometry compact(const std::vector<Vec3>& positions, const std::vector<std::uint32_t>& indices) {
    ReducedGeometry out;
    std::vector<std::uint32_t> new_index(positions.size(), kUnset);
    out.indices.reserve(indices.size());
    for (const std::uint32_t i : indices) {
        std::uint32_t& slot = new_index[i];
        if (slot == kUnset) {
            slot = static_cast<std::uint32_t>(out.positions.size());
            out.positions.push_back(positions[i]);
        }
        out.indices.push_back(slot);
    }
    return out;
}

template <class Tri>
std::optional<ReducedGeometry> decimate(const std::vector<Vec3>& positions, const std::vector<Tri>& triangles,
                                        std::size_t budget) {
    if (positions.size() >= kMaxViewerVertices || triangles.size() > kQuadricMaxTriangles || budget == 0 ||
        !QUADRIC_DECIMATION)
        return std::nullopt;
    std::vector<std::uint32_t> indices;
    indices.reserve(triangles.size() * 3);
    for (const auto& t : triangles)
        for (const auto corner : t)
            indices.push_back(static_cast<std::uint32_t>(corner));

    std::vector<std::uint32_t> remap(positions.size());
    const std::size_t unique = meshopt_generateVertexRemap(remap.data(), indices.data(), indices.size(),
                                                           positions.data(), positions.size(), sizeof(Vec3));
    std::vector<std::uint32_t> remapped(indices.size());
    meshopt_remapIndexBuffer(remapped.data(), indices.data(), indices.size(), remap.data());
    std::vector<Vec3> vertices(unique);
    meshopt_remapVertexBuffer(vertices.data(), positions.data(), positions.size(), sizeof(Vec3),
                              remap.data());

    const std::size_t target = budget > std::numeric_limits<std::size_t>::max() / 3
                                   ? std::numeric_limits<std::size_t>::max()
                                   : budget * 3;
    std::vector<std::uint32_t> result(remapped.size());
    std::size_t count = meshopt_simplify(result.data(), remapped.data(), remapped.size(), vertices[0].data(),
                                         vertices.size(), sizeof(Vec3), target, 1.0f, 0, nullptr);
    if (count > target)
        count = meshopt_simplifySloppy(result.data(), remapped.data(), remapped.size(), vertices[0].data(),
                                       vertices.size(), sizeof(Vec3), target, 1.0f, nullptr);
    if (count < 3 || count > target) return std::nullopt;
    result.resize(count);
    return compact(vertices, result);
}

// Zero when value-initialised (a list's new element); left unwritten in a HugeArray.
struct Accumulator {
    double x, y, z;
    std::uint32_t count;
};

// Zeroed sums of `clusters` clusters in huge pages from the first byte: a few megabytes of them in small
// pages cost hundreds of faults on the thread that makes the result, each in a virtual machine tens of
// microseconds.
scene3d::HugeArray<Accumulator> cluster_sums(std::size_t clusters) {
    scene3d::HugeArray<Accumulator> sums(clusters);
    std::fill_n(sums.data(), clusters, Accumulator{});
    return sums;
}

// Each cluster's mean position, appended to `out`, its room faulted in on up to `threads` threads first.
void append_means(std::span<const Accumulator> sums, std::vector<Vec3>& out, unsigned threads = 1) {
    scene3d::reserve_populated(out, out.size() + sums.size(), threads);
    for (const auto& a : sums) {
        const double n = std::max<std::uint32_t>(a.count, 1);
        out.push_back(
            {static_cast<float>(a.x / n), static_cast<float>(a.y / n), static_cast<float>(a.z / n)});
    }
}

// The tables of one clustering attempt, kept across the attempts of a resolution search: megabytes that
// would otherwise be faulted in and cleared by the kernel for every attempt. The cell table grows with the
// clusters met: sized for every vertex, its few used slots would lie scattered over tens of megabytes.
struct ClusterScratch {
    // A cluster number per vertex, left unwritten: a part's attempts fault in only the pages of the
    // vertices its triangles use.
    scene3d::HugeArray<std::uint32_t> cluster_of;
    scene3d::HugeList<Accumulator> clusters;
    scene3d::KeyMap cells;
    scene3d::ClusterTriangleSet kept;
    // For an attempt over a part of the triangles: each cluster's cell and the kept triangles, by which the
    // parts' triangles are counted together.
    scene3d::HugeList<std::uint64_t> keys;
    scene3d::HugeList<std::array<std::uint32_t, 3>> kept_list;
    std::size_t walked = 0; // the triangles the last attempt took before its answer
    bool stopped = false;   // whether the last attempt over a part was stopped by another part
    // Cells met lately and their clusters, by a hash of the key (see cluster_attempt), and whether the
    // last attempt met its cells again often enough to ask them first.
    std::vector<std::uint64_t> recent_key;
    std::vector<std::uint32_t> recent_id;
    bool returns = false;
};

// Triangles an attempt takes at a time: the vertices they first use get their clusters before the chunk's
// triangles are kept.
constexpr std::size_t kClusterChunk = 1024;

// The vertices in the order the triangles first use them, the same for every attempt of a search. Meeting a
// vertex at its first corner is what numbers clusters and adds to their sums, so an attempt that walks this
// list front to back numbers and sums as the corner walk does, without asking per corner whether its vertex
// is new, and neighbours in the list mostly share a cell.
template <class Index> struct FirstUse {
    // Empty when the order is the vertices' own (a welded or compacted mesh): rank r is vertex r.
    scene3d::HugeList<Index> vertex;
    std::vector<std::size_t> ranks_upto; // how many vertices the triangles before each chunk's end use
    std::size_t used = 0;
    std::vector<std::size_t> used_before; // see first_use's marks

    std::size_t at(std::size_t rank) const { return vertex.empty() ? rank : vertex[rank]; }
};

template <class Tri> using FirstUseOf = FirstUse<typename Tri::value_type>;

// `marks` are triangle positions in increasing order: used_before gets the count of vertices the triangles
// before each use, and then the count of all.
template <class Tri>
FirstUseOf<Tri> first_use(std::size_t vertices, std::span<const Tri> triangles,
                          std::span<const std::size_t> marks = {}) {
    FirstUseOf<Tri> f;
    f.ranks_upto.reserve(triangles.size() / kClusterChunk + 1);
    auto chunk_end = [&](std::size_t t) { return (t + 1) % kClusterChunk == 0 || t + 1 == triangles.size(); };
    // In the vertices' own order each corner is one met before or the next one.
    std::size_t used = 0;
    bool own_order = true;
    std::size_t mark = 0;
    for (std::size_t t = 0; t < triangles.size() && own_order; ++t) {
        for (; mark < marks.size() && marks[mark] == t; ++mark)
            f.used_before.push_back(used);
        for (const auto v : triangles[t]) {
            if (v > used) own_order = false;
            if (v == used) ++used;
        }
        if (chunk_end(t)) f.ranks_upto.push_back(used);
    }
    if (!own_order) {
        f.ranks_upto.clear();
        f.used_before.clear();
        mark = 0;
        std::vector<std::uint64_t> seen(vertices / 64 + 1);
        f.vertex.reserve(std::min(vertices, triangles.size() * 3));
        for (std::size_t t = 0; t < triangles.size(); ++t) {
            for (; mark < marks.size() && marks[mark] == t; ++mark)
                f.used_before.push_back(f.vertex.size());
            for (const auto v : triangles[t])
                if (!(seen[v / 64] >> (v % 64) & 1)) {
                    seen[v / 64] |= std::uint64_t{1} << (v % 64);
                    f.vertex.push_back(v);
                }
            if (chunk_end(t)) f.ranks_upto.push_back(f.vertex.size());
        }
        used = f.vertex.size();
    }
    f.used = used;
    for (; mark < marks.size(); ++mark)
        f.used_before.push_back(used);
    f.used_before.push_back(used);
    return f;
}

// Each vertex's place in the box within [0, 1], by vertex, the same for every attempt and part; left
// unwritten until the parts fill it side by side, which also faults its pages in side by side.
struct ClusterFractions {
    scene3d::HugeArray<Vec3> fraction;

    explicit ClusterFractions(std::size_t vertices) : fraction(vertices) {}
    void fill(const std::vector<Vec3>& positions, const Bounds& bounds, std::size_t parts, std::size_t j) {
        for (std::size_t v = scene3d::part_start(positions.size(), parts, j),
                         end = scene3d::part_start(positions.size(), parts, j + 1);
             v < end; ++v)
            for (int k = 0; k < 3; ++k) {
                const float t = cluster_fraction(positions[v][k], bounds.min[k], bounds.max[k]);
                // A fraction that is not a number lies in the first cell, as a saturating cast puts it.
                fraction[v][k] = std::isnan(t) ? 0.0f : t;
            }
    }
};

// What the parts of one attempt share: a stop, set once a part passes the budget alone or once the
// triangles the parts kept so far add up to `enough`; the parts add theirs after each chunk.
struct PartStop {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> kept{0};
    std::size_t enough = std::numeric_limits<std::size_t>::max();
};

// One clustering attempt at resolution R (see clustered_triangle_geometry). Without `out` it only answers
// the outcome: which clusters and triangles an attempt keeps does not depend on the sums, so the search's
// attempts make neither sums nor output lists; the chosen resolution's are made from its cluster numbers,
// or by running it again. With `part` set it notes the clusters' cells and the kept triangles, and stops
// between chunks (answering too many, `scratch.stopped` set) once the part's stop is set.
template <class Tri>
Attempt cluster_attempt(const std::vector<Vec3>& positions, const Vec3* fraction,
                        const FirstUseOf<Tri>& order, std::span<const Tri> triangles,
                        std::uint32_t resolution, std::size_t budget, ClusterScratch& scratch,
                        std::optional<ReducedGeometry>* out, PartStop* part = nullptr) {
    // Every slot a triangle reads is written first, by the walk over the vertices it uses.
    if (scratch.cluster_of.size() != positions.size())
        scratch.cluster_of = scene3d::HugeArray<std::uint32_t>(positions.size());
    std::uint32_t* cluster_of = scratch.cluster_of.data();
    auto& clusters = scratch.clusters;
    auto& cells = scratch.cells;
    auto& kept = scratch.kept;
    clusters.clear();
    cells.clear();
    kept.clear();
    scratch.keys.clear();
    scratch.kept_list.clear();
    scratch.stopped = false;
    // At most a cluster per vertex; the room stays virtual until clusters fill it.
    if (out) clusters.reserve(positions.size());
    kept.reserve(order.used);
    std::vector<std::uint32_t> indices;
    if (out) indices.reserve(std::min(triangles.size(), budget) * 3);
    std::size_t numbered = 0, kept_triangles = 0;

    // Fractions lie in [0, 1] and a key's field holds 20 bits, so the products convert exactly as a
    // saturating cast would.
    const auto cells_less_one = static_cast<float>(std::min<std::uint32_t>(resolution - 1, 1'048'575));
    auto cell_key = [&](const Vec3& f) {
        auto cell = [&](int k) { return std::uint64_t(static_cast<std::int32_t>(f[k] * cells_less_one)); };
        return cell(0) | cell(1) << 20 | cell(2) << 40;
    };
    // A block's cell keys are made first and the table slots of those that differ from their predecessor
    // asked for, so the cache misses overlap; a key equal to its predecessor's is its cluster without a
    // lookup.
    constexpr std::size_t kBlock = 256;
    std::array<std::uint64_t, kBlock> keys;
    // A walk in first-use order meets a row of cells, then the next row of vertices meets mostly the same
    // cells again: on coarse grids most lookups are such returns. A small direct-mapped list of the cells met
    // lately answers them from the cache; the table (hundreds of kilobytes to megabytes) missed it nearly
    // every time. On the fine grids nearly every cell is new, so it is asked only after an attempt that met
    // a quarter more cells than it numbered. A key is never all ones, so that marks an empty entry.
    constexpr std::size_t kRecentBits = 14;
    const bool recall = scratch.returns;
    std::size_t met = 0; // the vertices whose cell differs from their predecessor's
    auto& recent_key = scratch.recent_key;
    auto& recent_id = scratch.recent_id;
    if (recall) {
        recent_key.assign(std::size_t{1} << kRecentBits, ~std::uint64_t{0});
        recent_id.resize(std::size_t{1} << kRecentBits);
    }
    auto recent_slot = [](std::uint64_t key) {
        return static_cast<std::size_t>((key * 0x9e37'79b9'7f4a'7c15ull) >> (64 - kRecentBits));
    };
    std::uint64_t last_key = ~std::uint64_t{0};
    std::uint32_t last_id = 0;
    std::size_t rank = 0;
    auto cluster_vertices = [&](std::size_t upto) {
        while (rank < upto) {
            const std::size_t n = std::min(kBlock, upto - rank);
            for (std::size_t i = 0; i < n; ++i)
                keys[i] = cell_key(fraction[order.at(rank + i)]);
            for (std::size_t i = 0; i < n; ++i)
                if (keys[i] != (i == 0 ? last_key : keys[i - 1]) &&
                    !(recall && recent_key[recent_slot(keys[i])] == keys[i]))
                    cells.prefetch(keys[i]);
            for (std::size_t i = 0; i < n; ++i) {
                if (keys[i] != last_key) {
                    if (numbered >= kUnset) return false;
                    last_key = keys[i];
                    ++met;
                    const std::size_t slot = recall ? recent_slot(last_key) : 0;
                    if (recall && recent_key[slot] == last_key) {
                        last_id = recent_id[slot];
                    } else {
                        bool inserted = false;
                        last_id =
                            cells.find_or_insert(keys[i], static_cast<std::uint32_t>(numbered), inserted);
                        if (recall) {
                            recent_key[slot] = last_key;
                            recent_id[slot] = last_id;
                        }
                        if (inserted) {
                            ++numbered;
                            if (out) clusters.emplace_back();
                            if (part) scratch.keys.push_back(keys[i]);
                            kept.add_cluster();
                        }
                    }
                }
                const std::size_t v = order.at(rank + i);
                cluster_of[v] = last_id;
                if (!out) continue;
                const Vec3& p = positions[v];
                Accumulator& a = clusters[last_id];
                a.x += p[0], a.y += p[1], a.z += p[2];
                if (a.count != kUnset) ++a.count;
            }
            rank += n;
        }
        return true;
    };
    // Within a chunk the triangles are kept in their own order, so the kept triangles are what one triangle
    // at a time gives. An attempt stopped by the budget inside a chunk is thrown away, so the clusters made
    // ahead for the chunk change nothing.
    for (std::size_t from = 0, chunk = 0; from < triangles.size(); from += kClusterChunk, ++chunk) {
        scratch.walked = from;
        if (part && part->stop.load(std::memory_order_relaxed)) {
            scratch.stopped = true;
            return Attempt::TooMany;
        }
        const bool numbered_all = cluster_vertices(order.ranks_upto[chunk]);
        scratch.returns = met > numbered + numbered / 4;
        if (!numbered_all) return Attempt::TooMany;
        const std::size_t to = std::min(from + kClusterChunk, triangles.size()), before = kept_triangles;
        for (std::size_t j = from; j < to; ++j) {
            const auto& t = triangles[j];
            const std::uint32_t c[3] = {cluster_of[t[0]], cluster_of[t[1]], cluster_of[t[2]]};
            if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
            if (!kept.insert(c[0], c[1], c[2])) continue;
            if (kept_triangles >= budget) return Attempt::TooMany;
            ++kept_triangles;
            if (out) indices.insert(indices.end(), {c[0], c[1], c[2]});
            if (part) scratch.kept_list.push_back({c[0], c[1], c[2]});
        }
        if (part && kept_triangles > before &&
            part->kept.fetch_add(kept_triangles - before, std::memory_order_relaxed) + kept_triangles -
                    before >=
                part->enough)
            part->stop.store(true, std::memory_order_relaxed);
    }
    scratch.walked = triangles.size();
    if (kept_triangles == 0) return Attempt::Empty;
    if (!out) return Attempt::Fits;
    ReducedGeometry g;
    append_means(clusters, g.positions);
    g.indices = std::move(indices);
    *out = std::move(g);
    return Attempt::Fits;
}

// The sums and the kept triangles of an attempt that fitted, from the cluster numbers it left in `scratch`:
// the sums take the vertices in the attempt's order, and the triangles are kept again in theirs, so the
// result is the attempt's own, without numbering the cells again.
template <class Tri>
ReducedGeometry fitted_geometry(const std::vector<Vec3>& positions, const FirstUseOf<Tri>& order,
                                const std::vector<Tri>& triangles, ClusterScratch& scratch) {
    const std::uint32_t* cluster_of = scratch.cluster_of.data();
    auto& kept = scratch.kept;
    const std::size_t clusters = scratch.cells.size();
    const scene3d::HugeArray<Accumulator> sums = cluster_sums(clusters);
    for (std::size_t rank = 0; rank < order.used; ++rank) {
        const std::size_t v = order.at(rank);
        const Vec3& p = positions[v];
        Accumulator& a = sums[cluster_of[v]];
        a.x += p[0], a.y += p[1], a.z += p[2];
        if (a.count != kUnset) ++a.count;
    }
    kept.clear();
    for (std::size_t c = 0; c < clusters; ++c)
        kept.add_cluster();
    ReducedGeometry g;
    for (const auto& t : triangles) {
        const std::uint32_t c[3] = {cluster_of[t[0]], cluster_of[t[1]], cluster_of[t[2]]};
        if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
        if (kept.insert(c[0], c[1], c[2])) g.indices.insert(g.indices.end(), {c[0], c[1], c[2]});
    }
    append_means({sums.data(), sums.size()}, g.positions);
    return g;
}

// An attempt's outcome is a function of how many distinct triangles it keeps, a set of cell triples however
// the clusters are numbered. So an attempt runs on fixed parts of the triangles side by side, each numbering
// its own clusters, and the parts' counts are added; only when the sum passes the budget and no part alone
// does are the triangles met in several parts counted once.
template <class Tri> struct ClusterParts {
    std::vector<std::span<const Tri>> triangles;
    std::vector<FirstUseOf<Tri>> orders;
    std::vector<ClusterScratch> scratch;
    std::uint32_t resolution = 0; // the attempt whose tables the parts hold, when all of them walked it whole
};

// Where a part's cells and kept triangles are met by earlier parts. Only cells on the parts' borders are met
// by several parts, so a bit per cell hash (a table that stays in the cache) answers most asks before a
// part's own tables are read.
class EarlierParts {
public:
    explicit EarlierParts(const std::vector<ClusterScratch>& scratch)
        : scratch_(scratch), bits_(scratch.size()) {
        run_parts(scratch.size(), [&](std::size_t j) {
            auto& bits = bits_[j];
            bits.assign(std::size_t{1} << (kBits - 6), 0);
            for (const std::uint64_t key : scratch[j].keys)
                bits[bit(key) / 64] |= std::uint64_t{1} << (bit(key) % 64);
        });
    }
    // The cluster of `key` in part k, if it has one.
    const std::uint32_t* cluster_in(std::size_t k, std::uint64_t key) const {
        if (!(bits_[k][bit(key) / 64] >> (bit(key) % 64) & 1)) return nullptr;
        return scratch_[k].cells.find(key);
    }
    // Whether a part before part j kept its kept triangle t.
    bool kept_before(std::size_t j, const std::array<std::uint32_t, 3>& t) const {
        const ClusterScratch& own = scratch_[j];
        for (std::size_t k = 0; k < j; ++k) {
            const std::uint32_t* c[3];
            bool all = true;
            for (int i = 0; i < 3 && all; ++i)
                all = (c[i] = cluster_in(k, own.keys[t[i]])) != nullptr;
            if (all && scratch_[k].kept.contains(*c[0], *c[1], *c[2])) return true;
        }
        return false;
    }

private:
    static constexpr int kBits = 20;
    static std::size_t bit(std::uint64_t key) {
        return static_cast<std::size_t>((key * 0x9e37'79b9'7f4a'7c15ull) >> (64 - kBits));
    }
    const std::vector<ClusterScratch>& scratch_;
    std::vector<std::vector<std::uint64_t>> bits_;
};

// The distinct triangles the parts kept: a triangle kept by an earlier part as well counts only there.
template <class Tri> std::size_t kept_in_parts(const ClusterParts<Tri>& parts) {
    const std::size_t n = parts.scratch.size();
    std::size_t total = 0;
    for (const auto& s : parts.scratch)
        total += s.kept_list.size();
    const EarlierParts earlier(parts.scratch);
    std::vector<std::size_t> repeated(n, 0);
    run_parts(n, [&](std::size_t j) {
        for (const auto& t : parts.scratch[j].kept_list)
            repeated[j] += earlier.kept_before(j, t);
    });
    for (const std::size_t r : repeated)
        total -= r;
    return total;
}

// The kept triangles of all parts together past which the parts stop and count their distinct ones: the
// triangles met in several parts, a few in a hundred, seldom bring that many back under the budget.
std::size_t enough_to_count(std::size_t budget) {
    return budget > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max()
                                                                : budget + budget / 8 + 1;
}

template <class Tri>
Attempt parted_attempt(const std::vector<Vec3>& positions, const Vec3* fraction, ClusterParts<Tri>& parts,
                       std::uint32_t resolution, std::size_t budget) {
    const std::size_t n = parts.triangles.size();
    std::vector<Attempt> answers(n);
    parts.resolution = 0; // a part stopped early leaves the tables of no attempt
    // The parts' kept triangles are a part of the attempt's: once their distinct count passes the budget,
    // so does the attempt's, and a grid far too fine for it stops after a part of its walk. When they do not
    // (many kept in several parts), the attempt runs again to its end.
    for (const std::size_t enough : {enough_to_count(budget), std::numeric_limits<std::size_t>::max()}) {
        PartStop stop;
        stop.enough = enough;
        run_parts(n, [&](std::size_t j) {
            answers[j] = cluster_attempt(positions, fraction, parts.orders[j], parts.triangles[j], resolution,
                                         budget, parts.scratch[j], nullptr, &stop);
            if (answers[j] == Attempt::TooMany) stop.stop.store(true, std::memory_order_relaxed);
        });
        bool stopped = false;
        for (std::size_t j = 0; j < n; ++j) {
            if (answers[j] == Attempt::TooMany && !parts.scratch[j].stopped) return Attempt::TooMany;
            stopped |= parts.scratch[j].stopped;
        }
        if (!stopped) break;
        if (kept_in_parts(parts) > budget) return Attempt::TooMany;
    }
    parts.resolution = resolution;
    std::size_t total = 0;
    for (const auto& s : parts.scratch)
        total += s.kept_list.size();
    if (total == 0) return Attempt::Empty;
    if (total <= budget) return Attempt::Fits;
    return kept_in_parts(parts) <= budget ? Attempt::Fits : Attempt::TooMany;
}

// The result of the one-thread attempt from the parts' tables of the same resolution. The whole list's
// first-use order meets the vertices first used in part 0, then those first used in part 1, and so on, and
// a cell first met in part j holds only vertices first used there, met in part j's own order: so the
// clusters' numbers are part 0's, then the cells new in part 1 in its order, and so on; a kept triangle is
// its part's first of its cells unless an earlier part kept it; the sums go over the whole list's order.
template <class Tri>
ReducedGeometry parted_geometry(const std::vector<Vec3>& positions, const FirstUseOf<Tri>& order,
                                const ClusterParts<Tri>& parts) {
    const std::size_t n = parts.scratch.size();
    const EarlierParts earlier(parts.scratch);
    // Each part's clusters: their number, or for a cell an earlier part has, that part and its cluster.
    constexpr std::uint64_t kNew = ~std::uint64_t{0};
    std::vector<std::vector<std::uint64_t>> met_before(n);
    std::vector<std::vector<std::uint32_t>> number(n);
    std::vector<std::size_t> fresh(n + 1, 0);
    run_parts(n, [&](std::size_t j) {
        const auto& keys = parts.scratch[j].keys;
        auto& met = met_before[j];
        met.assign(keys.size(), kNew);
        for (std::size_t c = 0; c < keys.size(); ++c)
            for (std::size_t k = 0; k < j; ++k)
                if (const std::uint32_t* id = earlier.cluster_in(k, keys[c])) {
                    met[c] = std::uint64_t{k} << 32 | *id;
                    break;
                }
        fresh[j] = static_cast<std::size_t>(std::count(met.begin(), met.end(), kNew));
    });
    std::vector<std::size_t> first(n + 1, 0);
    for (std::size_t j = 0; j < n; ++j)
        first[j + 1] = first[j] + fresh[j];
    run_parts(n, [&](std::size_t j) {
        auto& own = number[j];
        own.assign(met_before[j].size(), 0);
        std::size_t next = first[j];
        for (std::size_t c = 0; c < own.size(); ++c)
            if (met_before[j][c] == kNew) own[c] = static_cast<std::uint32_t>(next++);
    });
    // A cell's first part has it as a new one, numbered above.
    run_parts(n, [&](std::size_t j) {
        for (std::size_t c = 0; c < number[j].size(); ++c)
            if (const std::uint64_t m = met_before[j][c]; m != kNew)
                number[j][c] = number[m >> 32][m & 0xffff'ffff];
    });
    std::vector<scene3d::HugeList<std::uint32_t>> kept(n);
    std::size_t most = 0; // the kept triangles' corners, before those kept in two parts are dropped
    for (const auto& s : parts.scratch)
        most += s.kept_list.size() * 3;
    run_parts(n, [&](std::size_t j) {
        kept[j].reserve(parts.scratch[j].kept_list.size() * 3);
        for (const auto& t : parts.scratch[j].kept_list)
            if (!earlier.kept_before(j, t))
                kept[j].insert(kept[j].end(), {number[j][t[0]], number[j][t[1]], number[j][t[2]]});
    });
    ReducedGeometry g;
    // Lists of a megabyte or so in small pages: faulted in side by side instead of page by page here.
    scene3d::reserve_populated(g.indices, most, static_cast<unsigned>(n));
    for (const auto& k : kept)
        g.indices.insert(g.indices.end(), k.begin(), k.end());
    // Each vertex's cluster by rank; then each thread sums the clusters of its own range of numbers over
    // all ranks, so every cluster still adds its vertices in the whole list's order.
    scene3d::HugeArray<std::uint32_t> cluster_at(order.used);
    run_parts(n, [&](std::size_t j) {
        const std::uint32_t* cluster_of = parts.scratch[j].cluster_of.data();
        for (std::size_t rank = order.used_before[j], end = order.used_before[j + 1]; rank < end; ++rank)
            cluster_at[rank] = number[j][cluster_of[order.at(rank)]];
    });
    // Each part zeroes its own range, so the pages are faulted in side by side.
    const scene3d::HugeArray<Accumulator> sums(first[n]);
    run_parts(n, [&](std::size_t j) {
        const std::size_t low = scene3d::part_start(sums.size(), n, j),
                          high = scene3d::part_start(sums.size(), n, j + 1);
        std::fill(sums.data() + low, sums.data() + high, Accumulator{});
        for (std::size_t rank = 0; rank < cluster_at.size(); ++rank) {
            const std::uint32_t c = cluster_at[rank];
            if (c < low || c >= high) continue;
            const Vec3& p = positions[order.at(rank)];
            Accumulator& a = sums[c];
            a.x += p[0], a.y += p[1], a.z += p[2];
            if (a.count != kUnset) ++a.count;
        }
    });
    append_means({sums.data(), sums.size()}, g.positions, static_cast<unsigned>(n));
    return g;
}

// Below this many triangles a part takes less than starting a thread; above this many vertices each
// thread's tables would add hundreds of megabytes. The attempts make no sums (only the chosen one does, on
// one thread), so a part holds a cluster number per vertex, cells and kept triangles: at most about 50
// bytes a vertex.
constexpr std::size_t kSpeculativeMinTriangles = 65'536;
constexpr std::size_t kSpeculativeMaxVertices = 3'000'000;

unsigned speculation_threads(std::size_t triangles, std::size_t vertices) {
    if (triangles < kSpeculativeMinTriangles || vertices > kSpeculativeMaxVertices) return 1;
    // The processors this process may run on: parts beyond them only take turns.
    return std::clamp(available_processors(), 1u, 4u);
}

// A part's order and tables made ready: the cluster numbers of its vertices and its cell table faulted in.
template <class Tri>
void prepare_part(std::size_t vertices, std::size_t budget, ClusterParts<Tri>& parts, std::size_t j) {
    const auto& order = parts.orders[j] = first_use(vertices, parts.triangles[j]);
    ClusterScratch& s = parts.scratch[j];
    s.cluster_of = scene3d::HugeArray<std::uint32_t>(vertices);
    for (std::size_t rank = 0; rank < order.used; ++rank)
        s.cluster_of[order.at(rank)] = 0;
    // About as many cells as the budget at the grids the parts run.
    const std::size_t expected = std::min(order.used, budget);
    s.cells = scene3d::KeyMap(expected);
    s.returns = true; // the parts run the coarse grids, whose walks meet most cells again
    s.keys.reserve(expected);
    s.kept_list.reserve(std::min(parts.triangles[j].size(), budget));
}

// The search asks for one outcome at a time; on several threads each attempt runs in parts side by side,
// and the chosen resolution runs once more over the whole list for its clusters and sums, in the first-use
// order of the one-thread attempt.
template <class Tri>
std::optional<ReducedGeometry> cluster(const std::vector<Vec3>& positions, const std::vector<Tri>& triangles,
                                       const Bounds& bounds, unsigned threads) {
    const std::size_t budget = PRIMITIVE_BUDGET;
    // Parts number their clusters apart, so only where no count can reach the last cluster number.
    const std::size_t n =
        positions.size() >= kUnset
            ? 1
            : std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(triangles.size(), 1));
    ClusterFractions fractions(positions.size());
    const Vec3* fraction = fractions.fraction.data();
    const std::span<const Tri> all(triangles);
    FirstUseOf<Tri> order;
    ClusterParts<Tri> parts;
    std::vector<std::size_t> starts;
    for (std::size_t j = 0; j < n; ++j)
        starts.push_back(scene3d::part_start(triangles.size(), n, j));
    std::vector<std::function<void()>> tasks{
        [&] { order = first_use(positions.size(), all, std::span<const std::size_t>(starts)); }};
    parts.orders.resize(n);
    parts.scratch.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t from = scene3d::part_start(triangles.size(), n, j);
        parts.triangles.push_back(all.subspan(from, scene3d::part_start(triangles.size(), n, j + 1) - from));
        tasks.emplace_back([&, j] { fractions.fill(positions, bounds, n, j); });
    }
    scene3d::side_by_side(tasks);
    // The parts' orders and tables are made on other threads while the fine grids run here alone.
    auto prepare = [&] {
        run_parts(n, [&](std::size_t j) { prepare_part(positions.size(), budget, parts, j); });
    };
    std::exception_ptr prepare_failed;
    std::jthread preparing;
    bool prepared = n == 1;
    if (!prepared) {
        try {
            preparing = std::jthread([&] {
                try {
                    prepare();
                } catch (...) {
                    prepare_failed = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            // Made when first needed, on this thread.
        }
    }
    auto parts_ready = [&] {
        if (prepared) return;
        prepared = true;
        if (!preparing.joinable()) return prepare();
        preparing.join();
        if (prepare_failed) std::rethrow_exception(prepare_failed);
    };
    ClusterScratch scratch;
    // The first attempt, on the finest grid, meets about a cell per vertex until the budget stops it: its
    // table grown there by doubling was a thousand small-page faults on this thread.
    scratch.cells = scene3d::KeyMap(std::min(order.used, budget));
    std::uint32_t ran = 0; // the resolution `scratch` holds the numbers of
    bool alone = true;     // whether the next attempt runs on the calling thread alone
    const auto chosen = search_cluster_resolution<std::uint32_t>(
        [&](std::uint32_t resolution, std::optional<std::uint32_t>& out) {
            Attempt a;
            if (alone) {
                a = cluster_attempt(positions, fraction, order, all, resolution, budget, scratch, nullptr);
                ran = resolution;
                // The fine grids pass the budget early in the list, and each coarser one later; once one
                // takes half a part's share of it, the parts walk less each.
                alone = n == 1 || (a == Attempt::TooMany && scratch.walked < triangles.size() / (2 * n));
            } else {
                parts_ready();
                a = parted_attempt(positions, fraction, parts, resolution, budget);
            }
            if (a == Attempt::Fits) out = resolution;
            return a;
        });
    if (!chosen) return std::nullopt;
    if (ran == *chosen) return fitted_geometry(positions, order, triangles, scratch);
    if (n > 1) {
        parts_ready();
        if (parts.resolution != *chosen &&
            parted_attempt(positions, fraction, parts, *chosen, budget) != Attempt::Fits)
            return std::nullopt;
        return parted_geometry(positions, order, parts);
    }
    std::optional<ReducedGeometry> geometry;
    // The same attempt again, now with its sums: an attempt's outcome is a function of its resolution alone.
    if (cluster_attempt(positions, fraction, order, all, *chosen, budget, scratch, &geometry) !=
        Attempt::Fits)
        return std::nullopt;
    return geometry;
}

// The bounds of positions [from, to), from a non-empty range: each side's first least and first greatest
// value, as one walk from the first position gives them.
Bounds bounds_of(const std::vector<Vec3>& positions, std::size_t from, std::size_t to) {
    Bounds b{positions[from], positions[from]};
    for (std::size_t i = from; i < to; ++i)
        for (int k = 0; k < 3; ++k) {
            b.min[k] = std::min(b.min[k], positions[i][k]);
            b.max[k] = std::max(b.max[k], positions[i][k]);
        }
    return b;
}

// What the build checks before it reduces, in its order: every coordinate finite, every corner a vertex, the
// box with extent; the walks in fixed parts. Parts' bounds join in part order keeping the earlier of equal
// values, which is what one walk keeps: only a zero's sign could tell them apart, and it stays the same.
template <class Tri>
Result<Bounds> checked_bounds(const std::vector<Vec3>& positions, const std::vector<Tri>& triangles,
                              std::string_view label, unsigned threads) {
    const std::size_t n = positions.size(), count = triangles.size();
    const std::size_t parts = std::clamp<std::size_t>(threads, 1, std::min(n, count));
    std::vector<Bounds> part_bounds(parts);
    std::vector<std::uint8_t> finite(parts, 0), in_range(parts, 0);
    run_parts(parts, [&](std::size_t j) {
        const std::size_t from = scene3d::part_start(n, parts, j), to = scene3d::part_start(n, parts, j + 1);
        bool ok = true;
        for (std::size_t i = from; i < to; ++i)
            ok &= !(not_finite(positions[i][0]) | not_finite(positions[i][1]) | not_finite(positions[i][2]));
        finite[j] = ok;
        if (ok && to > from) part_bounds[j] = bounds_of(positions, from, to);
        bool inside = true;
        for (std::size_t t = scene3d::part_start(count, parts, j),
                         end = scene3d::part_start(count, parts, j + 1);
             t < end; ++t)
            for (const auto corner : triangles[t])
                inside &= corner < n;
        in_range[j] = inside;
    });
    if (std::find(finite.begin(), finite.end(), 0) != finite.end())
        return fail(fmt::format("{} enthält ungültige Koordinaten.", label_upper(label)));
    if (std::find(in_range.begin(), in_range.end(), 0) != in_range.end())
        return fail(fmt::format("{} enthält einen ungültigen Vertexverweis.", label_upper(label)));
    Bounds b = part_bounds[0];
    for (std::size_t j = 1; j < parts; ++j)
        for (int k = 0; k < 3; ++k) {
            b.min[k] = std::min(b.min[k], part_bounds[j].min[k]);
            b.max[k] = std::max(b.max[k], part_bounds[j].max[k]);
        }
    if (auto ok = check_extent(b, label); !ok) return fail(ok.error());
    return b;
}

// Below this many positions or triangles the build's checks take less than starting their threads.
constexpr std::size_t kParallelCheckMin = 65'536;

unsigned check_threads(std::size_t positions, std::size_t triangles) {
    return std::max(positions, triangles) < kParallelCheckMin ? 1
                                                              : std::clamp(available_processors(), 1u, 8u);
}

template <class Tri>
Result<ViewerScene> build(std::string_view label, std::vector<Vec3>&& positions_in,
                          std::vector<Tri>&& triangles_in, std::uint64_t source_primitive_count,
                          std::optional<unsigned> threads_for_test = std::nullopt) {
    std::vector<Vec3> positions = std::move(positions_in);
    const std::vector<Tri> triangles = std::move(triangles_in);
    const std::string upper = label_upper(label);
    if (positions.empty() || triangles.empty())
        return fail(fmt::format("{} enthält keine darstellbare Geometrie.", upper));
    const unsigned threads = threads_for_test.value_or(check_threads(positions.size(), triangles.size()));
    auto bounds = checked_bounds(positions, triangles, label, threads);
    if (!bounds) return fail(bounds.error());

    const std::size_t count = triangles.size();
    const std::size_t budget = PRIMITIVE_BUDGET;
    std::optional<ReducedGeometry> reduced;
    if (count <= budget) {
        // The positions are not read after this.
        auto whole = remap_whole(std::move(positions), triangles,
                                 threads_for_test.value_or(remap_threads({{0, count}})));
        if (!whole) return fail(whole.error());
        reduced = std::move(*whole);
    } else {
        reduced = decimate(positions, triangles, budget);
        if (!reduced)
            reduced = cluster(positions, triangles, *bounds, speculation_threads(count, positions.size()));
        if (!reduced) {
            auto runs = remap_ranges(positions, triangles, coherent_ranges(count));
            if (!runs) return fail(runs.error());
            reduced = std::move(*runs);
        }
    }
    normalize_in_parts(reduced->positions, *bounds, threads);
    const std::uint64_t source = std::max<std::uint64_t>(count, source_primitive_count);
    if (threads_for_test)
        return encode_smooth_triangle_scene(label, std::move(reduced->positions), std::move(reduced->indices),
                                            source, count > budget, *threads_for_test);
    return encode_smooth_triangle_scene(label, std::move(reduced->positions), std::move(reduced->indices),
                                        source, count > budget);
}

} // namespace

Result<ViewerScene> triangle_scene(std::string_view label, std::vector<Vec3>&& positions,
                                   std::vector<Triangle>&& triangles, std::uint64_t source_primitive_count) {
    return build(label, std::move(positions), std::move(triangles), source_primitive_count);
}

Result<ViewerScene> triangle_scene_u32(std::string_view label, std::vector<Vec3>&& positions,
                                       std::vector<Triangle32>&& triangles,
                                       std::uint64_t source_primitive_count) {
    return build(label, std::move(positions), std::move(triangles), source_primitive_count);
}

Result<ViewerScene> triangle_scene_u32(std::string_view label, std::vector<Vec3>&& positions,
                                       std::vector<Triangle32>&& triangles,
                                       std::uint64_t source_primitive_count, unsigned threads) {
    return build(label, std::move(positions), std::move(triangles), source_primitive_count, threads);
}

Result<void> validate_vertices(const std::vector<Vec3>& positions, std::string_view label) {
    for (const auto& p : positions)
        if (not_finite(p[0]) || not_finite(p[1]) || not_finite(p[2]))
            return fail(fmt::format("{} enthält ungültige Koordinaten.", label_upper(label)));
    return {};
}

float bounds_extent(const Bounds& b) {
    float extent = 0;
    for (int k = 0; k < 3; ++k) {
        const float side = b.max[k] - b.min[k];
        if (std::isnan(side)) return side; // fails the extent test of every caller
        extent = std::max(extent, side);
    }
    return extent;
}

Result<Bounds> position_bounds(const std::vector<Vec3>& positions, std::string_view label) {
    if (positions.empty())
        return fail(fmt::format("{}-Geometrie besitzt keine darstellbare Ausdehnung.", label_upper(label)));
    Bounds b{positions[0], positions[0]};
    for (const auto& p : positions)
        for (int k = 0; k < 3; ++k) {
            b.min[k] = std::min(b.min[k], p[k]);
            b.max[k] = std::max(b.max[k], p[k]);
        }
    if (auto ok = check_extent(b, label); !ok) return fail(ok.error());
    return b;
}

std::vector<Vec3> smooth_normals(const std::vector<Vec3>& p, const std::vector<std::uint32_t>& idx) {
    std::vector<Vec3> normals(p.size(), Vec3{0, 0, 0});
    for (std::size_t i = 0; i + 2 < idx.size(); i += 3) {
        const auto n = area_normal(p[idx[i]], p[idx[i + 1]], p[idx[i + 2]]);
        if (!n) continue;
        for (const std::uint32_t corner : {idx[i], idx[i + 1], idx[i + 2]})
            for (int k = 0; k < 3; ++k)
                normals[corner][k] += (*n)[k];
    }
    return normals;
}

Result<void> normalize_positions_with_bounds(std::vector<Vec3>& positions, const Bounds& b,
                                             std::string_view label) {
    if (auto ok = check_extent(b, label); !ok) return ok;
    normalize_range(positions.data(), positions.data() + positions.size(), b);
    return {};
}

std::vector<PrimitiveRange> coherent_ranges(std::size_t n) {
    const std::size_t budget = PRIMITIVE_BUDGET;
    if (n <= budget) return {{0, n}};
    const std::size_t k = std::max<std::size_t>(budget / 64, 1);
    std::vector<PrimitiveRange> ranges;
    for (std::size_t j = 0; j < 64; ++j) {
        const std::size_t start = scene3d::part_start(n, 64, j);
        const std::size_t end = scene3d::part_start(n, 64, j + 1);
        if (end <= start) continue;
        const std::size_t h = end - start, t = std::min(k, h);
        const std::size_t first = start + (h - t) / 2;
        ranges.push_back({first, first + t});
    }
    return ranges;
}

Result<ReducedGeometry> remap_triangle_ranges(const std::vector<Vec3>& positions,
                                              const std::vector<Triangle>& triangles,
                                              const std::vector<PrimitiveRange>& ranges) {
    return remap_ranges(positions, triangles, ranges);
}
Result<ReducedGeometry> remap_triangle_ranges(const std::vector<Vec3>& positions,
                                              const std::vector<Triangle32>& triangles,
                                              const std::vector<PrimitiveRange>& ranges) {
    return remap_ranges(positions, triangles, ranges);
}
Result<ReducedGeometry> remap_triangle_ranges(const std::vector<Vec3>& positions,
                                              const std::vector<Triangle32>& triangles,
                                              const std::vector<PrimitiveRange>& ranges, unsigned threads) {
    // The whole list as the scene build remaps it, its positions copied here instead of handed over.
    if (ranges == std::vector<PrimitiveRange>{{0, triangles.size()}})
        return remap_whole(std::vector<Vec3>(positions), triangles, threads);
    return remap_ranges(positions, triangles, ranges, threads);
}

std::optional<ReducedGeometry> decimated_triangle_geometry(const std::vector<Vec3>& positions,
                                                           const std::vector<Triangle>& triangles,
                                                           std::size_t budget) {
    return decimate(positions, triangles, budget);
}
std::optional<ReducedGeometry> decimated_triangle_geometry(const std::vector<Vec3>& positions,
                                                           const std::vector<Triangle32>& triangles,
                                                           std::size_t budget) {
    return decimate(positions, triangles, budget);
}

std::optional<ReducedGeometry> clustered_triangle_geometry(const std::vector<Vec3>& positions,
                                                           const std::vector<Triangle>& triangles,
                                                           const Bounds& bounds) {
    return cluster(positions, triangles, bounds, speculation_threads(triangles.size(), positions.size()));
}
std::optional<ReducedGeometry> clustered_triangle_geometry(const std::vector<Vec3>& positions,
                                                           const std::vector<Triangle32>& triangles,
                                                           const Bounds& bounds) {
    return cluster(positions, triangles, bounds, speculation_threads(triangles.size(), positions.size()));
}
std::optional<ReducedGeometry> clustered_triangle_geometry(const std::vector<Vec3>& positions,
                                                           const std::vector<Triangle32>& triangles,
                                                           const Bounds& bounds, unsigned threads) {
    return cluster(positions, triangles, bounds, threads);
}

float cluster_fraction(float coordinate, float min, float max) {
    const float side = max - min;
    const float t = side > kEpsilon ? (coordinate - min) / side : 0.5f;
    return std::clamp(t, 0.0f, 1.0f);
}

std::uint64_t cluster_cell(float coordinate, float min, float max, std::uint32_t resolution) {
    return scene3d::saturating_cast<std::uint32_t>(cluster_fraction(coordinate, min, max) *
                                                   static_cast<float>(resolution - 1));
}

} // namespace kestrova::viewer_scene
