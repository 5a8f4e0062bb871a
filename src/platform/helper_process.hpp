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
};

struct HelperOutcome {
    enum class Kind { Exited, Signalled, TimedOut };
    Kind kind = Kind::Exited;
    int exit_code = 0;
    int signal = 0;
    std::string output; // the helper's standard output, at most kMaxHelperOutput bytes
};

inline constexpr size_t kMaxHelperOutput = 4096;

// The descriptor number under which a helper finds the file handed to it.
inline constexpr int kHelperInputDescriptor = 3;

// Starts executable with args (argv[0] is the executable), under the limits, in its own process group;
// standard input and error go to /dev/null. `input_fd`, when given, is the helper's descriptor
// kHelperInputDescriptor (the file it works on, so it never opens a name again); nothing else is inherited.
// Past the deadline the whole group is killed.
Result<HelperOutcome> run_helper(const std::filesystem::path& executable,
                                 const std::vector<std::string>& args, const HelperLimits& limits,
                                 int input_fd = -1);

} // namespace kestrova::platform
