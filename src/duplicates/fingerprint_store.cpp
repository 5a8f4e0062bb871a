#include "duplicates/fingerprint_store.hpp"

#include "core/file_access.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "library/atomic_write.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>

namespace kestrova::duplicates {
namespace {

// The preview's file name, viewed inside its path.
std::optional<std::string_view> key_of(const std::filesystem::path& preview) {
    const std::string& full = preview.native();
    const std::size_t slash = full.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(full) : std::string_view(full).substr(slash + 1);
    if (name.empty() || !text::is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::optional<Fingerprint> entry_of(const Json& value) {
    if (!value.is_array() || value.size() != 3) return std::nullopt;
    for (const Json& v : value)
        if (!v.is_number_unsigned()) return std::nullopt;
    const auto w = value[1].get<std::uint64_t>(), h = value[2].get<std::uint64_t>();
    constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();
    if (w > kMax32 || h > kMax32) return std::nullopt;
    return Fingerprint{value[0].get<std::uint64_t>(), static_cast<std::uint32_t>(w),
                       static_cast<std::uint32_t>(h)};
}

} // namespace

FingerprintStore FingerprintStore::load(const std::filesystem::path& store_path) {
    FingerprintStore store;
    auto text = file_access::read_document(store_path, kMaxStoreBytes);
    if (!text || !*text) return store;
    auto doc = json::parse(**text);
    if (!doc || !doc->is_object() || !doc->contains("version") || !doc->contains("entries")) return store;
    const Json& version = (*doc)["version"];
    const Json& entries = (*doc)["entries"];
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() != 1 || !entries.is_object())
        return store;
    FingerprintMap read;
    read.reserve(entries.size());
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        auto fp = entry_of(it.value());
        if (!fp) return store; // one bad entry means the document does not parse as ours
        read[it.key()] = *fp;
    }
    store.fingerprints_ = std::move(read);
    return store;
}

std::optional<Fingerprint> FingerprintStore::get(const std::filesystem::path& preview) const {
    auto key = key_of(preview);
    if (!key) return std::nullopt;
    return get_named(*key);
}

std::optional<Fingerprint> FingerprintStore::get_named(std::string_view name) const {
    auto it = fingerprints_.find(name);
    if (it == fingerprints_.end()) return std::nullopt;
    return it->second;
}

void FingerprintStore::insert(const std::filesystem::path& preview, const Fingerprint& fingerprint) {
    auto key = key_of(preview);
    if (!key) return;
    if (auto it = fingerprints_.find(*key); it != fingerprints_.end())
        it->second = fingerprint;
    else
        fingerprints_.emplace(std::string(*key), fingerprint);
    dirty_ = true;
}

Result<std::string> FingerprintStore::serialize() const {
    try {
        Json entries = Json::object();
        for (const auto& [name, fp] : fingerprints_)
            entries[name] = Json::array({fp.hash, fp.width, fp.height});
        return json::compact(Json{{"version", 1}, {"entries", std::move(entries)}});
    } catch (const std::exception& e) {
        return fail(fmt::format("Fingerabdrücke nicht speicherbar: {}", e.what()));
    }
}

void FingerprintStore::save(const std::filesystem::path& thumbs_dir,
                            const std::filesystem::path& store_path) {
    if (!dirty_) return;
    std::erase_if(fingerprints_, [&](const auto& entry) {
        std::error_code ec;
        return !std::filesystem::is_regular_file(thumbs_dir / entry.first, ec);
    });
    auto bytes = serialize();
    Result<void> written = bytes ? profiles::atomic_write(store_path, *bytes) : fail(bytes.error());
    if (!written) {
        spdlog::warn("Fingerprints not saved: {}", written.error());
        return;
    }
    dirty_ = false;
}

} // namespace kestrova::duplicates
