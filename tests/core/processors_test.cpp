#include "core/processors.hpp"

#include <pthread.h>
#include <sched.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova {
namespace {

// A thread pinned to fewer processors than the machine has must size its work for those, not for the machine.
TEST(Processors, FollowTheCallersAffinity) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
    EXPECT_EQ(available_processors(), cpus.size());

    for (const std::size_t pinned : {std::size_t{1}, std::size_t{2}}) {
        if (pinned > cpus.size()) continue;
        unsigned seen = 0;
        std::jthread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < pinned; ++i)
                CPU_SET(cpus[i], &some);
            if (pthread_setaffinity_np(pthread_self(), sizeof(some), &some) == 0)
                seen = available_processors();
        }).join();
        EXPECT_EQ(seen, pinned);
    }
}

} // namespace
} // namespace kestrova
