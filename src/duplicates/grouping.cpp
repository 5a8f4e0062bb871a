#include "duplicates/grouping.hpp"

#include "core/fd.hpp"
#include "core/file_access.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kestrova::duplicates {
namespace {

constexpr std::uint64_t kSample = 65'536;
constexpr std::size_t kChunk = 1'048'576;
constexpr std::uint64_t kPairsPerCancelCheck = 65'536;

// Fetched once: OpenSSL otherwise looks the algorithm up, under its store's lock, for every file.
const EVP_MD* sha256_method() {
    static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
}

// One per reading thread, started afresh for every file.
struct Sha256 {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    void start() { EVP_DigestInit_ex(ctx.get(), sha256_method(), nullptr); }
    void add(const void* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); }
    std::string finish() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx.get(), out, &length);
        return std::string(reinterpret_cast<const char*>(out), length);
    }
};

// What each reading thread keeps from file to file.
struct Reader {
    Sha256 sha;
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
    if (reader.buffer.size() < kSample) reader.buffer.resize(kSample);
    while (count > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, reader.buffer.size()));
        const ssize_t n = ::pread(fd, reader.buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        reader.sha.add(reader.buffer.data(), static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::uint64_t>(n);
    }
    return true;
}

enum class Full { Done, Unreadable, Cancelled };

Full full_digest(const file_access::Root* root, const std::filesystem::path& file, Reader& reader,
                 const std::atomic<bool>& cancel, std::string& digest) {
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
        if (cancelled(cancel)) return Full::Cancelled;
    }
    digest = sha.finish();
    return Full::Done;
}

// Splits one group by digest, keeping the lists of two or more in first-member order.
void split_into(const std::vector<std::pair<std::string, std::size_t>>& digests, Groups& out) {
    std::map<std::string, std::vector<std::size_t>> by_digest;
    for (const auto& [digest, position] : digests)
        by_digest[digest].push_back(position);
    Groups found;
    for (auto& [digest, members] : by_digest)
        if (members.size() >= 2) found.push_back(std::move(members));
    std::sort(found.begin(), found.end());
    for (auto& g : found)
        out.push_back(std::move(g));
}

std::vector<std::size_t> members_of(const Groups& groups) {
    std::vector<std::size_t> out;
    for (const auto& g : groups)
        out.insert(out.end(), g.begin(), g.end());
    return out;
}

// Splits every group by the digests its members got (`take` moves them out); unread members leave.
Groups split_all(const Groups& groups, std::vector<std::optional<std::string>>& digest_of, bool take) {
    Groups out;
    for (const auto& group : groups) {
        std::vector<std::pair<std::string, std::size_t>> digests;
        for (std::size_t position : group)
            if (auto& d = digest_of[position]) digests.emplace_back(take ? std::move(*d) : *d, position);
        split_into(digests, out);
    }
    return out;
}

struct UnionFind {
    std::vector<std::size_t> parent;
    explicit UnionFind(std::size_t n) : parent(n) {
        for (std::size_t i = 0; i < n; ++i)
            parent[i] = i;
    }
    std::size_t find(std::size_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }
};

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
    if (!rest || rest->empty()) return std::unexpected(file_access::OpenError{EXDEV, std::strerror(EXDEV)});
    return file_access::open_beneath(*root, *rest, options);
}

namespace {

// `whole` tells whether the two ranges were the entire file, so the digest is already the full one.
std::optional<std::string> sample(const std::filesystem::path& file, const file_access::Root* root,
                                  Reader& reader, bool& whole) {
    auto opened = open_for_digest(root, file);
    if (!opened) return std::nullopt;
    const std::uint64_t length = opened->st.st_size > 0 ? static_cast<std::uint64_t>(opened->st.st_size) : 0;
    reader.sha.start();
    if (!add_range(reader, opened->fd.get(), 0, std::min(length, kSample))) return std::nullopt;
    if (length > kSample) {
        const std::uint64_t tail = std::max(length - kSample, kSample);
        if (!add_range(reader, opened->fd.get(), tail, length - tail)) return std::nullopt;
    }
    whole = length <= 2 * kSample;
    return reader.sha.finish();
}

// Runs `work(k, reader)` for k below `count` on up to four threads, each with its own reader; false once
// the flag was raised or a call gave false.
template <class F> bool on_threads(std::size_t count, const std::atomic<bool>& cancel, F&& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    auto loop = [&] {
        Reader reader;
        for (std::size_t k = next++; k < count; k = next++) {
            if (stopped.load() || cancelled(cancel) || !work(k, reader)) {
                stopped = true;
                return;
            }
        }
    };
    const unsigned hardware = std::thread::hardware_concurrency();
    const std::size_t threads = std::min<std::size_t>({4, hardware == 0 ? 1 : hardware, count});
    {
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
    return sample(file, root, reader, whole);
}

std::optional<Groups> exact_groups(std::span<const ContentInput> files, const std::atomic<bool>& cancel,
                                   const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                   const file_access::Root* root) {
    std::map<std::uint64_t, std::vector<std::size_t>> by_size;
    for (std::size_t i = 0; i < files.size(); ++i)
        by_size[files[i].size].push_back(i);
    Groups sized;
    for (auto& [size, members] : by_size)
        if (members.size() >= 2) sized.push_back(std::move(members));

    std::uint64_t total = 0, done = 0;
    for (const auto& g : sized)
        total += g.size();

    // Each pass reads its files on a few threads (the reads are independent) and groups in order afterwards.
    std::mutex progress_mutex;
    auto count_one = [&] {
        std::lock_guard lock(progress_mutex);
        progress(++done, total);
    };

    const std::vector<std::size_t> pass1 = members_of(sized);
    std::vector<std::optional<std::string>> samples(files.size());
    // Files of up to two samples are read whole here; pass 2 takes their digest instead of reading again.
    std::vector<char> whole(files.size(), 0);
    const bool finished1 = on_threads(pass1.size(), cancel, [&](std::size_t k, Reader& reader) {
        const std::size_t position = pass1[k];
        bool read_whole = false;
        samples[position] = sample(files[position].resolved, root, reader, read_whole);
        whole[position] = read_whole ? 1 : 0;
        count_one();
        return true;
    });
    if (!finished1) return std::nullopt;
    const Groups sampled = split_all(sized, samples, false);

    {
        std::lock_guard lock(progress_mutex);
        for (const auto& g : sampled)
            total += g.size();
    }
    const std::vector<std::size_t> pass2 = members_of(sampled);
    std::vector<std::optional<std::string>> fulls(files.size());
    const bool finished2 = on_threads(pass2.size(), cancel, [&](std::size_t k, Reader& reader) {
        const std::size_t position = pass2[k];
        if (whole[position]) {
            fulls[position] = std::move(samples[position]);
        } else {
            std::string digest;
            const Full outcome = full_digest(root, files[position].resolved, reader, cancel, digest);
            if (outcome == Full::Cancelled) return false;
            if (outcome == Full::Done) fulls[position] = std::move(digest);
        }
        count_one();
        return true;
    });
    if (!finished2) return std::nullopt;
    Groups exact = split_all(sampled, fulls, true);
    return exact;
}

std::optional<Groups> motif_groups(std::span<const MotifInput> positions, const std::atomic<bool>* cancel) {
    const std::size_t n = positions.size();
    std::unordered_map<std::uint64_t, std::uint32_t> counts;
    for (const auto& p : positions)
        ++counts[p.fingerprint.hash];
    std::vector<bool> eligible(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t h = positions[i].fingerprint.hash;
        const int bits = std::popcount(h);
        eligible[i] = positions[i].joinable && bits >= 6 && bits <= 58 && counts[h] <= 16;
    }

    UnionFind sets(n);
    std::uint64_t tests = 0;
    bool stop = false;
    auto join = [&](std::size_t a, std::size_t b, int threshold) {
        if (cancel && ++tests % kPairsPerCancelCheck == 0 && cancel->load(std::memory_order_acquire))
            stop = true;
        const auto& fa = positions[a].fingerprint;
        const auto& fb = positions[b].fingerprint;
        if (std::popcount(fa.hash ^ fb.hash) > threshold || !same_aspect(fa, fb)) return;
        const std::size_t ra = sets.find(a), rb = sets.find(b);
        if (ra != rb) sets.parent[ra] = rb;
    };
    auto pairs_of = [&](const std::vector<std::size_t>& bucket, auto&& fn) {
        for (std::size_t x = 0; x < bucket.size() && !stop; ++x)
            for (std::size_t y = x + 1; y < bucket.size() && !stop; ++y)
                fn(bucket[x], bucket[y]);
    };

    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_key;
    for (std::size_t i = 0; i < n; ++i)
        if (eligible[i] && positions[i].key) by_key[*positions[i].key].push_back(i);
    for (const auto& [key, bucket] : by_key)
        pairs_of(bucket, [&](std::size_t a, std::size_t b) { join(a, b, 8); });

    int start = 0;
    for (int band = 0; band < 3 && !stop; ++band) {
        const int width = (64 - start) / (3 - band);
        const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
        std::unordered_map<std::uint64_t, std::vector<std::size_t>> buckets;
        for (std::size_t i = 0; i < n; ++i)
            if (eligible[i]) buckets[(positions[i].fingerprint.hash >> start) & mask].push_back(i);
        for (const auto& [value, bucket] : buckets)
            if (bucket.size() >= 2)
                pairs_of(bucket, [&](std::size_t a, std::size_t b) {
                    if (!positions[a].key || !positions[b].key) join(a, b, 2);
                });
        start += width;
    }
    if (stop) return std::nullopt;

    std::unordered_map<std::size_t, std::vector<std::size_t>> by_root;
    std::vector<std::size_t> roots;
    for (std::size_t i = 0; i < n; ++i) {
        auto& members = by_root[sets.find(i)];
        if (members.empty()) roots.push_back(sets.find(i));
        members.push_back(i);
    }
    Groups out;
    for (std::size_t root : roots)
        if (by_root[root].size() >= 2) out.push_back(std::move(by_root[root]));
    return out;
}

std::vector<DuplicateGroup> classify(const Groups& exact, const Groups& motif,
                                     std::span<const std::string> paths) {
    std::unordered_map<std::size_t, std::size_t> exact_of;
    std::vector<DuplicateGroup> out;
    auto sorted_paths = [&](const std::vector<std::size_t>& members) {
        std::vector<std::string> p;
        p.reserve(members.size());
        for (std::size_t m : members)
            p.push_back(paths[m]);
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
        const bool inside_one =
            first != exact_of.end() && std::all_of(group.begin(), group.end(), [&](auto m) {
                auto it = exact_of.find(m);
                return it != exact_of.end() && it->second == first->second;
            });
        if (!inside_one) out.push_back({"similar", sorted_paths(group)});
    }
    std::stable_sort(out.begin(), out.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
        if (a.kind != b.kind) return a.kind == "exact";
        if (a.paths.size() != b.paths.size()) return a.paths.size() > b.paths.size();
        return a.paths < b.paths;
    });
    return out;
}

} // namespace kestrova::duplicates
