/*
 * Finds files with the same bytes and pictures that look alike, then turns both results into
 * labelled lists of paths. Exact copies are found by narrowing: equal size, then equal sampled
 * digest, then equal full digest, so most of the reading is spent on files that still have a
 * possible partner. Similar pictures are joined pair by pair in a union-find, with buckets keeping
 * the number of compared pairs down. Groups carry positions rather than paths, so the tables given
 * to the two searches and to classify must be numbered alike. Reading threads share no result
 * slot, and grouping waits until they have joined.
 */
#include "duplicates/grouping.hpp"

#include "core/fd.hpp"
#include "core/file_access.hpp"
#include "core/processors.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kestrova::duplicates {
namespace {

constexpr std::uint64_t kSample = 65'536;
// Full reads ask for this much at a time, and the cancel flag is looked at between reads.
constexpr std::size_t kChunk = 1'048'576;
constexpr std::uint64_t kPairsPerCancelCheck = 65'536;

// Fetched once: OpenSSL otherwise looks the algorithm up, under its store's lock, for every file.
const EVP_MD* sha256_method() {
    // Initialising a local static is thread-safe, so several reading threads may arrive here first
    // together. If the fetch gives null, the built-in method is used instead.
    static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
}

using Digest = std::array<unsigned char, 32>; // SHA-256

// A file's digest in one pass; a file that left the phase has none.
struct Read {
    Digest digest{};
    // split_all goes by this flag alone, so a failed read needs no special digest value.
    bool ok = false;
};

// One per reading thread, started afresh for every file.
struct Sha256 {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    void start() { EVP_DigestInit_ex(ctx.get(), sha256_method(), nullptr); }
    void add(const void* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); }
    Digest finish() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx.get(), out, &length);
        Digest digest{};
        // The output buffer has OpenSSL's maximum size, so the copy is bounded by the smaller of
        // the two lengths.
        std::memcpy(digest.data(), out, std::min<std::size_t>(length, digest.size()));
        return digest;
    }
};

// What each reading thread keeps from file to file.
struct Reader {
    Sha256 sha;
    // Only ever grows: sampling needs 64 KiB, a full read 1 MiB, and later files on the same
    // thread reuse it.
    std::vector<char> buffer;
};

bool cancelled(const std::atomic<bool>& flag) {
    return flag.load(std::memory_order_acquire);
}

std::optional<file_access::OpenedFile> open_for_digest(const file_access::Root* root,
                                                       const std::filesystem::path& file) {
    auto opened = open_original(root, file, {.named = false});
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

// A file shorter than it said, or one that cannot be read, leaves the phase.
bool add_range(Reader& reader, int fd, std::uint64_t offset, std::uint64_t count) {
    // pread takes its own offset, so the two ranges of a sample can be read without seeking.
    if (reader.buffer.size() < kSample) reader.buffer.resize(kSample);
    while (count > 0) {
        // Capped by what is left of the range, since a larger buffer would otherwise pull bytes
        // from behind it into the digest.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, reader.buffer.size()));
        const ssize_t n = ::pread(fd, reader.buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before `count` bytes came. A digest over fewer bytes must not
        // be compared, so this fails just like a read error.
        if (n <= 0) return false;
        reader.sha.add(reader.buffer.data(), static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::uint64_t>(n);
    }
    return true;
}

// Unreadable drops a single file from its group, while Cancelled ends the whole pass, so the
// caller has to tell them apart.
enum class Full { Done, Unreadable, Cancelled };

// Reads to the end of the file, whatever size was recorded earlier. `digest` is written only when
// the outcome is Done.
Full full_digest(const file_access::Root* root, const std::filesystem::path& file, Reader& reader,
                 const std::atomic<bool>& cancel, Digest& digest) {
    auto opened = open_for_digest(root, file);
    if (!opened) return Full::Unreadable;
    std::vector<char>& buffer = reader.buffer;
    if (buffer.size() < kChunk) buffer.resize(kChunk);
    Sha256& sha = reader.sha;
    sha.start();
    if (cancelled(cancel)) return Full::Cancelled;
    for (;;) {
        const ssize_t n = ::read(opened->fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Full::Unreadable;
        if (n == 0) break;
        sha.add(buffer.data(), static_cast<std::size_t>(n));
        // Asked after every chunk, so a cancel during a large file waits for one read at most.
        if (cancelled(cancel)) return Full::Cancelled;
    }
    digest = sha.finish();
    return Full::Done;
}

// Flattens the groups in order. split_all walks the groups the same way with a running index, so
// result k belongs to the k-th member here.
std::vector<std::size_t> members_of(const Groups& groups) {
    std::vector<std::size_t> out;
    for (const auto& g : groups)
        out.insert(out.end(), g.begin(), g.end());
    return out;
}

// Runs of equal keys in (key, position) pairs sorted by key, then position: each run's positions ascending.
// Sorting a flat list holds a tenth of what a map of lists per key does at half a million files.
template <class Key, class F> void for_each_run(std::vector<std::pair<Key, std::size_t>>& items, F&& fn) {
    // Pairs compare by key first and position second. Items (5,2), (3,0), (5,1) become (3,0),
    // (5,1), (5,2), and `fn` gets {1,2}; key 3 stands alone and is skipped.
    std::sort(items.begin(), items.end());
    std::vector<std::size_t> run;
    for (std::size_t a = 0; a < items.size();) {
        std::size_t b = a + 1;
        while (b < items.size() && items[b].first == items[a].first)
            ++b;
        if (b - a >= 2) {
            // The same vector serves every run, so `fn` has to copy what it wants to keep.
            run.clear();
            for (std::size_t k = a; k < b; ++k)
                run.push_back(items[k].second);
            fn(run);
        }
        a = b;
    }
}

// Splits every group by the digests its members got; `reads` follows members_of(groups). Unread members
// leave; within a group the lists of two or more come in first-member order.
Groups split_all(const Groups& groups, const std::vector<Read>& reads) {
    Groups out;
    std::size_t k = 0;
    std::vector<std::pair<Digest, std::size_t>> digests;
    for (const auto& group : groups) {
        digests.clear();
        for (std::size_t position : group) {
            if (reads[k].ok) digests.emplace_back(reads[k].digest, position);
            // Advances for unread members too; otherwise each later digest would be credited to
            // the wrong file.
            ++k;
        }
        Groups found;
        for_each_run(digests, [&](const std::vector<std::size_t>& members) { found.push_back(members); });
        // The runs arrive in digest order. The lists share no member, so comparing them as vectors
        // is decided by their first members.
        std::sort(found.begin(), found.end());
        for (auto& g : found)
            out.push_back(std::move(g));
    }
    return out;
}

// Each set is a tree of positions whose root is its own parent. Two positions belong together
// exactly when find gives the same root.
struct UnionFind {
    std::vector<std::size_t> parent;
    explicit UnionFind(std::size_t n) : parent(n) {
        for (std::size_t i = 0; i < n; ++i)
            parent[i] = i;
    }
    std::size_t find(std::size_t x) {
        while (parent[x] != x) {
            // Points each visited node at its grandparent, which shortens the path for later
            // calls. With the chain 0, 1, 2, 3, find(0) links 0 to 2 and 2 to 3, then returns 3.
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }
};

// Compares the ratios by cross products, so no height is divided by. 4000x3000 and 400x300 both
// give 1,200,000 and match. 400x300 against 400x267 gives 106,800 and 120,000; the gap of 13,200
// exceeds 2% of the larger, 2,400, so they do not.
bool same_aspect(const Fingerprint& a, const Fingerprint& b) {
    const double ab = static_cast<double>(a.width) * static_cast<double>(b.height);
    const double ba = static_cast<double>(a.height) * static_cast<double>(b.width);
    return std::fabs(ab - ba) <= 0.02 * std::max(ab, ba);
}

} // namespace

file_access::Opened<file_access::OpenedFile> open_original(const file_access::Root* root,
                                                           const std::filesystem::path& resolved,
                                                           const file_access::OpenOptions& options) {
    if (!root) return file_access::open_checked(resolved, options);
    // The candidate's name was checked against the root; only its remainder is opened, beneath the root.
    const auto rest = file_access::remainder(root->path(), resolved);
    // A path outside the root, or the root itself, is refused with EXDEV. Falling back to opening
    // by name here would undo the confinement.
    if (!rest || rest->empty()) return std::unexpected(file_access::OpenError{EXDEV, std::strerror(EXDEV)});
    return file_access::open_beneath(*root, *rest, options);
}

namespace {

// `whole` tells whether the two ranges were the entire file, so the digest is already the full one.
std::optional<Digest> sample(const std::filesystem::path& file, const file_access::Root* root, Reader& reader,
                             bool& whole) {
    auto opened = open_for_digest(root, file);
    if (!opened) return std::nullopt;
    // The size comes from the opened file, not from the caller's table, so the ranges fit the file
    // actually being read.
    const std::uint64_t length = opened->st.st_size > 0 ? static_cast<std::uint64_t>(opened->st.st_size) : 0;
    reader.sha.start();
    if (!add_range(reader, opened->fd.get(), 0, std::min(length, kSample))) return std::nullopt;
    if (length > kSample) {
        // Starts no earlier than the end of the first range, so no byte is hashed twice. At
        // 100,000 bytes the tail starts at 65,536 and covers the remaining 34,464. At 200,000 it
        // starts at 134,464 and the middle is left out.
        const std::uint64_t tail = std::max(length - kSample, kSample);
        if (!add_range(reader, opened->fd.get(), tail, length - tail)) return std::nullopt;
    }
    // True up to and including 131,072 bytes. An empty file also counts as whole, with the digest
    // of no input.
    whole = length <= 2 * kSample;
    return reader.sha.finish();
}

// Runs `work(k, reader)` for k below `count` on up to four threads, each with its own reader; false once
// the flag was raised or a call gave false.
template <class F> bool on_threads(std::size_t count, const std::atomic<bool>& cancel, F&& work) {
    // The shared counter hands each k to one thread only, so `work` may write to slot k of a
    // result table without a lock.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    auto loop = [&] {
        Reader reader;
        for (std::size_t k = next++; k < count; k = next++) {
            if (stopped.load() || cancelled(cancel) || !work(k, reader)) {
                // The other threads notice this before their next item; an item already under way
                // runs to its end.
                stopped = true;
                return;
            }
        }
    };
    // The calling thread is one of these, so the pool starts at one less. With a count of zero no
    // thread is started and the loop ends at once.
    const std::size_t threads = std::min<std::size_t>({4, available_processors(), count});
    {
        // The closing brace destroys the jthreads and thereby joins them. The result below, and
        // the tables filled by `work`, may only be read after that.
        std::vector<std::jthread> pool;
        for (std::size_t t = 1; t < threads; ++t)
            pool.emplace_back(loop);
        loop();
    }
    return !stopped.load() && !cancelled(cancel);
}

} // namespace

std::optional<std::string> sampled_digest(const std::filesystem::path& file, const file_access::Root* root) {
    Reader reader;
    bool whole = false;
    auto digest = sample(file, root, reader, whole);
    if (!digest) return std::nullopt;
    // The 32 raw bytes, not hexadecimal text, so the string may contain NUL bytes.
    return std::string(reinterpret_cast<const char*>(digest->data()), digest->size());
}

std::optional<Groups> exact_groups(std::span<const ContentInput> files, const std::atomic<bool>& cancel,
                                   const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                   const file_access::Root* root) {
    Groups sized;
    {
        // Files whose size nobody else has drop out here without being opened. The block releases
        // the list before any reading starts.
        std::vector<std::pair<std::uint64_t, std::size_t>> by_size;
        by_size.reserve(files.size());
        for (std::size_t i = 0; i < files.size(); ++i)
            by_size.emplace_back(files[i].size, i);
        for_each_run(by_size, [&](const std::vector<std::size_t>& members) { sized.push_back(members); });
    }

    // `total` first counts the files of pass 1 and grows once the collisions are known. With 10
    // files sharing sizes and 4 sampled collisions it goes from 10 to 14.
    std::uint64_t total = 0, done = 0;
    for (const auto& g : sized)
        total += g.size();

    // Each pass reads its files on a few threads (the reads are independent) and groups in order afterwards.
    std::mutex progress_mutex;
    auto count_one = [&] {
        // Held during the callback as well, so calls never overlap and `done` rises by one each
        // time. The callback may run on any of the reading threads.
        std::lock_guard lock(progress_mutex);
        progress(++done, total);
    };
    auto name_of = [&](std::size_t position) { return std::filesystem::path(files[position].resolved); };

    const std::vector<std::size_t> pass1 = members_of(sized);
    std::vector<Read> samples(pass1.size());
    // Files of up to two samples are read whole here; pass 2 takes their digest instead of reading again.
    std::vector<char> whole(pass1.size(), 0);
    const bool finished1 = on_threads(pass1.size(), cancel, [&](std::size_t k, Reader& reader) {
        bool read_whole = false;
        // A failed sample leaves its entry not ok, and split_all drops it. The file still counts
        // as progress.
        if (auto digest = sample(name_of(pass1[k]), root, reader, read_whole)) samples[k] = {*digest, true};
        whole[k] = read_whole ? 1 : 0;
        count_one();
        return true;
    });
    if (!finished1) return std::nullopt;
    const Groups sampled = split_all(sized, samples);

    {
        std::lock_guard lock(progress_mutex);
        for (const auto& g : sampled)
            total += g.size();
    }
    const std::vector<std::size_t> pass2 = members_of(sampled);
    // Where each file of pass 2 was read in pass 1.
    std::vector<std::size_t> first_read(pass2.empty() ? 0 : files.size());
    if (!pass2.empty())
        for (std::size_t k = 0; k < pass1.size(); ++k)
            first_read[pass1[k]] = k;
    std::vector<Read> fulls(pass2.size());
    const bool finished2 = on_threads(pass2.size(), cancel, [&](std::size_t j, Reader& reader) {
        const std::size_t position = pass2[j];
        const std::size_t k = first_read[position];
        if (whole[k]) {
            fulls[j] = samples[k];
        } else {
            Digest digest{};
            const Full outcome = full_digest(root, name_of(position), reader, cancel, digest);
            // Giving false stops all threads. An unreadable file instead falls through with its
            // entry not ok and only leaves its group.
            if (outcome == Full::Cancelled) return false;
            if (outcome == Full::Done) fulls[j] = {digest, true};
        }
        count_one();
        return true;
    });
    if (!finished2) return std::nullopt;
    return split_all(sampled, fulls);
}

std::optional<Groups> motif_groups(std::span<const MotifInput> positions, const std::atomic<bool>* cancel) {
    const std::size_t n = positions.size();
    std::vector<std::uint64_t> hashes;
    hashes.reserve(n);
    for (const auto& p : positions)
        hashes.push_back(p.fingerprint.hash);
    // Sorted so that count_of can find how many positions share a hash with a binary search.
    std::sort(hashes.begin(), hashes.end());
    auto count_of = [&](std::uint64_t h) {
        const auto [lo, hi] = std::equal_range(hashes.begin(), hashes.end(), h);
        return static_cast<std::size_t>(hi - lo);
    };
    std::vector<bool> eligible(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t h = positions[i].fingerprint.hash;
        const int bits = std::popcount(h);
        // Hashes with fewer than 6 or more than 58 set bits take no part, nor does a hash that
        // more than 16 positions carry: at 17 all of them stay out. Positions that are not
        // joinable still add to that count.
        eligible[i] = positions[i].joinable && bits >= 6 && bits <= 58 && count_of(h) <= 16;
    }
    hashes = {};

    UnionFind sets(n);
    std::uint64_t tests = 0;
    bool stop = false;
    auto join = [&](std::size_t a, std::size_t b, int threshold) {
        // Raising `stop` ends the pair loops, and the sets built so far are thrown away below.
        if (cancel && ++tests % kPairsPerCancelCheck == 0 && cancel->load(std::memory_order_acquire))
            stop = true;
        const auto& fa = positions[a].fingerprint;
        const auto& fb = positions[b].fingerprint;
        // Joining is transitive: if A matches B and B matches C, all three share a group even when
        // A and C differ by more than the threshold.
        if (std::popcount(fa.hash ^ fb.hash) > threshold || !same_aspect(fa, fb)) return;
        const std::size_t ra = sets.find(a), rb = sets.find(b);
        if (ra != rb) sets.parent[ra] = rb;
    };
    auto pairs_of = [&](const std::vector<std::size_t>& bucket, auto&& fn) {
        for (std::size_t x = 0; x < bucket.size() && !stop; ++x)
            for (std::size_t y = x + 1; y < bucket.size() && !stop; ++y)
                fn(bucket[x], bucket[y]);
    };

    std::vector<std::pair<std::uint64_t, std::size_t>> buckets;
    for (std::size_t i = 0; i < n; ++i)
        if (eligible[i] && positions[i].key) buckets.emplace_back(*positions[i].key, i);
    for_each_run(buckets, [&](const std::vector<std::size_t>& bucket) {
        pairs_of(bucket, [&](std::size_t a, std::size_t b) { join(a, b, 8); });
    });

    int start = 0;
    for (int band = 0; band < 3 && !stop; ++band) {
        // The widths come out as 21, 21 and 22 bits. Two differing bits can touch at most two of
        // the three bands, so every pair within distance 2 agrees in at least one and meets in a
        // bucket. A higher threshold below would need more bands.
        const int width = (64 - start) / (3 - band);
        const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
        buckets.clear();
        for (std::size_t i = 0; i < n; ++i)
            if (eligible[i]) buckets.emplace_back((positions[i].fingerprint.hash >> start) & mask, i);
        for_each_run(buckets, [&](const std::vector<std::size_t>& bucket) {
            pairs_of(bucket, [&](std::size_t a, std::size_t b) {
                // Two keyed positions are left to the stricter rule above: equal keys were tested
                // there, and different keys do not join directly. A pair may meet in several
                // bands; joining it again changes nothing.
                if (!positions[a].key || !positions[b].key) join(a, b, 2);
            });
        });
        start += width;
    }
    if (stop) return std::nullopt;
    buckets = {};

    // Only sets of two or more become groups, in the order of their first member.
    std::vector<std::uint32_t> members(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        ++members[sets.find(i)];
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> group_of(n, kNone);
    Groups out;
    for (std::size_t i = 0; i < n; ++i) {
        // Going through positions in ascending order gives both the order of the groups and the
        // order inside them.
        const std::size_t root = sets.find(i);
        if (members[root] < 2) continue;
        if (group_of[root] == kNone) {
            group_of[root] = out.size();
            out.emplace_back();
        }
        out[group_of[root]].push_back(i);
    }
    return out;
}

std::vector<DuplicateGroup> classify(const Groups& exact, const Groups& motif,
                                     std::span<const std::string_view> paths) {
    // Maps a position to its exact group; a position that has no copy is absent.
    std::unordered_map<std::size_t, std::size_t> exact_of;
    std::vector<DuplicateGroup> out;
    auto sorted_paths = [&](const std::vector<std::size_t>& members) {
        std::vector<std::string> p;
        p.reserve(members.size());
        for (std::size_t m : members)
            p.emplace_back(paths[m]);
        std::sort(p.begin(), p.end());
        return p;
    };
    for (std::size_t e = 0; e < exact.size(); ++e) {
        for (std::size_t m : exact[e])
            exact_of[m] = e;
        out.push_back({"exact", sorted_paths(exact[e])});
    }
    for (const auto& group : motif) {
        auto first = exact_of.find(group.front());
        // A motif group lying within one exact group would add nothing and is dropped. With exact
        // {1,4}, motif {1,4} goes, while {1,4,7} stays and lists 1 and 4 again.
        const bool inside_one =
            first != exact_of.end() && std::all_of(group.begin(), group.end(), [&](auto m) {
                auto it = exact_of.find(m);
                return it != exact_of.end() && it->second == first->second;
            });
        if (!inside_one) out.push_back({"similar", sorted_paths(group)});
    }
    // Exact groups come first, then larger ones, then by path. The path lists are already sorted,
    // so ties do not depend on how positions were numbered.
    std::stable_sort(out.begin(), out.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
        if (a.kind != b.kind) return a.kind == "exact";
        if (a.paths.size() != b.paths.size()) return a.paths.size() > b.paths.size();
        return a.paths < b.paths;
    });
    return out;
}

} // namespace kestrova::duplicates
