#include "core/decimal_float.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace kestrova {
namespace {

TEST(DecimalFloat, AcceptsTheDecimalGrammarRoundedOnceToFloat) {
    const struct {
        std::string text;
        float value;
    } cases[] = {
        {"0", 0},
        {"-0", -0.0f},
        {"+1.5", 1.5f},
        {"1.", 1},
        {".5", 0.5f},
        {"-2e3", -2000},
        {"1E-2", 0.01f},
        {"3.4028235e38", 3.4028235e38f},
        {"1e-50", 0},
        {"-1.5e-50", -0.0f},
        {"0.000000000000000000000000001e-30", 0},
        {"8e-46", 1.4e-45f}, // nearer the smallest subnormal than zero
        {"1" + std::string(50, '0') + "e-60", 1e-10f},
        {"0.010000", 0.01f},
        {"16777217", 16777216},
        {"00012.50", 12.5f},
        {"1e-40", 1e-40f},
        {"0.1", 0.1f},
        // Nearest float of a decimal near a float midpoint: double rounding would land on the other side.
        {"1.00000005960464477539062500001", 1.0000001f},
    };
    for (const auto& c : cases) {
        const auto v = parse_decimal_float(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(*v, c.value) << c.text;
        EXPECT_EQ(std::signbit(*v), std::signbit(c.value)) << c.text;
    }
}

// Short decimals take an exact shortcut; it must round exactly as the general path does.
TEST(DecimalFloat, ShortDecimalsRoundLikeTheGeneralPath) {
    std::mt19937_64 random(29);
    for (int i = 0; i < 200'000; ++i) {
        const std::uint64_t mantissa = random() % (std::uint64_t{1} << (1 + random() % 26));
        const int point = static_cast<int>(random() % 12);
        std::string text = std::to_string(mantissa);
        if (point < static_cast<int>(text.size())) text.insert(text.size() - point, ".");
        if (random() % 4 == 0) text += "e" + std::to_string(static_cast<int>(random() % 25) - 12);
        if (random() % 2 == 0) text = "-" + text;
        float expected = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), expected);
        if (ec != std::errc()) continue;
        const auto v = parse_decimal_float(text);
        ASSERT_TRUE(v) << text;
        ASSERT_EQ(*v, expected) << text;
        ASSERT_EQ(std::signbit(*v), std::signbit(expected)) << text;
    }
}

// Longer decimals go through a double; a value whose double lies halfway between two floats must still round
// as from_chars rounds it, so the texts include float midpoints and values just beside them.
TEST(DecimalFloat, LongDecimalsAndFloatMidpointsRoundLikeFromChars) {
    std::mt19937_64 random(30);
    auto check = [](const std::string& text) {
        float expected = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), expected);
        if (ec != std::errc() || end != text.data() + text.size()) return;
        const auto v = parse_decimal_float(text);
        ASSERT_TRUE(v) << text;
        ASSERT_EQ(*v, expected) << text;
        std::size_t used = 0;
        ASSERT_EQ(parse_decimal_float_token(text + " 1", used), expected) << text;
        ASSERT_EQ(used, text.size()) << text;
        float out = 0;
        ASSERT_TRUE(parse_decimal_float_token(text + " 1", used, out)) << text;
        ASSERT_EQ(out, expected) << text;
        ASSERT_EQ(used, text.size()) << text;
    };
    for (int i = 0; i < 50'000; ++i) {
        const std::uint64_t mantissa = random() % (std::uint64_t{1} << (1 + random() % 63));
        std::string text = std::to_string(mantissa);
        const int point = static_cast<int>(random() % 24);
        if (point < static_cast<int>(text.size())) text.insert(text.size() - point, ".");
        if (random() % 4 == 0) text += "e" + std::to_string(static_cast<int>(random() % 49) - 24);
        check(text);
        // Halfway between a float and the next one, exactly and one unit in the last printed digit off.
        const float f =
            std::bit_cast<float>(static_cast<std::uint32_t>(0x2000'0000 + random() % 0x3E00'0000));
        const double half = (static_cast<double>(f) + std::nextafter(f, INFINITY)) / 2;
        for (const int digits : {9, 12, 15, 17, 19}) {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.*e", digits - 1, half);
            check(buffer);
            std::snprintf(buffer, sizeof buffer, "%.*f",
                          std::max(0, digits - 1 - static_cast<int>(std::floor(std::log10(half)))), half);
            check(buffer);
        }
    }
    for (const char* text : {"16777217", "16777219", "33554434", "16777217.000000001", "16777216.999999999",
                             "0.30000001192092896", "3.4028235677973366e38"})
        check(text);
}

// GTK sets the user's locale, whose decimal comma must not change any value.
TEST(DecimalFloat, UnderflowIgnoresTheLocale) {
    const char* german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    if (german == nullptr) GTEST_SKIP() << "no German locale installed";
    EXPECT_EQ(*parse_decimal_float("1.5e-50"), 0.0f);
    EXPECT_EQ(*parse_decimal_float("1.5e39"), std::numeric_limits<float>::infinity());
    std::setlocale(LC_NUMERIC, "C");
}

// Line formats read a number and find its end in one pass; every shape gives what the whole-token reader
// gives.
TEST(DecimalFloat, TokenAtTheFrontEndsAtTheFirstBlank) {
    const struct {
        std::string text;
        std::size_t used;
        std::optional<float> value;
    } cases[] = {
        {"1.5 2", 3, 1.5f},         {"-0.25\t", 5, -0.25f},
        {"1e3\n", 3, 1000.0f},      {"123456789.5 x", 11, 123456789.5f},
        {"nan\r", 3, std::nullopt}, {"0x1 2", 3, std::nullopt},
        {"1.5", 3, 1.5f},           {"+7\f", 2, 7.0f},
        {"1,5 2", 3, std::nullopt}, {"-", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        std::size_t used = 0;
        const auto v = parse_decimal_float_token(c.text, used);
        EXPECT_EQ(used, c.used) << c.text;
        // The reader without the optional matches, ends and reads alike.
        float out = 0;
        std::size_t out_used = 0;
        EXPECT_EQ(parse_decimal_float_token(c.text, out_used, out), v.has_value()) << c.text;
        EXPECT_EQ(out_used, c.used) << c.text;
        if (v) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(out), std::bit_cast<std::uint32_t>(*v)) << c.text;
        }
        if (c.text.starts_with("nan")) {
            EXPECT_TRUE(v && std::isnan(*v));
            continue;
        }
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(DecimalFloat, WordsAndOverflowGiveValuesThatAreNotFinite) {
    for (const char* text : {"inf", "-Infinity", "+INF", "nan", "NaN", "-nan", "1e39", "-1e39"})
        EXPECT_FALSE(std::isfinite(parse_decimal_float(text).value())) << text;
    EXPECT_LT(*parse_decimal_float("-1e39"), 0);
}

TEST(DecimalFloat, RefusesEverythingElse) {
    for (const char* text : {"", "+", "-", ".", "e5", "1e", "1e+", "0x10", "nan(1)", "infin", "1,5", " 1",
                             "1 ", "--1", "+-1", "1.2.3", "١"})
        EXPECT_FALSE(parse_decimal_float(text)) << text;
}

} // namespace
} // namespace kestrova
