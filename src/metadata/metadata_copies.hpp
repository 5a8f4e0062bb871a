#pragma once

// Content metadata written into new copies beside the originals, the non-destructive road: the original is
// never changed, a copy appears under its final name only complete and verified, and the copies' records
// take over the same metadata.

#include "core/result.hpp"
#include "metadata/original_writes.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>

namespace kestrova::metadata {

// "{stem}_kestrova.{ext}", else "{stem}_kestrova_{n}.{ext}" for n from 2 to 10000: the first name with no
// entry at all (a name whose entry cannot be queried counts as taken).
Result<std::filesystem::path> free_metadata_export_path(const std::filesystem::path& original);
// The same with the caller's question whether a candidate is taken (asked in a held folder's descriptor).
Result<std::filesystem::path>
free_metadata_export_path(const std::filesystem::path& original,
                          const std::function<bool(const std::filesystem::path&)>& taken);

// Test seam: called after the copy's metadata was written and verified, before the original is checked
// again.
void set_export_step_hook_for_test(WriteStepHook hook);
// Test seam: how many copies are made at once (0: the default).
void set_export_workers_for_test(std::size_t workers);

// `root` is the authorised library root; failures are error entries, the record-file one under
// ".doverizoriv-cache.json".
SafeMetadataWriteResult export_metadata_copies(const std::filesystem::path& root,
                                               const MetadataRequest& request);

} // namespace kestrova::metadata
