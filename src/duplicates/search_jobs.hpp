#pragma once

// One duplicate search per window label. A run writes into its job only while the job still carries the
// run's id, so a run replaced by a newer start, forgotten or cleared can no longer touch the registry.

#include "core/json.hpp"
#include "duplicates/grouping.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::duplicates {

struct SearchStatus {
    bool isRunning = false;
    std::string phase; // "previews", "content", "compare", "done", "cancelled"; "" without a job
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::uint64_t failed = 0;
    std::uint64_t previewsCreated = 0;
    bool operator==(const SearchStatus&) const = default;
};
Json to_json(const SearchStatus& status);

struct SearchResult {
    std::string basePath;
    std::uint64_t checked = 0;
    std::uint64_t failed = 0;
    std::uint64_t previewsCreated = 0;
    std::vector<DuplicateGroup> groups;
};
KESTROVA_JSON_RECORD(SearchResult, basePath, checked, failed, previewsCreated, groups)

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A phase's counts, written after every file without the registry lock and read into the status while
// that phase is `live`; the run folds them into the status when the phase ends.
enum class Counting { Off, Previews, Content };
struct LiveProgress {
    std::atomic<std::uint64_t> current{0}, failed{0}, previewsCreated{0}; // the preview phase
    std::atomic<std::uint64_t> contentDone{0}, contentTotal{0};           // the content phase
    std::atomic<Counting> live{Counting::Off};
};

struct Job {
    SearchStatus status;
    std::optional<SearchResult> result;
    CancelFlag cancel;
    std::uint64_t generation = 0;
    std::shared_ptr<LiveProgress> progress = std::make_shared<LiveProgress>();
};

struct Jobs {
    std::mutex mutex;
    std::map<std::string, Job> by_label;
};
Jobs& jobs();

struct Started {
    std::uint64_t run_id = 0;
    CancelFlag cancel;
};
Started mark_starting(const std::string& label);
SearchStatus status(const std::string& label);
std::optional<SearchResult> result(const std::string& label);
void cancel(const std::string& label);
// These two never fail: the window is closing or access is being withdrawn.
void forget(const std::string& label) noexcept;
void cancel_all() noexcept;
// The job's live counts, switched on, when the label's job still has this run id; otherwise counts no one
// reads.
std::shared_ptr<LiveProgress> attach_progress(const std::string& label, std::uint64_t run_id, Counting phase);
// Copies the live counts into the status and switches them off (when the job still has this run id).
void settle_progress(const std::string& label, std::uint64_t run_id);
// Applies change to the job's status (and result) when the label's job still has this run id.
void update(const std::string& label, std::uint64_t run_id,
            const std::function<void(SearchStatus&, std::optional<SearchResult>&)>& change);

} // namespace kestrova::duplicates
