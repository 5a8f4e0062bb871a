/*
 * Lowers the priority of short-lived threads and checks the resulting nice values, including that
 * the thread which started them keeps its own.
 */
#include "core/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace kestrova::thread_priority {
namespace {

TEST(ThreadPriority, LowersOnlyTheCallingThreadAndNeverRaisesOne) {
    const int caller = current_nice();
    // -100 lies outside the nice range, so a thread body that never ran would be noticed.
    int lowered = -100, kept = -100;
    std::jthread([&] {
        lower_for_background();
        lowered = current_nice();
    }).join();
    std::jthread([&] {
        // A thread already below the background level is left there.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice + 5);
        lower_for_background();
        kept = current_nice();
    }).join();
    EXPECT_GE(lowered, kBackgroundNice);
    // A new thread inherits the caller's nice value, which may already be the higher one.
    EXPECT_EQ(kept, std::max(caller, kBackgroundNice + 5));
    EXPECT_EQ(current_nice(), caller);
}

} // namespace
} // namespace kestrova::thread_priority
