#pragma once

// Making sure the thumbnail of one gallery file at one size exists, and answering its path. Shared by the
// page's requests, the pre-generation workers and the duplicate search.

#include "core/result.hpp"
#include "library/folder_visibility.hpp"
#include "thumbnails/card_services.hpp"
#include "thumbnails/source_file.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace kestrova::thumbnails {

inline constexpr std::uint32_t kDefaultThumbnailSize = 512;
inline constexpr std::uint32_t kMaxThumbnailSize = 2048;
inline constexpr const char* kHidden = folder_visibility::kNotVisible;
inline constexpr const char* kUnsupported = "Unsupported gallery file type";

// A requested size from the page: absent means 512; 0 and sizes above 2048 are refused, since pictures are
// enlarged to the size and a huge one would allocate gigabytes.
Result<std::uint32_t> requested_size(std::optional<std::uint64_t> max_size);

// The folder-visibility test (path, ancestors allowed), handed in by the caller (the shell passes the folder
// visibility rules). Without one nothing counts as visible.
using VisibilityCheck = std::function<bool(const std::filesystem::path&, bool ancestors_allowed)>;
bool is_visible(const VisibilityCheck& visible, const std::filesystem::path& path, bool ancestors_allowed);

// Decodes a photo (JPEG, PNG, GIF, WebP), fits it into size and stores it at thumb.
Result<void> render_photo_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                    std::uint32_t size);

// Visible check first, then the present thumbnail, else generation by kind through the services' kind
// renderers. Answers the thumbnail path. A source opened beneath its root is named and read only through its
// descriptor.
Result<std::filesystem::path> get_or_create_thumbnail(const std::filesystem::path& thumbs_dir,
                                                      const SourceFile& source, std::uint32_t size,
                                                      const VisibilityCheck& visible,
                                                      const CardServices& services);

// The blocking body of get_thumbnail: the thumbnail, then its access stamp (renewed also when present).
Result<std::filesystem::path> serve_thumbnail(const std::filesystem::path& thumbs_dir,
                                              const SourceFile& source, std::uint32_t size,
                                              const VisibilityCheck& visible, const CardServices& services);

} // namespace kestrova::thumbnails
