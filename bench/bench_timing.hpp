#pragma once

// What every benchmark here shares: the best of several runs, shell quoting and running the standard tools.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The process's resident memory now, from /proc.
inline long resident_kb() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    std::fclose(status);
    return kb;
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

// FNV-1a over the bytes of trivially copyable lists: equal digests before and after a reader change show
// equal results.
struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    template <class T> Digest& add(const std::vector<T>& list) {
        const auto* p = reinterpret_cast<const unsigned char*>(list.data());
        for (std::size_t i = 0; i < list.size() * sizeof(T); ++i)
            h = (h ^ p[i]) * 1099511628211ull;
        return *this;
    }
    std::string text() const { return fmt::format("digest {:016x}", h); }
};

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

// The times of one side over the rounds: the medians are compared, the range shows how steady the machine
// was.
struct Spread {
    std::vector<double> ms;
    void add(double t) { ms.push_back(t); }
    double median() const {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        if (n == 0) return 0;
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    std::string text() const {
        if (ms.empty()) return "no rounds";
        const auto [lo, hi] = std::minmax_element(ms.begin(), ms.end());
        return fmt::format("median {:.1f} ms ({:.1f}-{:.1f})", median(), *lo, *hi);
    }
};

// "ours: …; baseline: …; ratio of medians": one line per comparison.
inline std::string compared(const Spread& ours, const Spread& baseline) {
    return fmt::format("{}; {}; {:.2f}x", ours.text(), baseline.text(),
                       baseline.median() > 0 ? ours.median() / baseline.median() : 0.0);
}

// `WORKDIR [--full] [--rounds N]`: the work folder, the full size or the small default, and how many rounds
// run each side interleaved (one run of a standard tool swings several times over on a shared disk).
struct RoundArguments {
    std::filesystem::path folder;
    bool full = false;
    int rounds = 3;
};

inline bool round_arguments(int argc, char** argv, RoundArguments& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--full")
            out.full = true;
        else if (arg == "--rounds" && i + 1 < argc)
            out.rounds = std::max(1, std::atoi(argv[++i]));
        else if (out.folder.empty() && !arg.starts_with("--"))
            out.folder = arg;
        else
            return false;
    }
    return !out.folder.empty();
}

// Flushes what earlier steps left dirty on the folder's file system, so no side pays for another's writes.
inline void settle(const std::filesystem::path& folder) {
    std::string command = "sync -f ";
    command += quoted(folder);
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", command.c_str());
}

// One round of an interleaved comparison: each side in turn, in the given order or reversed, each starting on
// a settled file system. A side answers its own time (a child process may time only its part).
using Side = std::pair<Spread*, std::function<double()>>;
inline void timed_in_turn(bool reversed, const std::filesystem::path& work, const std::vector<Side>& sides) {
    for (std::size_t i = 0; i < sides.size(); ++i) {
        const auto& [spread, side] = sides[reversed ? sides.size() - 1 - i : i];
        settle(work);
        spread->add(side());
    }
}

// A side timed whole.
template <class F> std::function<double()> timed(F f) {
    return [f] { return once_ms(f); };
}

// The process's peak resident set so far, in KiB (VmHWM); a forked child starts with its parent's.
inline long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return 0;
}

// Lowers the peak resident set to what is resident now, so a later peak is the measured work's own.
inline void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace kestrova::bench
