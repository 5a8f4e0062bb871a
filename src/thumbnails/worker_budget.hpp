#pragma once

// How much background thumbnail work runs at once: a process-wide count of permits (one per file being
// rendered, shared by every window's pre-generation and the duplicate search) and the background gate that
// holds pre-generation back while the preview cache cleans up or is full. Page requests take no permit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrova::thumbnails {

// Half the available parallelism, at least 2 and at most 4; 0 (unknown) gives 2.
unsigned worker_limit_for(unsigned parallelism);
// The limit of this machine, recomputed at every call.
unsigned worker_limit();
// Tests pin the parallelism the limit is computed from; nullopt restores the machine's.
void set_parallelism_for_test(std::optional<unsigned> parallelism);

struct WorkerBudget;

// Proof of one permit; gives it back when dropped.
class ThumbWorkerPermit {
public:
    explicit ThumbWorkerPermit(std::shared_ptr<WorkerBudget> budget) : budget_(std::move(budget)) {}
    ~ThumbWorkerPermit();
    ThumbWorkerPermit(ThumbWorkerPermit&&) noexcept = default;
    ThumbWorkerPermit& operator=(ThumbWorkerPermit&& other) noexcept;
    ThumbWorkerPermit(const ThumbWorkerPermit&) = delete;
    ThumbWorkerPermit& operator=(const ThumbWorkerPermit&) = delete;

private:
    void release();
    std::shared_ptr<WorkerBudget> budget_;
};

std::shared_ptr<WorkerBudget> worker_budget(); // THUMB_WORKER_BUDGET

// Blocks until a permit is free (no time-out) and takes it.
ThumbWorkerPermit acquire_worker_permit();
std::size_t permits_in_use();

// The page's own thumbnail requests mark the gallery as in use: while one runs, and for a short settle after
// the last one ended, background workers wait before their next file, so the web process drawing the frames
// and the tiles the user looks at get the processor. Each wait is capped, so a long scroll still lets the
// background work go on.
class ForegroundUse {
public:
    ForegroundUse();
    ~ForegroundUse();
    ForegroundUse(const ForegroundUse&) = delete;
    ForegroundUse& operator=(const ForegroundUse&) = delete;
};

struct ForegroundHold {
    std::chrono::milliseconds settle{250};
    std::chrono::milliseconds cap{1500};
};
// Tests shorten or lengthen the hold; nullopt restores the default.
void set_foreground_hold_for_test(std::optional<ForegroundHold> hold);

// Waits while the gallery is in use (at most the cap); true when the job may take its next file, false when
// it was superseded or cancelled meanwhile.
bool wait_out_foreground_use(const std::string& label, std::uint64_t generation);

// true: the job may go on now; false: it must stop (superseded, cancelled, or paused because the cache is
// full, which marks the record paused). Waits in 200 ms steps while cache maintenance runs.
bool wait_for_background_budget(const std::string& label, std::uint64_t generation);

} // namespace kestrova::thumbnails
