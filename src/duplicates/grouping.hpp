#pragma once

// Exact copies by content and pictures of the same motif by difference hash. Positions are indices into
// the caller's tables; every group lists its members ascending and has at least two.

#include "core/file_access.hpp"
#include "core/json.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::duplicates {

struct Fingerprint {
    std::uint64_t hash = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Fingerprint&) const = default;
};

struct DuplicateGroup {
    std::string kind; // "exact" or "similar"
    std::vector<std::string> paths;
    bool operator==(const DuplicateGroup&) const = default;
};
KESTROVA_JSON_RECORD(DuplicateGroup, kind, paths)

using Groups = std::vector<std::vector<std::size_t>>;

struct ContentInput {
    std::string_view resolved; // the candidate's own path: one copy per file for the whole search
    std::uint64_t size = 0;    // as recorded in the preview phase
};

// An original of the search opened for reading: beneath the held library root when there is one, so a
// folder swapped for a link after the candidates were checked cannot lead outside; by name otherwise.
file_access::Opened<file_access::OpenedFile> open_original(const file_access::Root* root,
                                                           const std::filesystem::path& resolved,
                                                           const file_access::OpenOptions& options = {});

// Sampled digest (first and last 64 KiB), then a full digest of the sampled collisions. The callback gets
// (done, total) after every file. Nothing when cancelled. Files are opened with open_original.
std::optional<Groups> exact_groups(std::span<const ContentInput> files, const std::atomic<bool>& cancel,
                                   const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                   const file_access::Root* root = nullptr);

// The digest the first pass compares; exposed for its tests. Nothing when the file cannot be read whole.
std::optional<std::string> sampled_digest(const std::filesystem::path& file,
                                          const file_access::Root* root = nullptr);

struct MotifInput {
    Fingerprint fingerprint;
    std::optional<std::uint64_t> key; // capture time, an equality key only
    // False for the drawn stand-in of an undecodable file: all of them look alike without being alike.
    bool joinable = true;
};

// Nothing when cancelled (checked every 65,536 pair tests); without a flag it always answers.
std::optional<Groups> motif_groups(std::span<const MotifInput> positions,
                                   const std::atomic<bool>* cancel = nullptr);

std::vector<DuplicateGroup> classify(const Groups& exact, const Groups& motif,
                                     std::span<const std::string_view> paths);

} // namespace kestrova::duplicates
