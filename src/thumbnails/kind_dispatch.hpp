#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "core/result.hpp"
#include "thumbnails/model_thumbs.hpp"
#include "thumbnails/source_file.hpp"
#include "thumbnails/thumbnail_generation.hpp"
#include "thumbnails/thumbnail_store.hpp"

namespace kestrova::thumbnails {

// Substitute 3D pictures are tried again once their marker is this old.
inline constexpr std::chrono::seconds kModelRetryAfter{300};

// True for files the photo path decodes itself (a picture format that is not a RAW file).
bool is_photo_rendering(const std::filesystem::path& source);

// Makes the missing thumbnail of every other gallery kind, in the kind order: RAW, video, 3D, creative,
// archive, font, code, document; anything else is "Unsupported gallery file type".
Result<void> generate_by_kind(const SourceFile& source, const std::filesystem::path& thumb,
                              uint32_t requested, const CardServices& services);

// RAW files: the content picture, else the drawn RAW placeholder (final, never retried).
Result<void> generate_raw_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                    uint32_t requested, const CardServices& services);

// For a present thumbnail: when it is a 3D substitute whose marker has come of age, try the model again.
// Never fails; a failed retry keeps the old picture and renews the marker.
void retry_model_substitute(const SourceFile& source, const std::filesystem::path& thumb, uint32_t requested,
                            std::filesystem::file_time_type now, const CardServices& services);

std::filesystem::path model_marker_path(const std::filesystem::path& thumb);

// generate_by_kind and the 3D retry at the present time, as the kind renderers of a CardServices.
KindRenderers kind_renderers();

// The duplicate search's 512-pixel preview: (path, created). A present regular file is answered at once,
// without a worker permit; otherwise a permit is held while the thumbnail is made.
Result<std::pair<std::filesystem::path, bool>> ensure_search_preview(const std::filesystem::path& thumbs_dir,
                                                                     const SourceFile& source,
                                                                     const VisibilityCheck& visible,
                                                                     const CardServices& services);

} // namespace kestrova::thumbnails
