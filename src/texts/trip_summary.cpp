#include "texts/trip_summary.hpp"

#include <mutex>

namespace kestrova::trip_summary {
namespace {

std::mutex g_mutex;
std::function<bool()> g_hook;

} // namespace

bool is_busy() {
    std::lock_guard lock(g_mutex);
    return g_hook ? g_hook() : false;
}

void set_busy_hook_for_test(std::function<bool()> hook) {
    std::lock_guard lock(g_mutex);
    g_hook = std::move(hook);
}

} // namespace kestrova::trip_summary
