#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kestrova::platform {

// Resource limits of a helper process that parses hostile files.
struct HelperLimits {
    uint64_t address_space_bytes = uint64_t{2} << 30;
    uint64_t cpu_seconds = 30;
    std::chrono::milliseconds deadline{15000};
    uint64_t file_size_bytes = 0; // largest file the helper may write (an answer memfd); 0: no limit
};

struct HelperOutcome {
    enum class Kind { Exited, Signalled, TimedOut };
    Kind kind = Kind::Exited;
    int exit_code = 0;
    int signal = 0;
    std::string output;          // the helper's standard output, at most kMaxHelperOutput bytes
    uint64_t peak_rss_bytes = 0; // the helper's largest resident set, as wait4 reports it
};

inline constexpr size_t kMaxHelperOutput = 4096;

// The descriptor number under which a helper finds the first descriptor handed to it (the file it works on).
inline constexpr int kHelperInputDescriptor = 3;

// Starts executable with args (argv[0] is the executable), under the limits, in its own process group;
// standard input and error go to /dev/null. Past the deadline the whole group is killed.
// `inherited` descriptors become the helper's descriptors 3, 4, ... in order (an answer written to a memfd,
// an opened input); every other descriptor is closed.
Result<HelperOutcome> run_helper(const std::filesystem::path& executable,
                                 const std::vector<std::string>& args, const HelperLimits& limits,
                                 const std::vector<int>& inherited = {});

} // namespace kestrova::platform
