/*
 * Covers a value wrapped together with an error message and reached through with(), which runs a
 * callable on it and returns the callable's answer or an error. An exception inside the callable
 * becomes that error and poisons the guard, so later calls fail without running.
 */
#include "core/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrova {
namespace {

TEST(Guarded, AnswersValuesAndVoidAsMonostate) {
    Guarded<int> g("kaputt", 41);
    auto v = g.with([](int& x) { return ++x; });
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 42);
    // A callable returning void still yields a result that can be tested for success.
    auto done = g.with([](int& x) { x = 7; });
    EXPECT_TRUE(done);
    EXPECT_EQ(*g.with([](int& x) { return x; }), 7);
}

TEST(Guarded, ExceptionPoisonsAndLaterCallsGetTheOwnersMessage) {
    Guarded<std::vector<int>> g("Fensterzustand ist beschädigt");
    auto thrown = g.with([](std::vector<int>& v) -> int {
        // Changing the vector before throwing leaves it half updated, the state that later callers
        // must not see.
        v.push_back(1);
        throw std::runtime_error("half changed");
    });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "Fensterzustand ist beschädigt");
    EXPECT_TRUE(g.poisoned());
    bool ran = false;
    auto later = g.with([&](std::vector<int>&) { ran = true; });
    EXPECT_FALSE(later);
    EXPECT_FALSE(ran);
    EXPECT_EQ(later.error(), "Fensterzustand ist beschädigt");
}

TEST(Guarded, SerialisesConcurrentChanges) {
    Guarded<int> g("x", 0);
    {
        // The inner scope joins the jthreads before the final read. A lost update would leave the
        // total below 4 * 1000.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i)
                    (void)g.with([](int& x) { ++x; });
            });
    }
    EXPECT_EQ(*g.with([](int& x) { return x; }), 4000);
}

} // namespace
} // namespace kestrova
