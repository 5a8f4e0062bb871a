/*
 * Keeps the process's single record of a batch run behind a lock, with the stop flag beside it as
 * an atomic. A run claims the record, updates it before each image, appends each result and
 * finally frees it; freeing leaves the results and run id in place, so the page can still fetch
 * the last ones until the next claim replaces the record. The page polls with the number of
 * entries it already has. Stop requests change flag and record under the same lock as the claim.
 */
#include "ai/analysis_status.hpp"

#include "library/path_checks.hpp"
#include "texts/trip_summary.hpp"

namespace kestrova {

Guarded<AnalysisStatus>& get_analysis_status() {
    static Guarded<AnalysisStatus> status(kAnalysisStatusDamaged);
    return status;
}

Result<bool> analysis_running() {
    return get_analysis_status().with([](AnalysisStatus& s) { return s.is_running; });
}

// Kept outside the record so that the run can poll it, and hold its address, without taking the
// lock.
std::atomic<bool>& analysis_cancel_requested() {
    static std::atomic<bool> flag{false};
    return flag;
}

// Window, folder and the full result list are left out. Where a key occurs twice in
// `partial_results`, the later result wins.
Json to_json(const AnalysisStatus& s) {
    Json partial = Json::object();
    for (const auto& [key, result] : s.partial_results)
        partial[key] = to_json(result);
    return Json{
        {"is_running", s.is_running}, {"cancel_requested", s.cancel_requested}, {"current", s.current},
        {"total", s.total},           {"current_image", s.current_image},       {"completed", s.completed},
        {"run_id", s.run_id},         {"partial_results", std::move(partial)}};
}

// Test and claim happen under one lock, so two windows cannot both find the status free.
Result<void> begin_analysis_status(std::uint64_t total, const std::string& window_label,
                                   const std::filesystem::path& library_root, const std::string& run_id) {
    auto begun = get_analysis_status().with([&](AnalysisStatus& s) -> Result<void> {
        if (trip_summary::is_busy()) return fail("Bitte zuerst die lokale Ausflugszusammenfassung beenden.");
        if (s.is_running) return fail("Eine Bildanalyse läuft bereits in einem anderen Fenster.");
        // Drops a leftover stop before the claim. Stop requests take this same lock and need
        // `is_running`, so one arriving after the claim is not erased here.
        analysis_cancel_requested().store(false);
        s = AnalysisStatus{.is_running = true,
                           .total = total,
                           .run_id = run_id,
                           .window_label = window_label,
                           .library_root = library_root};
        return {};
    });
    // Two layers: the outer error is a damaged lock, the inner one a refusal from the tests above.
    if (!begun) return fail(begun.error());
    return *begun;
}

void update_analysis_status(std::uint64_t current, std::uint64_t total, const std::string& current_image) {
    (void)get_analysis_status().with([&](AnalysisStatus& s) {
        // A stop may fall between the run's own test and this call; the record then shows the stop
        // and no image name.
        const bool stopping = analysis_cancel_requested().load();
        s.is_running = true;
        s.cancel_requested = stopping;
        s.current = current;
        s.total = total;
        s.current_image = stopping ? std::string() : current_image;
    });
}

// Counters, run id and results stay, so get_analysis_progress still answers for the finished run.
void reset_analysis_status() {
    auto& status = get_analysis_status();
    auto reset = status.with([](AnalysisStatus& s) {
        s.is_running = false;
        s.cancel_requested = false;
        s.current_image.clear();
    });
    analysis_cancel_requested().store(false);
    // A damaged record cannot be trusted, but it must not keep the claim: start it afresh.
    if (!reset) status.reset_for_test();
}

// `completed` comes from the caller because a repeated key adds an entry but no further image: A,
// B, A leaves three entries and `completed` at 2.
void record_analysis_result(const std::string& key, const AnalysisResult& result, std::uint64_t completed) {
    (void)get_analysis_status().with([&](AnalysisStatus& s) {
        s.results_in_order.emplace_back(key, result);
        s.completed = completed;
    });
}

namespace {
// The caller must hold the status lock. `is_running` stays true, since the claim lasts until the
// run itself resets it.
void stop_claim(AnalysisStatus& s) {
    analysis_cancel_requested().store(true);
    s.cancel_requested = true;
    s.current_image.clear();
}
} // namespace

void request_analysis_stop() {
    (void)get_analysis_status().with([](AnalysisStatus& s) {
        if (s.is_running) stop_claim(s);
    });
}

void request_analysis_stop(const std::string& window_label) {
    (void)get_analysis_status().with([&](AnalysisStatus& s) {
        if (s.is_running && s.window_label == window_label) stop_claim(s);
    });
}

// Window, folder and run id must all match, so a page still asking for an earlier run gets none.
Result<std::optional<AnalysisStatus>> get_analysis_progress(const std::filesystem::path& root,
                                                            const std::string& window_label,
                                                            const std::string& run_id, std::uint64_t after) {
    auto copy = get_analysis_status().with([&](AnalysisStatus& s) -> std::optional<AnalysisStatus> {
        if (s.window_label != window_label || s.library_root != root || s.run_id != run_id)
            return std::nullopt;
        // The full list is not copied, only the entries from `after` on: with five recorded and
        // `after` 2, those at index 2, 3 and 4; with `after` 5, none.
        AnalysisStatus c{.is_running = s.is_running,
                         .cancel_requested = s.cancel_requested,
                         .current = s.current,
                         .total = s.total,
                         .current_image = s.current_image,
                         .completed = s.completed,
                         .run_id = s.run_id};
        for (std::size_t i = after; i < s.results_in_order.size(); ++i)
            c.partial_results.push_back(s.results_in_order[i]);
        return c;
    });
    if (!copy) return fail(copy.error());
    if (!*copy) return std::optional<AnalysisStatus>{};
    // Outside the lock: the path checks touch the file system.
    auto& results = (*copy)->partial_results;
    // Drops results whose key does not resolve to a gallery file under `root` at the time of the
    // query.
    std::erase_if(results, [&](const auto& entry) {
        return !path_checks::resolve_gallery_file_under_root(root, entry.first).has_value();
    });
    return std::move(*copy);
}

// True only if the caller's own run was going and is now marked; the run ends later, at its next
// test. The run id keeps a late request for an earlier run from stopping a newer one.
bool cancel_analysis_run(const std::string& window_label, const std::string& run_id) {
    auto cancelled = get_analysis_status().with([&](AnalysisStatus& s) {
        if (!s.is_running || s.window_label != window_label || s.run_id != run_id) return false;
        analysis_cancel_requested().store(true);
        s.cancel_requested = true;
        s.current_image.clear();
        return true;
    });
    // A damaged lock also counts as not cancelled.
    return cancelled && *cancelled;
}

} // namespace kestrova
