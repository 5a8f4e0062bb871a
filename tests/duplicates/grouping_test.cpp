/*
 * Follows duplicate search through its stages. sampled_digest hashes a file or just its two ends,
 * exact_groups narrows files by size, then by that sample, then by full content, and motif_groups
 * joins pictures whose perceptual hashes are close. Both return groups of indexes into their
 * input, which classify turns into labelled lists of paths. The file tests use real files in a
 * temporary folder and an independent SHA-256, while the motif and classify tests work on values
 * in memory. Indexes in the expected groups therefore depend on the order in which a test adds its
 * entries.
 */
#include "duplicates/grouping.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <deque>
#include <fstream>

namespace kestrova::duplicates {
namespace {

std::string sha256(const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
    // Returns the raw digest bytes, not hex text, because that is the form sampled_digest is
    // compared in.
    return std::string(reinterpret_cast<const char*>(out), length);
}

// Builds repeatable content. Since i * 131 alone repeats every 256 bytes, the i / 251 term shifts
// later stretches; otherwise a read from a wrong offset that is a multiple of 256 could go
// unnoticed. The salt gives files of equal size different bytes.
std::string pattern(std::size_t size, char salt = 0) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + i / 251 + salt) & 0xFF);
    return s;
}

TEST(SampledDigest, HashesSmallFilesWholeAndLargeOnesByTheirEnds) {
    test::TempDir dir;
    struct Case {
        std::size_t size;
        bool whole;
    };
    // A sample is 65,536 bytes from each end, so 131,072 is the last size the two ends cover
    // completely. At 131,073 the byte at index 65,536 lies in neither. Between one and two samples
    // the ends would overlap, and the file is hashed once as a whole instead.
    for (const Case c : {Case{1, true}, Case{65'536, true}, Case{65'537, true}, Case{131'072, true},
                         Case{131'073, false}, Case{200'000, false}}) {
        const std::string bytes = pattern(c.size);
        const auto file = dir.write("f" + std::to_string(c.size), bytes);
        const std::string expected =
            c.whole ? sha256(bytes) : sha256(bytes.substr(0, 65'536) + bytes.substr(c.size - 65'536));
        EXPECT_EQ(sampled_digest(file), expected) << c.size;
    }
    EXPECT_EQ(sampled_digest(dir / "missing"), std::nullopt);
}

struct Content {
    test::TempDir dir;
    // A deque leaves existing elements in place when it grows. In a vector the paths would move,
    // and the views held by files could dangle.
    std::deque<std::filesystem::path> names; // the inputs view them
    std::vector<ContentInput> files;
    void add(const std::string& name, const std::string& bytes) {
        names.push_back(dir.write(name, bytes));
        files.push_back({names.back().native(), bytes.size()});
    }
};

TEST(ExactGroups, ConfirmsCopiesByFullContentAndCountsEveryRead) {
    Content c;
    c.add("a", pattern(100'000));
    c.add("b", pattern(100'000));
    std::string middle = pattern(200'000);
    c.add("c", middle);
    // The samples of a 200,000 byte file end at 65,536 and resume at 134,464, so index 100,000
    // lies in the unread middle and only the full comparison can separate c from d.
    middle[100'000] ^= 1; // same sample, different content
    c.add("d", middle);
    std::string first = pattern(150'000);
    c.add("e", first);
    first[0] ^= 1; // differs in the sample: never read in full
    c.add("f", first);
    // No other file has this size, so it is never opened and does not count towards the progress
    // total.
    c.add("g", pattern(100'001));

    std::atomic<bool> cancel{false};
    std::uint64_t done = 0, total = 0;
    auto groups = exact_groups(c.files, cancel, [&](std::uint64_t d, std::uint64_t t) {
        EXPECT_LE(d, t);
        done = d;
        total = t;
    });
    ASSERT_TRUE(groups);
    EXPECT_EQ(*groups, (Groups{{0, 1}}));
    // Pass 1 reads the six size-sharing files, pass 2 the four whose samples collided.
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(total, 10u);
}

// A file of up to two samples is known whole after pass 1; one byte more leaves a gap only pass 2 reads.
TEST(ExactGroups, OnlyFilesReadWholeSkipTheSecondRead) {
    struct Case {
        std::size_t size, changed;
        bool grouped;
    };
    // In the first case index 70,000 falls in the tail sample, so pass 1 already separates the
    // files. In the second, 65,536 is the one byte neither sample covers. In the third, changed
    // equals size, which means no byte is altered and the files must group.
    for (const Case k :
         {Case{131'072, 70'000, false}, Case{131'073, 65'536, false}, Case{131'073, 131'073, true}}) {
        Content c;
        std::string bytes = pattern(k.size);
        c.add("a", bytes);
        if (k.changed < k.size) bytes[k.changed] ^= 1;
        c.add("b", bytes);
        std::atomic<bool> cancel{false};
        auto groups = exact_groups(c.files, cancel, [](auto, auto) {});
        ASSERT_TRUE(groups);
        EXPECT_EQ(groups->size(), k.grouped ? 1u : 0u) << k.size << " changed at " << k.changed;
    }
}

// Many groups read on several threads still come back whole, each once.
TEST(ExactGroups, ManyGroupsKeepTheirMembersAndOrder) {
    Content c;
    Groups expected;
    for (std::size_t g = 0; g < 30; ++g) {
        // Every g yields its own size, so no two triples can mix: g = 2 gives 1,002 bytes, g = 1
        // gives 71,000 and g = 3 gives 211,000.
        const std::size_t size = 1000 + g * (g % 2 ? 70'000 : 1); // small and beyond two samples
        const std::string bytes = pattern(size, static_cast<char>(g));
        std::string other = bytes;
        // The flipped middle byte keeps x out of the group. At 211,000 bytes it sits at 105,500,
        // outside both samples, so the full read has to find it.
        other[size / 2] ^= 1;
        const std::size_t first = c.files.size();
        c.add("a" + std::to_string(g), bytes);
        c.add("x" + std::to_string(g), other);
        c.add("b" + std::to_string(g), bytes);
        expected.push_back({first, first + 2});
    }
    std::atomic<bool> cancel{false};
    auto groups = exact_groups(c.files, cancel, [](auto, auto) {});
    ASSERT_TRUE(groups);
    Groups found = *groups;
    // Only the order of the groups is evened out here; the order of members inside each group is
    // still compared as returned.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
}

TEST(ExactGroups, UnreadableFilesLeaveQuietlyAndACancelDiscardsEverything) {
    Content c;
    c.add("a", pattern(1000));
    c.add("b", pattern(1000));
    c.add("c", pattern(1000));
    // Bypasses add(), which would create the file. The claimed size of 1,000 puts the missing file
    // among the others, so it drops out when it is read and not before.
    c.names.push_back(c.dir / "gone");
    c.files.push_back({c.names.back().native(), 1000});
    std::atomic<bool> cancel{false};
    auto groups = exact_groups(c.files, cancel, [](auto, auto) {});
    ASSERT_TRUE(groups);
    EXPECT_EQ(*groups, (Groups{{0, 1, 2}}));

    for (std::uint64_t stop_at : {1u, 4u, 6u}) { // in pass 1, at its end, inside pass 2
        std::atomic<bool> flag{false};
        // The flag is raised from within the progress callback, so the cancel arrives while work
        // is under way. The answer must then be empty, not a partial list of groups.
        auto cancelled = exact_groups(c.files, flag, [&](std::uint64_t d, auto) {
            if (d == stop_at) flag = true;
        });
        EXPECT_FALSE(cancelled) << stop_at;
    }
}

constexpr std::uint64_t kBase = 0x0F0F'0F0F'0F0F'0F0Full; // 32 one-bits

// Flips the lowest n one- or zero-bits of band 0 (bits 0..20).
std::uint64_t flip_low(std::uint64_t hash, int n) {
    for (int b = 0; b < n; ++b)
        hash ^= std::uint64_t{1} << b;
    return hash;
}

MotifInput photo(std::uint64_t hash, std::optional<std::uint64_t> key = std::nullopt, std::uint32_t w = 4000,
                 std::uint32_t h = 3000) {
    return {{hash, w, h}, key, true};
}

TEST(MotifGroups, JoinsByKeyBandAndAspectAsTheRulesSay) {
    // Spread differences over all three bands, so only the same-key stage can join them.
    auto spread = [](int n) {
        std::uint64_t h = kBase;
        for (int i = 0; i < n; ++i)
            h ^= std::uint64_t{1} << (i * 7);
        return h;
    };
    struct Case {
        const char* name;
        std::vector<MotifInput> photos;
        Groups expected;
    };
    // The cases sit on both sides of each limit: 8 differing bits with a shared key, 2 without
    // one. Two different keys keep even identical hashes apart, yet a keyless photo close to both
    // joins all three, so membership carries over from pair to pair. Hashes with nearly all bits
    // equal are left out, as 5 and 59 one-bits show. Size may differ as long as the shape agrees:
    // 4000x3000 and 1600x1200 are both 4:3.
    const std::vector<Case> cases = {
        {"same key, 8 bits", {photo(kBase, 7), photo(spread(8), 7)}, {{0, 1}}},
        {"same key, 9 bits", {photo(kBase, 7), photo(spread(9), 7)}, {}},
        {"no key, 2 bits in one band", {photo(kBase), photo(flip_low(kBase, 2))}, {{0, 1}}},
        {"no key, 3 bits in one band", {photo(kBase), photo(flip_low(kBase, 3))}, {}},
        {"one key, 2 bits", {photo(kBase, 7), photo(flip_low(kBase, 2))}, {{0, 1}}},
        {"different keys, same hash", {photo(kBase, 1), photo(kBase, 2)}, {}},
        {"different keys bridged by a keyless photo",
         {photo(kBase, 1), photo(kBase, 2), photo(flip_low(kBase, 1))},
         {{0, 1, 2}}},
        {"5 one-bits", {photo(0x1F), photo(0x1F)}, {}},
        {"59 one-bits", {photo(~0x1Full), photo(~0x1Full)}, {}},
        {"4:3 beside a smaller 4:3", {photo(kBase), photo(kBase, std::nullopt, 1600, 1200)}, {{0, 1}}},
        {"landscape beside portrait", {photo(kBase), photo(kBase, std::nullopt, 3000, 4000)}, {}},
    };
    for (const auto& c : cases) {
        auto groups = motif_groups(c.photos);
        ASSERT_TRUE(groups) << c.name;
        EXPECT_EQ(*groups, c.expected) << c.name;
    }
}

TEST(MotifGroups, CrowdedHashesAndDrawnPlaceholdersJoinNothing) {
    std::vector<MotifInput> sixteen(16, photo(kBase));
    auto g16 = motif_groups(sixteen);
    ASSERT_TRUE(g16);
    EXPECT_EQ(g16->size(), 1u);
    EXPECT_EQ(g16->front().size(), 16u);

    // One photo more than the limit discards the whole crowd instead of trimming it to 16.
    std::vector<MotifInput> seventeen(17, photo(kBase));
    EXPECT_EQ(motif_groups(seventeen), Groups{});

    std::vector<MotifInput> drawn = {photo(kBase), photo(kBase)};
    drawn[0].joinable = drawn[1].joinable = false;
    EXPECT_EQ(motif_groups(drawn), Groups{});
}

TEST(MotifGroups, ACancelIsSeenWithinTheCompareWork) {
    // 300 keyless photos sharing one band value: enough pair tests to reach a cancel check.
    std::vector<MotifInput> many;
    // The low 21 bits are the same for all 400 photos, which makes every pair a candidate through
    // band 0, while the multiplied counter above them keeps the hashes different.
    for (std::uint64_t i = 0; i < 400; ++i)
        many.push_back(photo((kBase & ((1ull << 21) - 1)) | ((i * 0x9E37'79B9ull) << 21)));
    std::atomic<bool> cancel{true};
    EXPECT_EQ(motif_groups(many, &cancel), std::nullopt);
    // The same input must succeed once the flag is down, which shows that the flag alone caused
    // the empty answer.
    cancel = false;
    EXPECT_TRUE(motif_groups(many, &cancel));
}

TEST(Classify, KeepsCopiesAndMotifsApartInTheirOrder) {
    const std::vector<std::string_view> paths = {"c.jpg",   "a.jpg",   "b.jpg",   "small.jpg",
                                                 "x/1.jpg", "x/2.jpg", "y/1.jpg", "y/2.jpg",
                                                 "y/3.jpg", "y/4.jpg", "y/5.jpg"};
    // Three copies plus a downscale of them; a motif group inside one exact group; a separate copy pair.
    const Groups exact = {{4, 5}, {0, 1, 2}};
    const Groups motif = {{0, 1, 2, 3}, {4, 5}, {6, 7, 8, 9, 10}};
    // Exact groups come first, and within each kind larger groups precede smaller ones: five y
    // files stand before the four around a.jpg. Paths are sorted inside a group. Motif group {4,
    // 5} equals an exact group and is not repeated, whereas {0, 1, 2, 3} stays with all its
    // members because small.jpg is no exact copy.
    const std::vector<DuplicateGroup> expected = {
        {"exact", {"a.jpg", "b.jpg", "c.jpg"}},
        {"exact", {"x/1.jpg", "x/2.jpg"}},
        {"similar", {"y/1.jpg", "y/2.jpg", "y/3.jpg", "y/4.jpg", "y/5.jpg"}},
        {"similar", {"a.jpg", "b.jpg", "c.jpg", "small.jpg"}},
    };
    EXPECT_EQ(classify(exact, motif, paths), expected);
}

TEST(Classify, ThreeCopiesPlusADownscaleFromFingerprintsToGroups) {
    // The fourth photo differs by 2 bits and keeps the 4:3 shape, just close enough to join
    // without a key.
    const std::vector<MotifInput> photos = {photo(kBase), photo(kBase), photo(kBase),
                                            photo(flip_low(kBase, 2), std::nullopt, 1600, 1200)};
    auto motif = motif_groups(photos);
    ASSERT_TRUE(motif);
    const std::vector<std::string_view> paths = {"1.jpg", "2.jpg", "3.jpg", "4.jpg"};
    const auto groups = classify({{0, 1, 2}}, *motif, paths);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], (DuplicateGroup{"exact", {"1.jpg", "2.jpg", "3.jpg"}}));
    EXPECT_EQ(groups[1], (DuplicateGroup{"similar", {"1.jpg", "2.jpg", "3.jpg", "4.jpg"}}));
}

} // namespace
} // namespace kestrova::duplicates
