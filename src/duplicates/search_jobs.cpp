#include "duplicates/search_jobs.hpp"

namespace kestrova::duplicates {
namespace {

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
    if (p.live.load(std::memory_order_acquire)) {
        out.current = p.current.load(std::memory_order_relaxed);
        out.failed = p.failed.load(std::memory_order_relaxed);
        out.previewsCreated = p.previewsCreated.load(std::memory_order_relaxed);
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

std::shared_ptr<LiveProgress> attach_progress(const std::string& label, std::uint64_t run_id) {
    std::lock_guard lock(jobs().mutex);
    auto it = jobs().by_label.find(label);
    if (it == jobs().by_label.end() || it->second.generation != run_id)
        return std::make_shared<LiveProgress>();
    it->second.progress->live.store(true, std::memory_order_release);
    return it->second.progress;
}

void settle_progress(const std::string& label, std::uint64_t run_id) {
    std::lock_guard lock(jobs().mutex);
    auto it = jobs().by_label.find(label);
    if (it == jobs().by_label.end() || it->second.generation != run_id) return;
    LiveProgress& p = *it->second.progress;
    if (!p.live.exchange(false)) return;
    it->second.status.current = p.current.load();
    it->second.status.failed = p.failed.load();
    it->second.status.previewsCreated = p.previewsCreated.load();
}

void update(const std::string& label, std::uint64_t run_id,
            const std::function<void(SearchStatus&, std::optional<SearchResult>&)>& change) {
    std::lock_guard lock(jobs().mutex);
    auto it = jobs().by_label.find(label);
    if (it == jobs().by_label.end() || it->second.generation != run_id) return;
    change(it->second.status, it->second.result);
}

} // namespace kestrova::duplicates
