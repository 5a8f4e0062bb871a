#pragma once

// What every benchmark here shares: the best of several runs, shell quoting and running the standard tools.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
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
    // Appended piece by piece: `"'" + s` makes GCC 12 warn falsely (-Wrestrict) at -O3.
    std::string out(1, '\'');
    out += p.string();
    out += '\'';
    return out;
}

template <class F> double once_ms(F&& f) {
    return best_ms(1, std::forward<F>(f));
}

// Runs a standard tool's command line (built from fixed arguments and quoted bench paths only).
inline void run_shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", command.c_str());
}

// A standard tool's best of three runs; a failing run is reported on standard error.
inline double command_ms(const std::string& command) {
    return best_ms(3, [&] {
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    });
}

// `[--full] [folder]`: the full size or the small default, and the work folder (created).
struct Arguments {
    bool full = false;
    std::filesystem::path folder;
};

inline Arguments arguments(int argc, char** argv, const char* default_folder) {
    Arguments out{false, std::filesystem::temp_directory_path() / default_folder};
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--full")
            out.full = true;
        else
            out.folder = argv[i];
    }
    std::filesystem::create_directories(out.folder);
    return out;
}

} // namespace kestrova::bench
