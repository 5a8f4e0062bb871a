/*
 * Keeps one duplicate search per label in a map behind a single mutex. A start gets a fresh run id
 * and cancel flag, and everything the run later writes is checked against that id. Counts travel
 * apart from the status: a run attaches to the job's live counters, adds to them without the
 * mutex, and settles them into the status when the phase ends. Polls lay the live counters over
 * the stored status in the meantime.
 */
#include "duplicates/search_jobs.hpp"

namespace kestrova::duplicates {
namespace {

// Ids start at 1, so the 0 of a default Job matches no started run. They are compared only for
// equality.
std::atomic<std::uint64_t> GENERATION{0};

void raise(const CancelFlag& flag) {
    if (flag) flag->store(true, std::memory_order_seq_cst);
}

} // namespace

Json to_json(const SearchStatus& s) {
    return Json{{"isRunning", s.isRunning}, {"phase", s.phase},   {"current", s.current},
                {"total", s.total},         {"failed", s.failed}, {"previewsCreated", s.previewsCreated},
                {"error", nullptr}};
}

Jobs& jobs() {
    static Jobs registry;
    return registry;
}

// The old job's flag is raised before its entry is overwritten, under the same lock. The old run
// holds its own references to flag and counters, so it can wind down while the new job begins with
// zeroed counters.
Started mark_starting(const std::string& label) {
    Started started{GENERATION.fetch_add(1) + 1, std::make_shared<std::atomic<bool>>(false)};
    Job job;
    job.status.isRunning = true;
    job.status.phase = "previews";
    job.cancel = started.cancel;
    job.generation = started.run_id;
    std::lock_guard lock(jobs().mutex);
    auto it = jobs().by_label.find(label);
    if (it != jobs().by_label.end()) raise(it->second.cancel);
    jobs().by_label.insert_or_assign(label, std::move(job));
    return started;
}

SearchStatus status(const std::string& label) {
    std::lock_guard lock(jobs().mutex);
    auto it = jobs().by_label.find(label);
    if (it == jobs().by_label.end()) return SearchStatus{};
    SearchStatus out = it->second.status;
    const LiveProgress& p = *it->second.progress;
    switch (p.live.load(std::memory_order_acquire)) {
    case Counting::Previews:
        out.current = p.current.load(std::memory_order_relaxed);
        out.failed = p.failed.load(std::memory_order_relaxed);
        out.previewsCreated = p.previewsCreated.load(std::memory_order_relaxed);
        break;
    case Counting::Content:
        // The total grows before the count does, so the count never shows above it.
        out.current = p.contentDone.load(std::memory_order_acquire);
        // The acquire load of the count pairs with the release store in the run, so this total is
        // at least as new as that count.
        out.total = p.contentTotal.load(std::memory_order_relaxed);
        break;
    case Counting::Off:
        break;
    }
    return out;
}

std::optional<SearchResult> result(const std::string& label) {
    std::lock_guard lock(jobs().mutex);
    auto it = jobs().by_label.find(label);
    return it == jobs().by_label.end() ? std::nullopt : it->second.result;
}

void cancel(const std::string& label) {
    std::lock_guard lock(jobs().mutex);
    auto it = jobs().by_label.find(label);
    if (it != jobs().by_label.end()) raise(it->second.cancel);
}

// Raise first, then erase: once the entry is gone, the registry no longer leads to the flag.
void forget(const std::string& label) noexcept {
    std::lock_guard lock(jobs().mutex);
    auto it = jobs().by_label.find(label);
    if (it == jobs().by_label.end()) return;
    raise(it->second.cancel);
    jobs().by_label.erase(it);
}

void cancel_all() noexcept {
    std::lock_guard lock(jobs().mutex);
    for (auto& [label, job] : jobs().by_label)
        raise(job.cancel);
    jobs().by_label.clear();
}

// On a mismatch the caller gets detached counters instead of null, so it can count on without a
// check.
std::shared_ptr<LiveProgress> attach_progress(const std::string& label, std::uint64_t run_id,
                                              Counting phase) {
    std::lock_guard lock(jobs().mutex);
    auto it = jobs().by_label.find(label);
    if (it == jobs().by_label.end() || it->second.generation != run_id)
        return std::make_shared<LiveProgress>();
    it->second.progress->live.store(phase, std::memory_order_release);
    return it->second.progress;
}

// Call it after the phase's writers have stopped, since later counts would miss the status. The
// exchange makes a second call find Off and change nothing.
void settle_progress(const std::string& label, std::uint64_t run_id) {
    std::lock_guard lock(jobs().mutex);
    auto it = jobs().by_label.find(label);
    if (it == jobs().by_label.end() || it->second.generation != run_id) return;
    LiveProgress& p = *it->second.progress;
    SearchStatus& s = it->second.status;
    switch (p.live.exchange(Counting::Off)) {
    case Counting::Previews:
        s.current = p.current.load();
        s.failed = p.failed.load();
        s.previewsCreated = p.previewsCreated.load();
        break;
    case Counting::Content:
        s.current = p.contentDone.load();
        s.total = p.contentTotal.load();
        break;
    case Counting::Off:
        break;
    }
}

// The callback runs with the registry mutex held, so it must be short and must not call back into
// these functions, which would lock the same mutex again.
void update(const std::string& label, std::uint64_t run_id,
            const std::function<void(SearchStatus&, std::optional<SearchResult>&)>& change) {
    std::lock_guard lock(jobs().mutex);
    auto it = jobs().by_label.find(label);
    if (it == jobs().by_label.end() || it->second.generation != run_id) return;
    change(it->second.status, it->second.result);
}

} // namespace kestrova::duplicates
