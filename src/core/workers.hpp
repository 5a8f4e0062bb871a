#pragma once

// A batch of independent items worked off by a few threads at once, each taking the next item from a
// counter the work shares.

#include <cstddef>
#include <functional>

namespace kestrova {

// Runs `work` on this thread and up to `workers - 1` more, until all have returned. Threads that cannot be
// started leave the rest to this one.
void run_on_workers(std::size_t workers, const std::function<void()>& work);

} // namespace kestrova
