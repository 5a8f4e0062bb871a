/*
 * Drives native_bridge::call with small lambdas in place of the native work. A call first checks
 * and repairs its path arguments, then runs the body under one lock shared by the families, and
 * turns the outcome into a result or an error text. The lock's state outlives a single test, so
 * the test that poisons it must reset it at the end. string_array needs none of this and is
 * checked as a plain JSON conversion.
 */
#include "platform/native_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace kestrova {
namespace {

using native_bridge::NativeOutcome;
using native_bridge::PathArg;
using native_framework_lock::Family;

TEST(NativeFrame, PathConversionAndErrorTexts) {
    int calls = 0;
    auto body = [&](const std::vector<std::string>&) -> NativeOutcome {
        ++calls;
        return std::optional<std::string>{};
    };
    // The explicit lengths keep the embedded NUL, where a plain literal would end. Both paths are
    // bad, but only the first one's label is reported, and the body must not run for either.
    const std::vector<PathArg> bad_source = {{std::string("a\0b", 3), "Bildbearbeitungs-Quelldateipfad"},
                                             {std::string("c\0d", 3), "Bildbearbeitungs-Zieldateipfad"}};
    auto r = native_bridge::call(Family::ImageEdit, bad_source, body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Bildbearbeitungs-Quelldateipfad enthält ein ungültiges Nullzeichen.");
    EXPECT_EQ(calls, 0);

    std::vector<std::string> seen;
    auto echo = [&](const std::vector<std::string>& paths) -> NativeOutcome {
        seen = paths;
        // 0xFF cannot occur in UTF-8. It becomes U+FFFD (EF BF BD) both on the way in, in the
        // path, and on the way out, in the result; the valid C3 A4 passes unchanged.
        return std::optional<std::string>{"{\"ok\":\"\xFF\"}"};
    };
    auto ok =
        native_bridge::call(Family::Metadata, {{"/x/\xC3\xA4\xFF.jpg", "Metadaten-Quelldateipfad"}}, echo);
    ASSERT_TRUE(ok);
    EXPECT_EQ(seen, std::vector<std::string>{"/x/\xC3\xA4\xEF\xBF\xBD.jpg"});
    EXPECT_EQ(**ok, "{\"ok\":\"\xEF\xBF\xBD\"}");

    auto no_text =
        native_bridge::call(Family::Preview, {}, [](const std::vector<std::string>&) -> NativeOutcome {
            // A failure that carries no text still reaches the caller with one, the fixed
            // fallback.
            return std::unexpected(std::optional<std::string>{});
        });
    ASSERT_FALSE(no_text);
    EXPECT_EQ(no_text.error(), "Unbekannter nativer Fehler.");
    auto own_text =
        native_bridge::call(Family::Preview, {}, [](const std::vector<std::string>&) -> NativeOutcome {
            return std::unexpected(std::optional<std::string>{"Vorschau fehlgeschlagen"});
        });
    EXPECT_EQ(own_text.error(), "Vorschau fehlgeschlagen");
    auto no_result =
        native_bridge::call(Family::Ocr, {}, [](const std::vector<std::string>&) -> NativeOutcome {
            // Success without a text stays a success that holds an empty optional, hence the two
            // separate checks below.
            return std::optional<std::string>{};
        });
    ASSERT_TRUE(no_result);
    EXPECT_FALSE(*no_result);

    EXPECT_EQ(native_bridge::text_argument(std::string("u\0", 2),
                                           "Metadaten-Update enthält ein ungültiges Nullzeichen.")
                  .error(),
              "Metadaten-Update enthält ein ungültiges Nullzeichen.");
    EXPECT_EQ(native_bridge::set_error(std::nullopt), "Unbekannter Fehler");
}

TEST(NativeFrame, OneCallAtATime) {
    std::atomic<int> inside{0}, most{0};
    auto body = [&](const std::vector<std::string>&) -> NativeOutcome {
        int now = ++inside;
        most = std::max(most.load(), now);
        // Staying inside for 2 ms gives the other threads time to enter if the lock let them; most
        // would then rise above 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --inside;
        return std::optional<std::string>{};
    };
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i)
                (void)native_bridge::call(static_cast<Family>(t), {}, body);
        });
    // Destroying a jthread joins it, so all 4 x 5 calls have ended before most is read.
    threads.clear();
    EXPECT_EQ(most.load(), 1);
}

TEST(NativeFrame, PoisonedLockRefusesEveryFamily) {
    // The exception does not leave call: it comes back as an error, and from then on the lock
    // refuses the other families too, each with its own message.
    auto thrower = [](const std::vector<std::string>&) -> NativeOutcome { throw std::runtime_error("boom"); };
    auto r = native_bridge::call(Family::Metadata, {}, thrower);
    ASSERT_FALSE(r);
    int calls = 0;
    auto counted = [&](const std::vector<std::string>&) -> NativeOutcome {
        ++calls;
        return std::optional<std::string>{};
    };
    const std::vector<std::pair<Family, std::string>> cases = {
        {Family::ImageEdit, "Native Bildbearbeitungssperre ist beschädigt."},
        {Family::Metadata, "Native Metadatensperre ist beschädigt."},
        {Family::Preview, "Native Vorschau-Sperre ist beschädigt."},
        {Family::Ocr, "Native OCR-Sperre ist beschädigt."},
    };
    for (const auto& [family, message] : cases) {
        auto refused = native_bridge::call(family, {{"/a", "Quelldateipfad"}}, counted);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), message);
    }
    EXPECT_EQ(calls, 0);
    // Without the reset, later calls in the same process would be refused as well.
    native_framework_lock::reset_for_test();
}

TEST(NativeFrame, StringArray) {
    // A bare string counts as a list of one. Empty strings, numbers and null give nothing, and an
    // object counts only through a non-empty "value", so the mixed array keeps just "x" and "tag".
    const std::vector<std::pair<Json, std::vector<std::string>>> cases = {
        {Json("a"), {"a"}},
        {Json(""), {}},
        {Json(3), {}},
        {Json(nullptr), {}},
        {Json::array({"x", "", 4, Json{{"value", "tag"}}, Json{{"value", ""}}, Json{{"other", "y"}}}),
         {"x", "tag"}},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(native_bridge::string_array(value), expected) << value.dump();
}

} // namespace
} // namespace kestrova
