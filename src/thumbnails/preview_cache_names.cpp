/*
 * Decides from the name alone, without touching the disk, whether a file belongs to the cache.
 * accept_name splits a name into its parts and refuses it at the first one that does not fit;
 * is_temporary_name checks its own ending and leaves the stem to accept_name.
 */
#include "thumbnails/preview_cache_names.hpp"

#include "library/relative_path.hpp"

#include <algorithm>
#include <charconv>

namespace kestrova::preview_cache {
namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The standard unsigned parse of the names (a leading "+" allowed, nothing else around the digits).
template <class T> std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
    T value{};
    // from_chars reports a number too large for T as an error, so an overflowing name is refused
    // instead of wrapping to another value.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

// For 0123456789abcdef_1700000000_512_x.jpg the result is the 16-digit hash, source time
// 1700000000 and the JPEG flag. The size 512 is checked but not returned. Extensions must match
// exactly, so .JPG is refused.
std::optional<AcceptedName> accept_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view ext = name.substr(dot + 1), stem = name.substr(0, dot);
    const bool jpeg = ext == "jpg";
    if (!jpeg && ext != "model-fallback") return std::nullopt;
    const auto first = stem.find('_');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = stem.find('_', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view hash = stem.substr(0, first), mtime = stem.substr(first + 1, second - first - 1),
                           rest = stem.substr(second + 1);
    if (hash.size() != 16 || !std::all_of(hash.begin(), hash.end(), is_hex)) return std::nullopt;
    auto source_mtime = parse_unsigned<std::uint64_t>(mtime);
    if (!source_mtime) return std::nullopt;
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
    };
    if (!std::all_of(rest.begin(), rest.end(), allowed)) return std::nullopt;
    // The size runs to the next underscore or to the end. The character test above has already
    // refused a plus sign here, so only the source time can carry one.
    auto size = parse_unsigned<std::uint32_t>(rest.substr(0, rest.find('_')));
    if (!size || *size == 0) return std::nullopt;
    return AcceptedName{std::string(hash), *source_mtime, jpeg};
}

bool is_temporary_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view ext = name.substr(dot + 1);
    if (!ext.starts_with("tmp")) return false;
    ext.remove_prefix(3);
    const auto dash = ext.find('-');
    if (dash == std::string_view::npos) return false;
    auto digits = [](std::string_view t) { return !t.empty() && std::all_of(t.begin(), t.end(), is_digit); };
    if (!digits(ext.substr(0, dash)) || !digits(ext.substr(dash + 1))) return false;
    // The stem must be a thumbnail stem: test it as the JPEG it was meant to become.
    return accept_name(std::string(name.substr(0, dot)) + ".jpg").has_value();
}

bool valid_profile(std::string_view id) {
    // Comparing with the normalised form refuses an id that normalisation would change, and the
    // slash test then limits it to one component.
    auto normal = relative_path::normalize(id);
    return normal && *normal == id && id.find('/') == std::string_view::npos;
}

} // namespace kestrova::preview_cache
