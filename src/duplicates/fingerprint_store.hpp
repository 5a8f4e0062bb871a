#pragma once

// Fingerprints of search previews kept per profile in "fingerprints-v1.json", keyed by the preview's file
// name, so a repeated search decodes only new previews. One store per run; the run guards it with a mutex.

#include "core/result.hpp"
#include "duplicates/grouping.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrova::duplicates {

inline constexpr const char* kStoreFileName = "fingerprints-v1.json";
// A bigger file is no store of ours: it counts as empty instead of being read into memory.
inline constexpr std::uint64_t kMaxStoreBytes = 256ull << 20;

// Looks names up by view, so a search's million lookups allocate nothing.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using FingerprintMap = std::unordered_map<std::string, Fingerprint, NameHash, std::equal_to<>>;

class FingerprintStore {
public:
    // Never fails: missing, unreadable, oversized, malformed or other-version files give an empty store.
    static FingerprintStore load(const std::filesystem::path& store_path);

    std::optional<Fingerprint> get(const std::filesystem::path& preview) const;
    // The same by the preview's file name.
    std::optional<Fingerprint> get_named(std::string_view name) const;
    void insert(const std::filesystem::path& preview, const Fingerprint& fingerprint);
    // "Fingerabdrücke nicht speicherbar: {}"
    Result<std::string> serialize() const;
    // The final save: drops entries whose previews are gone, then writes; failures go to stderr.
    void save(const std::filesystem::path& thumbs_dir, const std::filesystem::path& store_path);

    bool dirty() const { return dirty_; }
    void set_dirty(bool dirty) { dirty_ = dirty; }
    const FingerprintMap& fingerprints() const { return fingerprints_; }

private:
    FingerprintMap fingerprints_;
    bool dirty_ = false;
};

} // namespace kestrova::duplicates
