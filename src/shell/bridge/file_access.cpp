/*
 * Decides whether a canonical path may be served, first against a process-wide list of cache
 * folders under a mutex, then by the library's check. The list holds canonical folders, so admits
 * must be given a canonical path too.
 */
#include "shell/bridge/file_access.hpp"

#include "shell/hooks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace kestrova::shell::file_access {
namespace {

struct Roots {
    std::mutex mutex;
    std::vector<std::filesystem::path> folders;
};

Roots& roots() {
    static Roots r;
    return r;
}

} // namespace

Result<void> allow_cache_root(const std::filesystem::path& folder) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(folder, ec);
    if (ec) return fail(fmt::format("{}: {}", folder.string(), ec.message()));
    auto& r = roots();
    std::lock_guard lock(r.mutex);
    if (std::find(r.folders.begin(), r.folders.end(), canonical) == r.folders.end())
        r.folders.push_back(canonical);
    return {};
}

void reset_for_test() {
    auto& r = roots();
    std::lock_guard lock(r.mutex);
    r.folders.clear();
}

// Root "/a/b/" has a last empty component, so "/a/b/c" mismatches there and still counts as
// inside. Child "/a" stops at "b" and does not.
bool within(const std::filesystem::path& root, const std::filesystem::path& child) {
    auto [root_end, child_it] = std::mismatch(root.begin(), root.end(), child.begin(), child.end());
    if (root_end == root.end()) return true;
    // A trailing separator of the root yields one empty last component.
    return std::next(root_end) == root.end() && root_end->empty();
}

bool admits(const std::filesystem::path& canonical) {
    {
        // The inner scope releases the mutex before the library's check runs.
        auto& r = roots();
        std::lock_guard lock(r.mutex);
        for (const auto& folder : r.folders)
            if (within(folder, canonical)) return true;
    }
    return library_file_admitted(canonical);
}

} // namespace kestrova::shell::file_access
