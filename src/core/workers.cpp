#include "core/workers.hpp"

#include <system_error>
#include <thread>
#include <vector>

namespace kestrova {

void run_on_workers(std::size_t workers, const std::function<void()>& work) {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < workers; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break; // fewer helpers; this thread does the rest
        }
    }
    work();
}

} // namespace kestrova
