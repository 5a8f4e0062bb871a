#pragma once

// The background EXIF index: the images a scan found without a current index are read in batches of 256
// and their capture data merged into the folder's record file, at most once per save interval.

#include "core/json.hpp"
#include "core/result.hpp"
#include "library/capture_data.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::exif_indexing {

struct PendingImage {
    std::string key;            // record key
    std::filesystem::path path; // the file
    std::uint64_t modified = 0; // modification time (ms) the scan saw; stored as exif_indexed_modified_at
};

struct Pending {
    std::string folder; // the folder text the page scanned
    std::vector<PendingImage> images;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct Job {
    std::string folder;
    std::vector<PendingImage> images;
    CancelFlag cancel;
    std::uint64_t run_id = 0;
};

struct ExifStatus {
    bool is_running = false;
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::optional<std::string> outcome; // "finished" or "cancelled"

    bool operator==(const ExifStatus&) const = default;
};

Json to_json(const ExifStatus& status);

void remember(const std::string& label, Pending pending);
std::optional<Job> begin(const std::string& label, const std::string& folder);
bool is_current(const std::string& label, std::uint64_t run_id);
void progress(const std::string& label, std::uint64_t run_id, std::uint64_t done);
void finish(const std::string& label, std::uint64_t run_id, std::uint64_t done, const std::string& outcome);
ExifStatus status(const std::string& label);
void cancel(const std::string& label);
void forget(const std::string& label);
void cancel_all();

struct ExifResult {
    std::string key;
    std::uint64_t modified = 0;
    CaptureData reading;
};

using BatchReader = std::function<ExifBatchResult(const std::vector<ExifBatchItem>&,
                                                  const std::shared_ptr<std::atomic<bool>>&)>;

// What a run needs of the access and visibility rules and the EXIF reader; the shell binds the real ones.
struct IndexServices {
    std::function<Result<std::filesystem::path>(const std::string& folder)> authorize_root;
    std::function<std::uint64_t()> revision;
    std::function<bool(const std::filesystem::path& file)> visible; // ancestors not allowed
    BatchReader read_batch;
};

inline constexpr std::size_t kBatchSize = 256;

// Merges the results into the folder's record file under the gate; the list is emptied.
Result<void> persist_exif_results(const IndexServices& services, const std::string& folder,
                                  std::vector<ExifResult>& results);

// The job body (on the blocking pool).
void exif_indexing_work(const IndexServices& services, const std::string& label, Job job);

// Drops every entry (tests).
void reset_for_test();

} // namespace kestrova::exif_indexing
