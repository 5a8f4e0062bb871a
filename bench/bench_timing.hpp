#pragma once

// What every benchmark here shares: the best of several runs, shell quoting and running the standard tools.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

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

template <class F> double once_ms(F&& f) {
    return best_ms(1, std::forward<F>(f));
}

// Runs a standard tool's command line (built from fixed arguments and quoted bench paths only).
inline void run_shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", command.c_str());
}

} // namespace kestrova::bench
