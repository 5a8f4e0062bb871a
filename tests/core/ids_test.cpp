/*
 * Checks the identifier and encoding helpers: random UUIDs by shape and distinctness, Base64 in
 * both directions and against malformed text, and SHA-256 as lower-case hex.
 */
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace kestrova::ids {
namespace {

TEST(Ids, UuidsAreRandomVersion4InLowerCaseHyphenatedForm) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // The set drops repeats, so 64 entries mean that no two calls gave the same UUID.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Ids, Base64RoundTripsAndKnownVectors) {
    // The last row passes length 3 because the string starts with a NUL. Its bits split into 0,
    // 15, 63 and 62, which covers both "/" and "+".
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xFF\xFE", 3), "AP/+"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(plain), encoded);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(*decoded, plain);
    }
}

TEST(Ids, Base64RefusesMalformedText) {
    // "Zh==" has correct padding but is refused: "h" is 33, or 100001, and its four unused low
    // bits must be zero, as in "Zg==". The rest have wrong padding, a line break or a character
    // outside the alphabet.
    for (const std::string bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm-v", "Zm=v", "Zh==", "Zm9=Zm9v", "=Zm9"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Ids, Sha256Hex) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace kestrova::ids
