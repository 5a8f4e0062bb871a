/*
 * Keeps one cancellable scan per label in a guarded registry. prepare hands out a fresh id and
 * cancels the label's previous entry, claim turns that id into a Job once, and the running scan
 * asks that Job through check whether to stop. The flag is shared between entry and Job, so a Job
 * still sees the cancel after its entry is gone.
 */
#include "library/scan_jobs.hpp"

#include "core/guarded.hpp"

#include <map>

namespace kestrova {

namespace directory_scan {
namespace {

struct Entry {
    CancelFlag cancel;
    std::uint64_t id = 0;
    bool claimed = false;
};

Guarded<std::map<std::string, Entry>>& jobs() {
    static Guarded<std::map<std::string, Entry>> registry("Scan-Status ist beschädigt");
    return registry;
}

std::atomic<std::uint64_t> next_id{1};

} // namespace

// Works by id: a Job that a newer prepare has replaced finds another id under its label and leaves
// the newer entry alone.
Job::~Job() {
    cancel(label_, id_);
}

Result<void> Job::check() const {
    if (cancel_->load(std::memory_order_acquire)) return fail(std::string(kCancelled));
    return {};
}

Result<std::uint64_t> prepare(const std::string& label) {
    return jobs().with([&](auto& map) {
        const std::uint64_t id = next_id.fetch_add(1);
        Entry fresh{std::make_shared<std::atomic<bool>>(false), id, false};
        if (auto it = map.find(label); it != map.end())
            it->second.cancel->store(true, std::memory_order_release);
        map.insert_or_assign(label, std::move(fresh));
        return id;
    });
}

Result<std::unique_ptr<Job>> claim(const std::string& label, std::uint64_t id) {
    auto flag = jobs().with([&](auto& map) -> CancelFlag {
        auto it = map.find(label);
        if (it == map.end() || it->second.id != id || it->second.claimed) return nullptr;
        it->second.claimed = true;
        return it->second.cancel;
    });
    // Two failures stay apart: the registry could not be used, or the id was replaced, removed or
    // already claimed, which is reported as cancelled.
    if (!flag) return fail(flag.error());
    if (!*flag) return fail(std::string(kCancelled));
    return std::make_unique<Job>(label, std::move(*flag), id);
}

bool cancel(const std::string& label, std::uint64_t id) {
    auto done = jobs().with([&](auto& map) {
        auto it = map.find(label);
        if (it == map.end() || it->second.id != id) return false;
        it->second.cancel->store(true, std::memory_order_release);
        map.erase(it);
        return true;
    });
    return done.value_or(false);
}

void forget(const std::string& label) {
    (void)jobs().with([&](auto& map) {
        if (auto it = map.find(label); it != map.end()) {
            it->second.cancel->store(true, std::memory_order_release);
            map.erase(it);
        }
    });
}

} // namespace directory_scan

} // namespace kestrova
