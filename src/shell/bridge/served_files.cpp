/*
 * Opens requested files beneath the first admitted cache folder that contains them, and hands
 * other requests to the context's library opener. The admitted folders are one process-wide list
 * behind a mutex, so a folder has to be admitted before requests for its files arrive.
 */
#include "shell/bridge/served_files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace kestrova::shell::served_files {
namespace {

namespace primitive = kestrova::file_access;

struct Roots {
    std::mutex mutex;
    std::vector<std::shared_ptr<const primitive::Root>> folders;
};

Roots& roots() {
    static Roots r;
    return r;
}

// Copies the pointers under the lock, so files are opened without holding it and a root stays
// alive if the list is cleared meanwhile.
std::vector<std::shared_ptr<const primitive::Root>> cache_roots() {
    auto& r = roots();
    std::lock_guard lock(r.mutex);
    return r.folders;
}

} // namespace

Result<void> allow_cache_root(const std::filesystem::path& folder) {
    auto held = primitive::Root::open(folder);
    if (!held) return fail(fmt::format("{}: {}", folder.string(), held.error().text));
    auto& r = roots();
    std::lock_guard lock(r.mutex);
    // Admitting a folder twice keeps the first root; the one just opened is dropped.
    for (const auto& known : r.folders)
        if (known->path() == (*held)->path()) return {};
    r.folders.push_back(std::move(*held));
    return {};
}

void reset_for_test() {
    auto& r = roots();
    std::lock_guard lock(r.mutex);
    r.folders.clear();
}

primitive::Opened<primitive::OpenedFile> open(const AppContext& context,
                                              const std::filesystem::path& requested) {
    for (const auto& root : cache_roots()) {
        auto rest = primitive::remainder(root->path(), requested);
        if (!rest) {
            // A request spelt through a link above the cache folder: the name only finds the remainder,
            // the open stays beneath the held folder.
            std::error_code ec;
            const auto canonical = std::filesystem::weakly_canonical(requested, ec);
            if (!ec) rest = primitive::remainder(root->path(), canonical);
        }
        // The first matching folder decides: a failed open there is returned, not retried through
        // the library.
        if (rest) return primitive::open_beneath(*root, *rest);
    }
    return context.open_library_file(requested);
}

} // namespace kestrova::shell::served_files
