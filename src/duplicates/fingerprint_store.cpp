/*
 * Keeps the fingerprints of previews in memory, keyed by file name, and reads and writes them as
 * one JSON document. Loading streams the text through a state machine fed by the parser's events,
 * and its entries are taken over only after the whole document has passed; otherwise the store
 * comes back empty. Lookups and inserts work on the map alone. An insert marks the store dirty,
 * which is what lets save write; a failed save leaves the mark set, so the next one tries again.
 */
#include "duplicates/fingerprint_store.hpp"

#include "core/file_access.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "library/atomic_write.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>

namespace kestrova::duplicates {
namespace {

// The preview's file name, viewed inside its path.
std::optional<std::string_view> key_of(const std::filesystem::path& preview) {
    const std::string& full = preview.native();
    const std::size_t slash = full.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(full) : std::string_view(full).substr(slash + 1);
    // The name becomes a JSON key, so one that is not UTF-8 is refused: lookups then find nothing
    // and insert ignores the preview. A path ending in a slash has no name and is refused as well.
    if (name.empty() || !text::is_valid_utf8(name)) return std::nullopt;
    return name;
}

// Reads the store's document straight into the map, with no document tree in between: at half a million
// entries the tree and its key index took several times the map itself. Anything that is not our document
// (a duplicate key, a wrong type, a missing key) fails the whole read, as the strict reader would.
class StoreReader final : public nlohmann::json_sax<Json> {
public:
    FingerprintMap entries;
    bool version_one = false;
    // The parse alone does not notice a missing top-level key, so load checks these flags
    // afterwards. The two keys may come in either order.
    bool saw_version = false, saw_entries = false;

    bool null() override { return other(); }
    bool boolean(bool) override { return other(); }
    bool number_integer(number_integer_t) override { return other(); }
    bool number_float(number_float_t, const string_t&) override { return other(); }
    bool string(string_t&) override { return other(); }
    bool binary(binary_t&) override { return other(); }

    bool number_unsigned(number_unsigned_t value) override {
        switch (at_) {
        case At::Version:
            // Any unsigned number passes here and load turns away all but 1. A negative or
            // fractional version arrives as another event and ends the parse in other().
            version_one = value == 1;
            at_ = At::Top;
            return true;
        case At::Entry:
            // An entry is [hash, width, height]. The hash may use all 64 bits, the other two must
            // fit in 32: [5,4294967296,1] ends the parse at its second value, and so does a fourth
            // value or a number outside the array.
            if (!in_array_ || filled_ == 3 ||
                (filled_ > 0 && value > std::numeric_limits<std::uint32_t>::max()))
                return false;
            values_[filled_++] = value;
            return true;
        default:
            return other();
        }
    }

    bool start_object(std::size_t) override {
        switch (at_) {
        case At::Start:
            at_ = At::Top;
            return true;
        case At::Entries:
            at_ = At::Names;
            return true;
        default:
            return open_skipped();
        }
    }
    bool start_array(std::size_t) override {
        if (at_ != At::Entry) return open_skipped();
        if (in_array_) return false;
        in_array_ = true;
        return true;
    }
    bool end_array() override {
        if (at_ == At::Skip) return close_skipped();
        if (at_ != At::Entry || filled_ != 3) return false;
        in_array_ = false;
        const auto [it, inserted] = entries.try_emplace(
            std::move(name_), Fingerprint{values_[0], static_cast<std::uint32_t>(values_[1]),
                                          static_cast<std::uint32_t>(values_[2])});
        at_ = At::Names;
        // A name seen before leaves the map unchanged and returns false here, which stops the
        // parser.
        return inserted;
    }
    bool end_object() override {
        if (at_ == At::Skip) return close_skipped();
        if (at_ == At::Names) {
            at_ = At::Top;
            return true;
        }
        if (at_ == At::Top) {
            at_ = At::Done;
            return true;
        }
        return false;
    }

    bool key(string_t& key) override {
        // Keys inside an ignored value are not compared, so duplicates in there pass.
        if (at_ == At::Skip) return true;
        if (at_ == At::Names) {
            name_ = std::move(key);
            filled_ = 0;
            at_ = At::Entry;
            return true;
        }
        if (at_ != At::Top) return false;
        // Applies to ignored keys too. Without it, a second "entries" object would be merged into
        // the first.
        if (!top_keys_.insert(key).second) return false;
        if (key == "version") {
            saw_version = true;
            at_ = At::Version;
        } else if (key == "entries") {
            saw_entries = true;
            at_ = At::Entries;
        } else {
            at_ = At::Other;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // Returning false makes sax_parse answer false for malformed text.
        return false;
    }

private:
    // Where the next event belongs. Other top-level keys are skipped with their whole value.
    enum class At { Start, Top, Version, Entries, Names, Entry, Other, Skip, Done };

    // A scalar: fine as the value of an ignored key or inside one, wrong anywhere else.
    bool other() {
        if (at_ == At::Skip) return true;
        if (at_ != At::Other) return false;
        at_ = At::Top;
        return true;
    }
    // Objects and arrays share one depth counter, since the parser already pairs the brackets. For
    // an ignored value [[1],{}] the depth runs 1, 2, 1, 2, 1, 0, and at 0 the reader is back among
    // the top-level keys.
    bool open_skipped() {
        if (at_ == At::Other) {
            at_ = At::Skip;
            depth_ = 1;
            return true;
        }
        if (at_ != At::Skip) return false;
        ++depth_;
        return true;
    }
    bool close_skipped() {
        if (--depth_ == 0) at_ = At::Top;
        return true;
    }

    At at_ = At::Start;
    std::unordered_set<std::string> top_keys_;
    std::string name_;
    std::uint64_t values_[3] = {};
    int filled_ = 0;
    bool in_array_ = false;
    std::size_t depth_ = 0;
};

// A name as a JSON string, written as the document layer writes it.
void append_name(std::string& out, const std::string& name) {
    // Only these characters need escaping in JSON. The cast matters where char is signed: bytes
    // from 0x80 up would be negative and count as control characters.
    const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    if (!plain) {
        out += json::compact(Json(name));
        return;
    }
    out += '"';
    out += name;
    out += '"';
}

} // namespace

FingerprintStore FingerprintStore::load(const std::filesystem::path& store_path) {
    FingerprintStore store;
    auto text = file_access::read_document(store_path, kMaxStoreBytes);
    if (!text || !*text) return store;
    // The view points into `text` or `repaired`, so both must live until the parse is over.
    std::string_view view = **text;
    // Invalid UTF-8 reads as U+FFFD, as in every other document of ours.
    std::string repaired;
    if (!text::is_valid_utf8(view)) {
        repaired = text::lossy_utf8(view);
        view = repaired;
    }
    StoreReader reader;
    try {
        // The two flags demand that nothing follows the document and treat comments as errors.
        // Entries read before a failure stay in the reader and go with it.
        if (!Json::sax_parse(view, &reader, Json::input_format_t::json, true, false)) return store;
    } catch (const std::exception&) {
        return store;
    }
    if (!reader.saw_version || !reader.saw_entries || !reader.version_one) return store;
    store.fingerprints_ = std::move(reader.entries);
    return store;
}

std::optional<Fingerprint> FingerprintStore::get(const std::filesystem::path& preview) const {
    auto key = key_of(preview);
    if (!key) return std::nullopt;
    return get_named(*key);
}

// The name is looked up whole: pass the bare file name, as insert stores only the part after the
// last slash.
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
    // Set even when the new value equals the old one.
    dirty_ = true;
}

Result<std::string> FingerprintStore::serialize() const {
    // Written as it goes: a document tree of every entry would double the store for the save, and
    // ordered_json looks each new key up linearly.
    try {
        std::string out;
        // A rough size to avoid regrowth: 1000 entries reserve 64032 bytes, and longer names
        // merely make the string grow.
        out.reserve(32 + fingerprints_.size() * 64);
        // The result has the shape StoreReader accepts, such as
        // {"version":1,"entries":{"a.jpg":[5,512,384]}}.
        out += R"({"version":1,"entries":{)";
        bool first = true;
        for (const auto& [name, fp] : fingerprints_) {
            if (!first) out += ',';
            first = false;
            append_name(out, name);
            fmt::format_to(std::back_inserter(out), ":[{},{},{}]", fp.hash, fp.width, fp.height);
        }
        out += "}}";
        return out;
    } catch (const std::exception& e) {
        return fail(fmt::format("Fingerabdrücke nicht speicherbar: {}", e.what()));
    }
}

void FingerprintStore::save(const std::filesystem::path& thumbs_dir,
                            const std::filesystem::path& store_path) {
    if (!dirty_) return;
    // Costs one file lookup per entry, so it runs only when there is something to write. With an
    // error code the check answers false instead of throwing, so an entry whose file cannot be
    // examined is dropped too.
    std::erase_if(fingerprints_, [&](const auto& entry) {
        std::error_code ec;
        return !std::filesystem::is_regular_file(thumbs_dir / entry.first, ec);
    });
    auto bytes = serialize();
    Result<void> written = bytes ? profiles::atomic_write(store_path, *bytes) : fail(bytes.error());
    // A failure to serialize and a failure to write both end here as a warning; the caller is not
    // told. The entries dropped above stay dropped in memory.
    if (!written) {
        spdlog::warn("Fingerprints not saved: {}", written.error());
        return;
    }
    dirty_ = false;
}

} // namespace kestrova::duplicates
