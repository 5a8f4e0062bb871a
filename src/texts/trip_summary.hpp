#pragma once

// The trip-summary job table as the analysis features see it. Until the trip summaries land, no job ever
// runs; tests install a hook to play one.

#include <functional>

namespace kestrova::trip_summary {

// True while any trip-summary job runs. Callers hold the analysis status lock first.
bool is_busy();

void set_busy_hook_for_test(std::function<bool()> hook);

} // namespace kestrova::trip_summary
