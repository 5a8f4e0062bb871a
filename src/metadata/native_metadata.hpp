#pragma once

// The imaging layer on exiv2: it reads an image's content metadata, and puts metadata into an existing image
// file without decoding its pixels. JPEG goes through exiv2's segment writer, PNG and WebP get their XMP
// packet from the own chunk writers (container_writers.hpp). The result goes to a temporary sibling that is
// synced and then renamed over the file, so a reader sees the old file or the new one, and only after the
// new bytes carry the original's compressed picture data unchanged. Runs under the process-wide imaging lock.
//
// The update is a JSON object: "orientation" (EXIF 1 to 8, JPEG) or the content keys "keywords",
// "description", "altText", "ocrText", "persons", "rating", never both.

#include "core/fd.hpp"
#include "core/file_access.hpp"
#include "core/result.hpp"
#include "metadata/metadata_read.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kestrova::native_metadata {

// The temporary sibling of a write: "." + file name + ".kestrova-" + an upper-case UUID, no extension.
std::filesystem::path temporary_sibling(const std::filesystem::path& file);

// The largest file the writer loads: it holds the file and its rewritten copy in memory.
inline constexpr std::uint64_t kMaxImageBytes = 512ull << 20;
// The largest XMP packet one JPEG APP1 segment holds (Extended XMP is not written).
inline constexpr std::size_t kMaxJpegXmpBytes = 65'504;

// The content metadata of the file's bytes; `file` names it for messages and its desktop tags.
Result<metadata::NativeImageMetadata>
read_image_metadata(std::string_view bytes, const std::filesystem::path& file,
                    metadata::ReadDepth depth = metadata::ReadDepth::Full);

// The content fields of a JPEG as its one XMP packet gives them, without parsing EXIF or IPTC: for the
// read-back of a write, which puts every content field there. It can only miss what the full read finds
// elsewhere, never find more: where it fails (no single XMP segment, no keywords property) or disagrees,
// the full read decides.
Result<metadata::NativeImageMetadata> read_jpeg_xmp_content(std::string_view bytes);

// The bytes the update would write: the rewritten file, or the writer's refusal. Changes nothing.
Result<std::string> updated_bytes(std::string_view original, std::string_view update_text);

// Writes the update (JSON text) into the file: nothing or the error text.
Result<void> update_image_metadata(const std::filesystem::path& file, std::string_view update_text,
                                   const std::filesystem::path& root = {});

// An update made from the file's current content metadata, read from the same bytes the writer then
// rewrites: a merge with what is there (keywords added to those present) costs no second read or parse.
using UpdateFromCurrent = std::function<Result<std::string>(const metadata::NativeImageMetadata&)>;
Result<void> update_image_metadata_from(const std::filesystem::path& file,
                                        const UpdateFromCurrent& make_update,
                                        const std::filesystem::path& root = {});

// A new file `name` in the place's folder (never replacing one, created with `mode`) holding `original` (the
// bytes of `file`) with the update made from its metadata. Its write-back is started but it is not synced:
// the caller syncs a batch of them together before naming any. A failure leaves no file.
Result<Fd> write_updated_copy(std::string_view original, const std::filesystem::path& file,
                              const UpdateFromCurrent& make_update, const file_access::Place& place,
                              const std::string& name, mode_t mode);

// The update made from the original's metadata into an unnamed file of the place's folder (O_TMPFILE) with
// the mode and user attributes of the file `attributes_from`, its write-back started but not synced. It has
// no name until the caller links it in (file_copies.hpp), so a kill before leaves nothing behind. An empty
// descriptor where the file system has no unnamed files.
Result<Fd> write_unnamed_update(std::string_view original, const std::filesystem::path& file,
                                const UpdateFromCurrent& make_update, const file_access::Place& place,
                                int attributes_from);

// While one is alive on this thread, the folder sync after each replace is left to it: a batch of writes
// syncs each folder once, when the batch ends, instead of once per file. Until then a power loss leaves
// each original the old file or the new one, both complete.
class FolderSyncBatch {
public:
    FolderSyncBatch();
    ~FolderSyncBatch(); // syncs every folder a write of the batch renamed into
    FolderSyncBatch(const FolderSyncBatch&) = delete;
    FolderSyncBatch& operator=(const FolderSyncBatch&) = delete;

    // Takes the folder (a descriptor of it) into the batch; false when it could not, so the caller syncs.
    bool add(int folder_fd);

    // Syncs the folder now, or leaves it to this thread's batch when one is alive.
    static void sync_folder(int folder_fd);

private:
    std::map<std::pair<dev_t, ino_t>, Fd> folders_;
    FolderSyncBatch* outer_;
};

} // namespace kestrova::native_metadata
