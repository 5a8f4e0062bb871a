#pragma once

// Background pre-generation of a window's folder: walk the tree, order photos first and slow documents last,
// render on a few worker threads with the same function the page's requests use, under the worker budget.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "thumbnails/thumbnail_generation.hpp"

namespace kestrova::thumbnails {

struct PreviewClass {
    int rank = 2;
    const char* kind = "other"; // shown for a busy worker
};
PreviewClass preview_class(const std::filesystem::path& path);

// Stable order by preview-class rank, lowest first (each class computed once).
void order_by_preview_class(std::vector<std::filesystem::path>& files);

// Walks root for files to pre-generate: visible, not hidden, gallery files but no 3D/CAD/BIM files, no
// package folders. Links are followed only while they stay inside root, and each folder is entered once
// (device, inode), so the walk ends. Answers false when keep_going stopped it.
bool collect_images_recursive(const std::filesystem::path& root, std::vector<std::filesystem::path>& files,
                              const std::function<bool()>& keep_going, const VisibilityCheck& visible);

// One run of a window's job with the generation from mark_starting. Blocks until its workers are done, so
// services only need to outlive the call.
void pregenerate(const std::string& label, std::uint64_t generation, const std::filesystem::path& thumbs_dir,
                 const std::filesystem::path& root, std::uint32_t size, const VisibilityCheck& visible,
                 const CardServices& services);

} // namespace kestrova::thumbnails
