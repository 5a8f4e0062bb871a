#pragma once

// Putting a backup run's copies back over the originals. Each file's current state is first copied into a
// rescue run of its own, so the restore can itself be undone by restoring the rescue run.

#include "core/result.hpp"
#include "metadata/original_writes.hpp"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace kestrova::metadata {

// Test seam for crash tests: called after each step of a file's restore ("rescue", "manifest", "replaced").
void set_restore_step_hook_for_test(WriteStepHook hook);
// Test seam: how many restored copies are made at once (0: the default).
void set_restore_workers_for_test(std::size_t workers);

// `root` is the authorised library root. Fails only before any file is touched: "Ungültige
// Sicherungskennung.", "Sicherungsprotokoll konnte nicht gelesen werden: {e}", "Sicherungsprotokoll ist
// ungültig: {e}"; every later failure is an error entry of its item.
Result<SafeMetadataWriteResult> restore_metadata_backup_run(const std::filesystem::path& root,
                                                            std::string_view backup_run);

} // namespace kestrova::metadata
