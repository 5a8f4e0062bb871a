#pragma once

// Writing content metadata into library image files, each write proven by reading the file back. Every write
// goes through write_native_metadata, which hands a whole update object to the imaging layer
// (native_metadata.hpp): the file is replaced whole or not at all. apply_metadata_entry is the one road by
// which keywords, descriptions, alt texts, recognised texts, persons and ratings reach a file.

#include "core/fd.hpp"
#include "core/file_access.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "library/record_file.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::metadata {

// Carriage returns removed, then Unicode white space trimmed at both ends.
std::string normalized_text(std::string_view text);
// Per value: carriage returns removed, line feeds to blanks, trimmed; empty ones dropped; of values equal
// after lower-casing only the first survives, in its own case. Order kept.
std::vector<std::string> normalized_values(const std::vector<std::string>& values);

// The path checked by require_image_file (image_access.hpp), then the update object goes to the imaging
// layer, whose message is passed on unchanged.
Result<void> write_native_metadata(const std::filesystem::path& image, const Json& update,
                                   const std::filesystem::path& root = {});

Result<std::vector<std::string>> read_keywords_from_image(const std::filesystem::path& image,
                                                          const std::filesystem::path& root = {});
Result<std::vector<std::string>> read_persons_from_image(const std::filesystem::path& image,
                                                         const std::filesystem::path& root = {});

struct SelectedMetadata {
    std::optional<std::vector<std::string>> keywords;
    std::optional<std::string> description;
    std::optional<std::string> text;
    std::optional<AccessibilityAltText> altText;
    bool rating_selected = false;
    std::uint8_t rating = 0;
};

// Normalises, writes and verifies what is given; the first mismatch of the read-back is the message (the
// file then stays written, for the caller to restore).
Result<void> write_selected_metadata_to_image(const std::filesystem::path& image,
                                              const SelectedMetadata& fields,
                                              const std::filesystem::path& root = {});
// Writes the persons and adds them to the keywords; verifies the persons.
Result<void> write_persons_to_image(const std::filesystem::path& image,
                                    const std::vector<std::string>& persons,
                                    const std::filesystem::path& root = {});

// Applies a whole entry: tags are added to the file's keywords, then the selected fields, then persons.
Result<void> apply_metadata_entry(const std::filesystem::path& image, const MetadataEntry& entry,
                                  const std::filesystem::path& root = {});

// apply_metadata_entry in two steps, so a batch can write its files, sync them together and only then
// replace. Only for an entry written at once: one with persons beside other fields takes two writes.
bool written_at_once(const MetadataEntry& entry);
struct PreparedEntryWrite {
    Fd file; // unnamed, unsynced; empty where the file system has no unnamed files
    // Reads the file back under its name, once the caller has linked it in, and checks what was asked.
    std::function<Result<void>()> confirm;
};
// `original` holds the bytes of `image`, opened at `place` as `opened`.
Result<PreparedEntryWrite> prepare_entry_write(std::string_view original, const std::filesystem::path& image,
                                               const MetadataEntry& entry, const file_access::Place& place,
                                               int opened, const std::filesystem::path& root);

// The entry applied to a copy: `original` (the bytes of `file`) with the entry written into the new file
// `name` of the place's folder (created with `mode`), read back and confirmed. Its write-back is started but
// it is not synced: the caller syncs a batch of copies together before naming any. A failure leaves no file.
Result<Fd> write_entry_copy(std::string_view original, const std::filesystem::path& file,
                            const MetadataEntry& entry, const file_access::Place& place,
                            const std::string& name, mode_t mode, const std::filesystem::path& root);

} // namespace kestrova::metadata
