#pragma once

// An open-addressing hash map for the clustering and welding passes: one probe array, no node per entry, so
// millions of vertex keys cost two words each instead of a heap node.

#include "scene3d/model_file.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kestrova::scene3d {

// Mixes a 64-bit key (splitmix64's finaliser): grid keys and float bit patterns cluster in the low bits.
inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Asks the memory for the cache line at `p`. GCC 12 drops a __builtin_prefetch whose address comes from a
// multiplying hash such as mix64 (at -O2 and -O3), so x86-64 gets the instruction itself.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p);
#endif
}

// Key -> u32 value. Key must be equality-comparable and `Hash` give a 64-bit hash.
template <class Key, class Hash> class FlatMap {
public:
    explicit FlatMap(std::size_t expected = 16) {
        rehash(std::bit_ceil(std::max<std::size_t>(expected * 2, 16)));
    }

    // The stored value for key, or inserts `value` and answers it; `inserted` tells which.
    std::uint32_t find_or_insert(const Key& key, std::uint32_t value, bool& inserted) {
        return *find_or_insert_if(key, value, true, inserted);
    }
    // One probe for the readers that insert only below a limit: the stored value for key; when it is absent
    // and `may_insert`, stores `value` and answers it (`inserted` set); when absent otherwise, nothing.
    const std::uint32_t* find_or_insert_if(const Key& key, std::uint32_t value, bool may_insert,
                                           bool& inserted) {
        if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
        inserted = false;
        std::size_t i = Hash{}(key)&mask_;
        for (;;) {
            Slot& s = slots_[i];
            if (s.stamp != stamp_) {
                if (!may_insert) return nullptr;
                s = Slot{key, value, stamp_};
                ++size_;
                inserted = true;
                return &s.value;
            }
            if (s.key == key) return &s.value;
            i = (i + 1) & mask_;
        }
    }
    // Asks the memory for key's first slot: a pass that knows its next keys overlaps their cache misses.
    void prefetch(const Key& key) const { prefetch_line(&slots_[Hash{}(key)&mask_]); }
    const std::uint32_t* find(const Key& key) const {
        std::size_t i = Hash{}(key)&mask_;
        for (;;) {
            const Slot& s = slots_[i];
            if (s.stamp != stamp_) return nullptr;
            if (s.key == key) return &s.value;
            i = (i + 1) & mask_;
        }
    }
    std::size_t size() const { return size_; }
    // Empties the map for another pass, keeping its memory (no new pages to fault in). A slot is in use only
    // when it carries the current stamp, so emptying touches no slot: a search's early attempts fill a few
    // thousand entries of a table sized for millions.
    void clear() {
        size_ = 0;
        if (++stamp_ != 0) return;
        for (Slot& s : slots_)
            s.stamp = 0;
        stamp_ = 1;
    }

private:
    struct Slot {
        Key key{};
        std::uint32_t value = 0;
        std::uint32_t stamp = 0; // in use when equal to the map's stamp
    };
    void rehash(std::size_t capacity) {
        HugeList<Slot> old = std::move(slots_);
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        size_ = 0;
        const std::uint32_t old_stamp = std::exchange(stamp_, 1);
        for (const Slot& s : old) {
            if (s.stamp != old_stamp) continue;
            bool inserted = false;
            find_or_insert(s.key, s.value, inserted);
        }
    }
    HugeList<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    std::uint32_t stamp_ = 1;
};

struct Hash64 {
    std::size_t operator()(std::uint64_t k) const { return static_cast<std::size_t>(mix64(k)); }
};

// Grid cell key -> cluster number, numbers handed out 0, 1, ... as cells are first met. A slot holds the
// number and 32 bits of the key's hash, the keys lie in a list by number (which a pass reads where it has
// just numbered), and slots fill to three quarters: a table for millions of cells is a quarter of a KeyMap's
// memory, which a pass otherwise spends faulting in fresh pages and missing the cache.
class ClusterCells {
public:
    // A large table is faulted in on up to `threads` threads before it is cleared (see populate_in_parts).
    explicit ClusterCells(std::size_t expected = 16, unsigned threads = 1) {
        resize(capacity_for(expected), threads);
    }

    static constexpr std::uint32_t kNone = 0xffff'ffff;

    // The cluster of `key`; when it has none and `may_add`, the next number, `added` set; otherwise kNone.
    std::uint32_t find_or_add(std::uint64_t key, bool may_add, bool& added) {
        added = false;
        const std::uint64_t h = hash(key);
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot s = slots_[i];
            if (s.number_plus_one == 0) {
                if (!may_add || keys_.size() >= kNone - 1) return kNone;
                const auto number = static_cast<std::uint32_t>(keys_.size());
                keys_.push_back(key);
                added = true;
                if (keys_.size() * 4 > slots_.size() * 3)
                    resize(slots_.size() * 2);
                else
                    slots_[i] = {tag, number + 1};
                return number;
            }
            if (s.tag == tag && keys_[s.number_plus_one - 1] == key) return s.number_plus_one - 1;
        }
    }
    // Asks the memory for key's first slot: a pass that knows its next keys overlaps their cache misses.
    void prefetch(std::uint64_t key) const { prefetch_line(&slots_[hash(key) & mask_]); }
    // Asks the memory for the stored key a lookup of `key` compares with, once its slots are at hand.
    void prefetch_stored(std::uint64_t key) const {
        const std::uint64_t h = hash(key);
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot s = slots_[i];
            if (s.number_plus_one == 0) return;
            if (s.tag == tag) return prefetch_line(&keys_[s.number_plus_one - 1]);
        }
    }
    std::size_t size() const { return keys_.size(); }
    // Room in the key list up front: growing by doubling faults every copy's pages in afresh.
    void reserve(std::size_t clusters) { keys_.reserve(clusters); }
    // The reserved room of the first `clusters` keys faulted in on up to `threads` threads.
    void populate(std::size_t clusters, unsigned threads) {
        populate_in_parts(keys_.data(), std::min(clusters, keys_.capacity()) * sizeof(std::uint64_t),
                          threads);
    }
    // Forgets every cell, keeping the memory: a few cells by their keys, a table mostly in use at once.
    void clear() {
        if (keys_.size() * 8 < slots_.size()) {
            // Each key's own slot, found by its number: slots freed before it may lie on its way.
            for (std::size_t n = 0; n < keys_.size(); ++n)
                for (std::size_t i = hash(keys_[n]) & mask_;; i = (i + 1) & mask_)
                    if (slots_[i].number_plus_one == n + 1) {
                        slots_[i] = Slot{};
                        break;
                    }
        } else {
            std::fill(slots_.begin(), slots_.end(), Slot{});
        }
        keys_.clear();
    }

private:
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t number_plus_one = 0; // 0: free
    };
    // Eight cells in a row along the key's lowest axis get neighbouring slots (and tags apart): a pass meets
    // a surface's cells row by row, so the slots it returns to lie in a few cache lines.
    static std::uint64_t hash(std::uint64_t key) {
        const std::uint64_t h = mix64(key & ~std::uint64_t{7});
        return (h ^ (key & 7) << 32) + (key & 7);
    }
    static std::size_t capacity_for(std::size_t cells) {
        return std::bit_ceil(std::max<std::size_t>(cells + cells / 3 + 1, 16));
    }
    // The table anew from the key list: numbers are positions in it.
    void resize(std::size_t capacity, unsigned threads = 1) {
        HugeList<Slot> fresh;
        fresh.reserve(capacity);
        populate_in_parts(fresh.data(), capacity * sizeof(Slot), threads);
        fresh.resize(capacity);
        slots_.swap(fresh);
        fresh = {};
        mask_ = capacity - 1;
        for (std::size_t n = 0; n < keys_.size(); ++n) {
            const std::uint64_t h = hash(keys_[n]);
            std::size_t i = h & mask_;
            while (slots_[i].number_plus_one != 0)
                i = (i + 1) & mask_;
            slots_[i] = {static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(n + 1)};
        }
    }
    HugeList<Slot> slots_;
    HugeList<std::uint64_t> keys_;
    std::size_t mask_ = 0;
};

// Three u32 numbers (a sorted triangle of clusters), and one more for a material.
struct TripleKey {
    std::uint64_t ab = 0; // a << 32 | b
    std::uint64_t cm = 0; // c << 32 | material
    friend bool operator==(const TripleKey&, const TripleKey&) = default;
};
struct TripleHash {
    std::size_t operator()(const TripleKey& k) const {
        return static_cast<std::size_t>(mix64(k.ab ^ mix64(k.cm + 0x9e3779b97f4a7c15ull)));
    }
};

inline TripleKey sorted_triple(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                               std::uint32_t material = 0) {
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    if (a > b) std::swap(a, b);
    return {std::uint64_t{a} << 32 | b, std::uint64_t{c} << 32 | material};
}

using KeyMap = FlatMap<std::uint64_t, Hash64>;
using TripleSet = FlatMap<TripleKey, TripleHash>;

// The distinct triangles of a clustering pass, as sorted cluster triples. A pass numbers clusters in the
// order it meets them, so a triangle's smallest cluster is one met shortly before: each cluster holds the
// first few triangles it is the smallest corner of in its own slots, which lie in memory the pass has just
// used, and only the rest go to a hash set, whose probes would miss the cache nearly every time. A slot holds
// how far the two other corners are numbered past the smallest, 16 bits each, so four fit in the room of two
// triples; a triangle with a corner farther on goes to the hash set as well.
class ClusterTriangleSet {
public:
    explicit ClusterTriangleSet(std::size_t expected_overflow = 16) : overflow_(expected_overflow) {}

    // Forgets every triangle and cluster, keeping the memory.
    void clear() {
        own_.clear();
        overflow_.clear();
    }
    // Cluster numbers are handed out in order: 0, 1, ... each added here before it is used.
    void add_cluster() { own_.emplace_back(); }
    // Room for `clusters` clusters up front: growing by doubling faults every copy's pages in afresh.
    void reserve(std::size_t clusters) { own_.reserve(clusters); }
    // The reserved room of the first `clusters` clusters faulted in on up to `threads` threads.
    void populate(std::size_t clusters, unsigned threads) {
        populate_in_parts(own_.data(), std::min(clusters, own_.capacity()) * sizeof(Own), threads);
    }

    // Whether the triangle of three distinct clusters is new in any corner order, storing it when it is.
    bool insert(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        if (a > b) std::swap(a, b);
        if (b > c) std::swap(b, c);
        if (a > b) std::swap(a, b);
        // A triangle always takes the same way, and its own slots fill before the hash set is used.
        if (c - a <= 0xffff) {
            // b > a, so a stored pair is never 0, which marks a free slot.
            const std::uint32_t pair = (b - a) << 16 | (c - a);
            for (std::uint32_t& slot : own_[a].pairs) {
                if (slot == pair) return false;
                if (slot == 0) {
                    slot = pair;
                    return true;
                }
            }
        }
        bool inserted = false;
        overflow_.find_or_insert(TripleKey{std::uint64_t{a} << 32 | b, std::uint64_t{c} << 32}, 0, inserted);
        return inserted;
    }

    // Whether the triangle of three distinct clusters is stored, in any corner order.
    bool contains(std::uint32_t a, std::uint32_t b, std::uint32_t c) const {
        if (a > b) std::swap(a, b);
        if (b > c) std::swap(b, c);
        if (a > b) std::swap(a, b);
        if (c - a <= 0xffff) {
            const std::uint32_t pair = (b - a) << 16 | (c - a);
            for (const std::uint32_t slot : own_[a].pairs) {
                if (slot == pair) return true;
                if (slot == 0) return false;
            }
        }
        return overflow_.find(TripleKey{std::uint64_t{a} << 32 | b, std::uint64_t{c} << 32}) != nullptr;
    }

private:
    struct Own {
        std::uint32_t pairs[4] = {0, 0, 0, 0};
    };
    HugeList<Own> own_;
    TripleSet overflow_;
};

} // namespace kestrova::scene3d
