// Command bodies of the metadata subsystem: ratings in the record file and lossless rotation.

#include "core/text.hpp"
#include "library/access.hpp"
#include "library/file_kinds.hpp"
#include "library/path_checks.hpp"
#include "library/record_file.hpp"
#include "library/relative_path.hpp"
#include "metadata/orientation.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/command.hpp"

#include <mutex>

namespace kestrova::shell {
namespace {

namespace fs = std::filesystem;

// The canonical library folder and the canonical image below it. The image is resolved under the folder
// answered by the authorisation, so a link swapped in between cannot move it elsewhere.
struct Target {
    fs::path root;
    fs::path image;
};

Result<Target> resolve_target(const Call& c) {
    auto root = path_checks::require_authorized_library_root(access::shared_manager(), c.str("basePath"));
    if (!root) return fail(root.error());
    auto image = path_checks::resolve_gallery_file_under_root(*root, c.str("imagePath"));
    if (!image) return fail(image.error());
    return Target{std::move(*root), std::move(*image)};
}

Result<Reply> set_image_rating(const Call& c) {
    const std::uint64_t rating = c.uint("rating");
    if (rating > 5) return fail("Rating must be between 0 and 5");
    auto target = resolve_target(c);
    if (!target) return fail(target.error());
    // The record file stores keys normalised; a differently spelt key would compete with the stored one.
    auto key = relative_path::normalize(c.str("imagePath"));
    if (!key) return fail(key.error());

    std::lock_guard gate(CACHE_FILE_GATE);
    // Strict load: a record file that cannot be read must not be replaced by one holding only this rating.
    auto records = load_cache_for_update(target->root);
    if (!records) return fail(records.error());
    CacheEntry& entry = (*records)[*key];
    entry.rating =
        rating == 0 ? std::nullopt : std::optional<std::uint8_t>(static_cast<std::uint8_t>(rating));
    if (auto saved = save_cache(target->root, *records); !saved) return fail(saved.error());
    // The original file is untouched, which the answer says.
    return Reply{Json(false)};
}

Result<Reply> save_image_rotation(const Call& c) {
    auto target = resolve_target(c);
    if (!target) return fail(target.error());
    const auto extension = lowercase_extension(target->image);
    if (extension != "jpg" && extension != "jpeg")
        return fail("Die verlustfreie Drehung der Bildeigenschaft wird derzeit nur für JPEG unterstützt.");
    const unsigned turns = static_cast<unsigned>(c.uint("quarterTurns") % 4);
    if (turns == 0) return fail("Es liegt keine zu speichernde Drehung vor.");
    auto orientation = metadata::rotate_orientation_in_image(target->image, turns);
    if (!orientation) return fail(orientation.error());
    return Reply{Json(*orientation)};
}

} // namespace

void bind_metadata(CommandTable& t) {
    bind(t, "check_metadata_support", [](Call&) -> Result<Reply> { return Reply{Json(true)}; });
    bind(t, "set_image_rating", [](Call& c) { return set_image_rating(c); });
    bind(t, "save_image_rotation", [](Call& c) { return save_image_rotation(c); });
}

} // namespace kestrova::shell
