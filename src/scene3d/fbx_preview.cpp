#include "scene3d/fbx_preview.hpp"

#include "scene3d/flat_hash.hpp"
#include "scene3d/triangle_scene.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace kestrova::fbx_preview {

namespace fs = std::filesystem;

namespace {

using viewer_scene::Attempt;
using viewer_scene::Bounds;
using viewer_scene::ReducedGeometry;

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// The clustering search tries some twenty resolutions over the same triangles, and only the last success is
// kept. So the fractions of the box are computed once, a trial only counts (no cluster numbers, no sums),
// and the clusters are built once at the resolution the search settles on. The arithmetic is that of
// viewer_scene::cluster_cell, so the scene is the one the shared clustering would give.
class ViewerClustering {
public:
    ViewerClustering(const std::vector<Vec3>& positions, const std::vector<Triangle>& triangles,
                     const Bounds& bounds, std::size_t budget)
        : positions_(positions), triangles_(triangles), budget_(budget), fractions_(positions.size()),
          keys_(positions.size()) {
        std::array<float, 3> min{}, side{};
        for (int k = 0; k < 3; ++k)
            min[k] = bounds.min[k], side[k] = bounds.max[k] - min[k];
        for (std::size_t v = 0; v < positions.size(); ++v)
            for (int k = 0; k < 3; ++k) {
                const float t =
                    side[k] > viewer_scene::kEpsilon ? (positions[v][k] - min[k]) / side[k] : 0.5f;
                fractions_[v][k] = std::clamp(t, 0.0f, 1.0f);
            }
    }

    std::optional<ReducedGeometry> reduce() {
        const auto resolution = viewer_scene::search_cluster_resolution<std::uint32_t>(
            [&](std::uint32_t r, std::optional<std::uint32_t>& out) {
                const Attempt a = trial(r);
                if (a == Attempt::Fits) {
                    out = r;
                    kept_.swap(trial_kept_);
                }
                return a;
            });
        if (!resolution) return std::nullopt;
        return build(*resolution);
    }

private:
    // Cell numbers of 12 bits per axis (resolutions stop at 4,096) in one word per position, computed as the
    // triangles reach them: a trial over the budget often ends within the first positions.
    void cell_keys(std::uint32_t resolution) {
        // The build follows the fitting trial at its resolution: the keys it computed still hold.
        if (const auto scale = static_cast<float>(resolution - 1); scale != scale_ || computed_ == 0) {
            scale_ = scale;
            computed_ = 0;
        }
    }
    void extend_keys(std::size_t past) {
        const std::size_t end = std::min(fractions_.size(), std::max(past, computed_ + kKeyChunk));
        for (std::size_t v = computed_; v < end; ++v) {
            const auto& t = fractions_[v];
            keys_[v] = std::uint64_t{static_cast<std::uint32_t>(t[0] * scale_)} |
                       std::uint64_t{static_cast<std::uint32_t>(t[1] * scale_)} << 12 |
                       std::uint64_t{static_cast<std::uint32_t>(t[2] * scale_)} << 24;
        }
        computed_ = end;
    }

    // Most triangles span neighbouring cells: their sorted cells fit one word as the first cell and the
    // others' offsets of -8..7 per axis (the top bit marks a used slot), in a table small enough to stay in
    // the caches. The other triangles keep all three cells in two words, with the generation on top, so a
    // slot of an older trial reads as empty and that table is never cleared.
    struct Packed {
        std::uint64_t lo = 0, hi = 0;
    };
    static bool offsets(std::uint64_t from, std::uint64_t to, int shift, std::uint64_t& out) {
        for (int axis = 0; axis < 3; ++axis) {
            const int d =
                static_cast<int>((to >> (12 * axis)) & 4095) - static_cast<int>((from >> (12 * axis)) & 4095);
            if (d < -8 || d > 7) return false;
            out |= static_cast<std::uint64_t>(d + 8) << (shift + 4 * axis);
        }
        return true;
    }
    // A key's three cell numbers of 7 bits each.
    static std::uint64_t squeeze(std::uint64_t key) {
        return (key & 127) | (key >> 12 & 127) << 7 | (key >> 24 & 127) << 14;
    }
    // A narrow word, or 0 and the wide form.
    std::uint64_t pack(std::uint64_t a, std::uint64_t b, std::uint64_t c, Packed& wide) const {
        if (a > b) std::swap(a, b);
        if (b > c) std::swap(b, c);
        if (a > b) std::swap(a, b);
        // Up to 128 cells per axis, any three cells fit one word whole.
        if (scale_ < 128) return std::uint64_t{1} << 63 | squeeze(a) | squeeze(b) << 21 | squeeze(c) << 42;
        std::uint64_t word = std::uint64_t{1} << 63 | a;
        if (offsets(a, b, 36, word) && offsets(a, c, 48, word)) return word;
        wide = {a | b << 36, b >> 28 | c << 8 | generation_ << 44};
        return 0;
    }
    static std::size_t narrow_slot(std::uint64_t word) {
        return static_cast<std::size_t>(scene3d::mix64(word)) & (kNarrowSlots - 1);
    }
    static std::size_t wide_slot(const Packed& p) {
        return static_cast<std::size_t>(scene3d::mix64(p.lo ^ scene3d::mix64(p.hi))) & (kWideSlots - 1);
    }
    // True when the triple is new to this trial.
    bool insert_narrow(std::uint64_t word, std::size_t i) {
        for (;;) {
            std::uint64_t& s = narrow_[i];
            if (s == 0) {
                s = word;
                return true;
            }
            if (s == word) return false;
            i = (i + 1) & (kNarrowSlots - 1);
        }
    }
    bool insert_wide(const Packed& p, std::size_t i) {
        for (;;) {
            Packed& s = wide_[i];
            if (s.hi >> 44 != generation_) {
                s = p;
                return true;
            }
            if (s.lo == p.lo && s.hi == p.hi) return false;
            i = (i + 1) & (kWideSlots - 1);
        }
    }
    void next_trial() {
        if (wide_.empty()) wide_.assign(kWideSlots, Packed{});
        narrow_.assign(kNarrowSlots, 0);
        recent_.assign(kRecent, 0);
        ++generation_;
    }

    // Calls emit(triangle) for every triangle that keeps three cells and a triple not seen before, until
    // emit answers false. Batches hash ahead so their table lines load together.
    template <class Emit> void distinct_triangles(Emit&& emit) {
        next_trial();
        constexpr std::size_t kBatch = 16;
        std::size_t batch[kBatch];
        std::uint64_t word[kBatch];
        Packed wide[kBatch];
        std::size_t slot[kBatch];
        const std::size_t n = triangles_.size();
        for (std::size_t start = 0; start < n;) {
            std::size_t count = 0, t = start;
            for (; t < n && count < kBatch; ++t) {
                // Sampled triangles point anywhere in the positions: their keys are fetched well ahead.
                if (t + kKeysAhead < n)
                    for (const auto v : triangles_[t + kKeysAhead])
                        __builtin_prefetch(&keys_[v]);
                const auto& tri = triangles_[t];
                if (const std::size_t top = std::max({tri[0], tri[1], tri[2]}); top >= computed_)
                    extend_keys(top + 1);
                const std::uint64_t a = keys_[tri[0]], b = keys_[tri[1]], c = keys_[tri[2]];
                if (a == b || b == c || a == c) continue;
                batch[count] = t;
                word[count] = pack(a, b, c, wide[count]);
                if (word[count] != 0) {
                    slot[count] = narrow_slot(word[count]);
                    if (recent_[slot[count] & (kRecent - 1)] == word[count]) continue; // a repeat nearby
                    __builtin_prefetch(&narrow_[slot[count]]);
                } else {
                    slot[count] = wide_slot(wide[count]);
                    __builtin_prefetch(&wide_[slot[count]]);
                }
                ++count;
            }
            start = t;
            for (std::size_t i = 0; i < count; ++i) {
                bool fresh;
                if (word[i] != 0) {
                    fresh = insert_narrow(word[i], slot[i]);
                    recent_[slot[i] & (kRecent - 1)] = word[i];
                } else {
                    fresh = insert_wide(wide[i], slot[i]);
                }
                if (fresh && !emit(batch[i])) return;
            }
        }
    }

    // The triangles ordered by the last key chunk they need, once per search: a bound over any subset
    // holds, so the lower bound below takes them in this order and computes few keys before it is reached.
    void sort_by_reach() {
        const std::size_t chunks = positions_.size() / kKeyChunk + 1;
        std::vector<std::uint32_t> start(chunks + 1, 0);
        const auto chunk_of = [](const Triangle& t) { return std::max({t[0], t[1], t[2]}) / kKeyChunk; };
        for (const auto& t : triangles_)
            ++start[chunk_of(t) + 1];
        for (std::size_t c = 1; c <= chunks; ++c)
            start[c] += start[c - 1];
        by_reach_.resize(triangles_.size());
        for (const auto& t : triangles_)
            by_reach_[start[chunk_of(t)]++] = {static_cast<std::uint32_t>(t[0]),
                                               static_cast<std::uint32_t>(t[1]),
                                               static_cast<std::uint32_t>(t[2])};
    }

    // A lower bound on the distinct triples, from a bitmap small enough to stay in the caches: triples of
    // different hashes differ, so more distinct hashes than the budget prove the trial over it, without the
    // tables' misses. Most trials of the search end here; the others still count exactly.
    bool hashes_pass_budget() {
        if (seen_.empty()) seen_.resize(kSeenBits / 64);
        std::fill(seen_.begin(), seen_.end(), 0);
        if (by_reach_.empty()) sort_by_reach();
        // Hashed a batch ahead, so the bitmap's lines load together.
        constexpr std::size_t kBatch = 16;
        std::uint64_t bits[kBatch];
        std::size_t distinct = 0;
        const std::size_t n = by_reach_.size();
        for (std::size_t start = 0; start < n;) {
            std::size_t count = 0, t = start;
            for (; t < n && count < kBatch; ++t) {
                const auto& tri = by_reach_[t];
                if (const std::size_t top = std::max({tri[0], tri[1], tri[2]}); top >= computed_)
                    extend_keys(top + 1);
                std::uint64_t a = keys_[tri[0]], b = keys_[tri[1]], c = keys_[tri[2]];
                if (a == b || b == c || a == c) continue;
                if (a > b) std::swap(a, b);
                if (b > c) std::swap(b, c);
                if (a > b) std::swap(a, b);
                bits[count] =
                    scene3d::mix64(scene3d::mix64(a | b << 36) ^ (b >> 28 | c << 8)) >> (64 - kSeenShift);
                __builtin_prefetch(&seen_[bits[count] >> 6]);
                ++count;
            }
            start = t;
            for (std::size_t i = 0; i < count; ++i) {
                std::uint64_t& word = seen_[bits[i] >> 6];
                const std::uint64_t mask = std::uint64_t{1} << (bits[i] & 63);
                if ((word & mask) != 0) continue;
                word |= mask;
                if (++distinct > budget_) return true;
            }
        }
        return false;
    }

    // The outcome at one resolution: the count of distinct triples, which stops at the first beyond the
    // budget; a fine grid overflows within the first few hundred thousand triangles. The kept triangles are
    // noted, so the build needs no second count.
    Attempt trial(std::uint32_t resolution) {
        cell_keys(resolution);
        trial_kept_.clear();
        if (!likely_fits(resolution) && hashes_pass_budget()) return Attempt::TooMany;
        distinct_triangles([&](std::size_t t) {
            trial_kept_.push_back(static_cast<std::uint32_t>(t));
            return trial_kept_.size() <= budget_;
        });
        if (trial_kept_.empty()) return Attempt::Empty;
        if (trial_kept_.size() > budget_) return Attempt::TooMany;
        fitted_ = {resolution, trial_kept_.size()};
        return Attempt::Fits;
    }

    // The bound only costs time where the trial fits, so it is left out where the last fit, grown with the
    // volume of a cell, stays well below the budget. Either way the exact count decides.
    bool likely_fits(std::uint32_t resolution) const {
        if (fitted_.second == 0 || resolution < fitted_.first) return fitted_.second != 0;
        const double growth = std::pow(static_cast<double>(resolution) / fitted_.first, 3);
        return static_cast<double>(fitted_.second) * growth < 0.9 * static_cast<double>(budget_);
    }

    // Clusters numbered in the order the triangles use them, kept or not, each at the mean of its positions;
    // the kept triangles are those the fitting trial at this resolution noted.
    ReducedGeometry build(std::uint32_t resolution) {
        struct Accumulator {
            double x = 0, y = 0, z = 0;
            std::uint32_t count = 0;
        };
        cell_keys(resolution);
        extend_keys(positions_.size());
        std::vector<std::uint32_t> cluster_of(positions_.size(), kNone);
        std::vector<Accumulator> clusters;
        // A coarse grid has few cells: a table sized for them stays in the caches.
        const std::uint64_t cells_at_most = std::uint64_t{resolution} * resolution * resolution;
        scene3d::KeyMap cells(std::min<std::uint64_t>({positions_.size(), 1u << 20, cells_at_most}));
        for (std::size_t t = 0; t < triangles_.size(); ++t) {
            if (t + kKeysAhead < triangles_.size())
                for (const auto v : triangles_[t + kKeysAhead]) {
                    __builtin_prefetch(&cluster_of[v]);
                    __builtin_prefetch(&keys_[v]);
                    __builtin_prefetch(&positions_[v]);
                }
            for (const auto v : triangles_[t]) {
                if (cluster_of[v] != kNone) continue;
                bool inserted = false;
                const std::uint32_t id =
                    cells.find_or_insert(keys_[v], static_cast<std::uint32_t>(clusters.size()), inserted);
                if (inserted) clusters.emplace_back();
                Accumulator& a = clusters[id];
                const Vec3& p = positions_[v];
                a.x += p[0], a.y += p[1], a.z += p[2];
                if (a.count != kNone) ++a.count;
                cluster_of[v] = id;
            }
        }
        ReducedGeometry g;
        g.indices.reserve(kept_.size() * 3);
        for (const std::uint32_t t : kept_) {
            const auto& tri = triangles_[t];
            g.indices.insert(g.indices.end(), {cluster_of[tri[0]], cluster_of[tri[1]], cluster_of[tri[2]]});
        }
        g.positions.reserve(clusters.size());
        for (const auto& a : clusters) {
            const double n = std::max<std::uint32_t>(a.count, 1);
            g.positions.push_back(
                {static_cast<float>(a.x / n), static_cast<float>(a.y / n), static_cast<float>(a.z / n)});
        }
        return g;
    }

    // Each over 1.7 times the viewer's budget; a smaller budget (tests) leaves them emptier.
    static constexpr std::size_t kNarrowSlots = std::size_t{1} << 19;
    static constexpr std::size_t kWideSlots = std::size_t{1} << 19;

    const std::vector<Vec3>& positions_;
    const std::vector<Triangle>& triangles_;
    std::size_t budget_;
    std::vector<std::array<float, 3>> fractions_;
    std::vector<std::uint64_t> keys_;
    static constexpr std::size_t kKeyChunk = 16'384;
    static constexpr std::size_t kKeysAhead = 64;
    float scale_ = 0;
    std::size_t computed_ = 0; // positions with a key at this resolution
    std::vector<std::uint32_t> trial_kept_, kept_;
    std::pair<std::uint32_t, std::size_t> fitted_{0, 0}; // the last fitting trial's resolution and count
    // Words already in the narrow table this trial, by their slot's low bits: neighbouring triangles often
    // repeat a triple, and this answers them from the nearest cache.
    static constexpr std::size_t kRecent = 4096;
    std::vector<std::uint64_t> recent_;
    std::vector<std::uint64_t> narrow_;
    std::vector<Packed> wide_;
    // 1 MiB: a budget's worth of hashes collides in under 2 % of them.
    static constexpr int kSeenShift = 23;
    static constexpr std::size_t kSeenBits = std::size_t{1} << kSeenShift;
    std::vector<std::uint64_t> seen_;
    std::vector<std::array<std::uint32_t, 3>> by_reach_;
    std::uint64_t generation_ = 0;
};

} // namespace

std::optional<ReducedGeometry> clustered_viewer_geometry(const std::vector<Vec3>& positions,
                                                         const std::vector<Triangle>& triangles,
                                                         const Bounds& bounds, std::size_t budget) {
    // An index out of range gives no result, as a clustering attempt would.
    if (positions.size() >= kNone) return std::nullopt;
    for (const auto& t : triangles)
        if (t[0] >= positions.size() || t[1] >= positions.size() || t[2] >= positions.size())
            return std::nullopt;
    return ViewerClustering(positions, triangles, bounds, std::min(budget, kViewerTriangles)).reduce();
}

namespace {

Result<viewer_scene::ViewerScene> viewer_scene_of(PreviewGeometry&& geometry) {
    const std::vector<Vec3> positions = std::move(geometry.positions);
    const std::vector<Triangle> triangles = std::move(geometry.triangles);
    if (positions.empty() || triangles.empty()) return fail("FBX enthält keine darstellbare Geometrie.");
    if (auto valid = viewer_scene::validate_vertices(positions, "fbx"); !valid) return fail(valid.error());
    for (const auto& t : triangles)
        for (const auto corner : t)
            if (corner >= positions.size()) return fail("FBX enthält einen ungültigen Vertexverweis.");
    auto bounds = viewer_scene::position_bounds(positions, "fbx");
    if (!bounds) return fail(bounds.error());

    // The window fallback reads the budget from the thread.
    viewer_scene::BudgetGuard budget(kViewerTriangles, false);
    const std::size_t count = triangles.size();
    std::optional<ReducedGeometry> reduced;
    if (count > kViewerTriangles)
        reduced = clustered_viewer_geometry(positions, triangles, *bounds, kViewerTriangles);
    if (!reduced) {
        auto remapped =
            viewer_scene::remap_triangle_ranges(positions, triangles, viewer_scene::coherent_ranges(count));
        if (!remapped) return fail(remapped.error());
        reduced = std::move(*remapped);
    }
    if (reduced->positions.empty() || reduced->indices.size() < 3)
        return fail("FBX enthält keine darstellbaren Dreiecke.");
    if (auto n = viewer_scene::normalize_positions_with_bounds(reduced->positions, *bounds, "fbx"); !n)
        return fail(n.error());

    std::vector<Vec3> normals = viewer_scene::smooth_normals(reduced->positions, reduced->indices);
    return viewer_scene::encode_scene("fbx", "triangles", std::move(reduced->positions), std::move(normals),
                                      std::move(reduced->indices), 3, count, count > kViewerTriangles);
}

} // namespace

Guarded<std::monostate>& FBX_PREVIEW_LOCK() {
    static Guarded<std::monostate> lock("FBX-Vorschau ist nicht verfügbar.");
    return lock;
}

Result<model_preview::RgbImage> render_fbx_thumbnail(const fs::path& path, std::uint32_t side) {
    // The lock is kept while rasterising, so a huge file never has two decoded copies in memory.
    auto drawn = FBX_PREVIEW_LOCK().with([&](std::monostate&) -> Result<model_preview::RgbImage> {
        auto geometry = decode_fbx_with_scene(path, false);
        if (!geometry) return fail(geometry.error());
        return model_preview::render_indexed_triangle_mesh(std::move(geometry->positions),
                                                           std::move(geometry->triangles), side);
    });
    if (!drawn) return fail("FBX-Vorschau-Renderer ist nicht verfügbar.");
    return std::move(*drawn);
}

Result<viewer_scene::ViewerScene> load_fbx_viewer_scene(const fs::path& path) {
    auto scene = FBX_PREVIEW_LOCK().with([&](std::monostate&) -> Result<viewer_scene::ViewerScene> {
        auto geometry = decode_fbx_with_scene(path, true);
        if (!geometry) return fail(geometry.error());
        // The FBX budget is fixed, whatever the viewer command asked for.
        return viewer_scene_of(std::move(*geometry));
    });
    if (!scene) return fail("FBX-Viewer ist nicht verfügbar.");
    return std::move(*scene);
}

} // namespace kestrova::fbx_preview
