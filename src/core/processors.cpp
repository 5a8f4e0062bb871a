/*
 * Counts the processors in the calling thread's affinity mask, falling back to the hardware count,
 * which may be 0.
 */
#include "core/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace kestrova {

unsigned available_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace kestrova
