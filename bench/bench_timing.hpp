#pragma once

// What every benchmark here shares: the best of several runs, and shell quoting for the standard tools.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

namespace kestrova::bench {

template <class F> double best_ms(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(
            best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

inline std::string quoted(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

} // namespace kestrova::bench
