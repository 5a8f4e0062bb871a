#include "core/decimal_float.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrova {
namespace {

TEST(DecimalFloat, AcceptsTheDecimalGrammarRoundedOnceToFloat) {
    const struct {
        const char* text;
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
