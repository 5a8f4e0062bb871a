/*
 * Writes chosen content metadata into an image and confirms it by reading the file back. Values
 * are normalised first, so what goes to the imaging layer and what is compared afterwards are the
 * same. For a metadata entry the update is built inside the writer's callback, from the keywords
 * the writer has just read, and that callback also records what the read-back must find. An entry
 * with both selected fields and persons needs two writes, the persons second, because their update
 * carries on the keyword list that the first write left.
 */
#include "metadata/metadata_write.hpp"

#include "core/file_ops.hpp"
#include "core/text.hpp"
#include "metadata/image_access.hpp"
#include "metadata/metadata_read.hpp"
#include "metadata/native_metadata.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_set>

namespace kestrova::metadata {
namespace {

constexpr const char* kNothingSelected = "Es wurden keine Metadatenfelder zum Schreiben ausgewählt.";
constexpr const char* kCannotOpenWritten = "Exiv2 konnte die Bilddatei nicht öffnen.";

std::string without(std::string_view text, char c) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text)
        if (ch != c) out.push_back(ch);
    return out;
}

} // namespace

// Carriage returns are removed, not replaced, so "a\r\nb" becomes "a\nb"; line breaks inside the
// text stay and only the ends are trimmed.
std::string normalized_text(std::string_view text) {
    const std::string stripped = without(text, '\r');
    return std::string(text::trim(stripped));
}

// Each value becomes one trimmed line; empty ones are dropped, and of values differing only in
// case the first spelling stays in its place. For example "Meer\r\n", "meer" and " " give just
// "Meer". The read-back compares against this list, so its order matters as well.
std::vector<std::string> normalized_values(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& v : values) {
        std::string s = without(v, '\r');
        std::replace(s.begin(), s.end(), '\n', ' ');
        std::string value(text::trim(s));
        if (value.empty()) continue;
        if (!seen.insert(text::to_lower(value)).second) continue;
        out.push_back(std::move(value));
    }
    return out;
}

Result<void> write_native_metadata(const std::filesystem::path& image, const Json& update,
                                   const std::filesystem::path& root) {
    if (auto found = require_image_file(root, image); !found) return fail(found.error());
    return native_metadata::update_image_metadata(image, json::compact(update), root);
}

Result<std::vector<std::string>> read_keywords_from_image(const std::filesystem::path& image,
                                                          const std::filesystem::path& root) {
    auto read = read_native_metadata(image, root, ReadDepth::Content);
    if (!read) return fail(read.error());
    return std::move(read->keywords);
}

Result<std::vector<std::string>> read_persons_from_image(const std::filesystem::path& image,
                                                         const std::filesystem::path& root) {
    auto read = read_native_metadata(image, root, ReadDepth::Content);
    if (!read) return fail(read.error());
    return std::move(read->persons);
}

namespace {

// The selected fields normalised as the writer takes them: the update, and what the read-back must find.
struct SelectedWrite {
    // `update` is what the writer is sent, the typed fields are what the read-back is compared
    // with; both must come from the same normalised values. The rating needs its own selected flag
    // because 0 is a valid choice.
    Json update = Json::object();
    std::optional<std::vector<std::string>> keywords;
    std::optional<std::string> description;
    std::optional<std::string> text;
    std::optional<AccessibilityAltText> alt;
    bool rating_selected = false;
    std::uint8_t rating = 0;
};

// What counts as selected differs by field. A blank description or text is treated as not
// selected, while an empty keyword list, a blank alt text and a rating of 0 all stay in the
// update.
Result<SelectedWrite> selected_write(const SelectedMetadata& f) {
    SelectedWrite w;
    if (f.keywords) w.keywords = normalized_values(*f.keywords);
    const auto non_empty = [](const std::optional<std::string>& s) -> std::optional<std::string> {
        if (!s) return std::nullopt;
        std::string n = normalized_text(*s);
        return n.empty() ? std::nullopt : std::optional(std::move(n));
    };
    w.description = non_empty(f.description);
    w.text = non_empty(f.text);
    if (f.altText) {
        // `de` and `en` start absent and are filled only if the caller gave them, so an ungiven
        // language gets no key in the update.
        w.alt = AccessibilityAltText{.xDefault = normalized_text(f.altText->xDefault), .de = {}, .en = {}};
        if (f.altText->de) w.alt->de = normalized_text(*f.altText->de);
        if (f.altText->en) w.alt->en = normalized_text(*f.altText->en);
    }
    w.rating_selected = f.rating_selected;
    // Capped before it is stored, so the update and the check agree: a rating of 9 is written and
    // confirmed as 5.
    w.rating = std::min<std::uint8_t>(f.rating, 5);

    if (w.keywords) w.update["keywords"] = *w.keywords;
    if (w.description) w.update["description"] = *w.description;
    if (w.text) w.update["ocrText"] = *w.text;
    if (w.alt) w.update["altText"] = to_json(*w.alt);
    if (w.rating_selected) w.update["rating"] = w.rating;
    if (w.update.empty()) return fail(kNothingSelected);
    return w;
}

// Only selected fields are compared, and keywords must match in order and spelling. The
// description is read back as `caption`.
Result<void> confirm_selected(const NativeImageMetadata& read, const SelectedWrite& w) {
    if (w.keywords && read.keywords != *w.keywords)
        return fail("Die geschriebenen Stichwörter konnten nicht bestätigt werden.");
    if (w.description && read.caption != w.description)
        return fail("Die geschriebene Bildbeschreibung konnte nicht bestätigt werden.");
    if (w.text && read.ocrText != w.text)
        return fail("Der geschriebene OCR-Text konnte nicht bestätigt werden.");
    if (w.alt && read.altText != w.alt)
        return fail("Der geschriebene Alternativtext konnte nicht bestätigt werden.");
    // A file without a rating counts as 0, so a written 0 is confirmed whether the reader reports
    // it or finds none.
    if (w.rating_selected && read.rating.value_or(0) != w.rating)
        return fail("Die geschriebene Bewertung konnte nicht bestätigt werden.");
    return {};
}

// The persons and the keywords with each name not yet among them, case ignored.
Json persons_update(const std::vector<std::string>& persons, std::vector<std::string> keywords) {
    // The set also catches names repeated within `persons`. With the keywords "anna" and "Meer"
    // and the persons "Anna" and "Ben", only "Ben" is appended, and the spelling "anna" stays. The
    // persons themselves go into the update as given, so callers normalise them first.
    std::unordered_set<std::string> lower;
    for (const auto& k : keywords)
        lower.insert(text::to_lower(k));
    for (const auto& p : persons)
        if (lower.insert(text::to_lower(p)).second) keywords.push_back(p);
    return Json{{"persons", persons}, {"keywords", keywords}};
}

// Tests whether a field is present, not what it holds: an empty tag list or a rating of 0 counts.
// Persons are left out on purpose of this test, since they have an update of their own.
bool has_selected(const MetadataEntry& entry) {
    return entry.tags || entry.description || entry.altText || entry.text || entry.rating;
}

// The entry's selected fields, its tags added to the keywords the image holds (trimmed, case ignored).
SelectedMetadata selected_of(const MetadataEntry& entry, const std::vector<std::string>& current) {
    // Stays absent when the entry has no tags, and then the update has no keywords at all.
    // Otherwise it starts as the image's full list, because the update carries the complete list
    // and not just the additions: "Meer" in the image with the tags " meer " and "Boot" gives
    // "Meer", "Boot".
    std::optional<std::vector<std::string>> keywords;
    if (entry.tags) {
        std::unordered_set<std::string> seen;
        for (const auto& k : current)
            seen.insert(text::to_lower(text::trim(k)));
        keywords = current;
        for (const auto& tag : *entry.tags) {
            const std::string trimmed(text::trim(tag));
            if (trimmed.empty() || !seen.insert(text::to_lower(trimmed)).second) continue;
            keywords->push_back(trimmed);
        }
    }
    return SelectedMetadata{.keywords = std::move(keywords),
                            .description = entry.description,
                            .text = entry.text,
                            .altText = entry.altText,
                            .rating_selected = entry.rating.has_value(),
                            .rating = entry.rating.value_or(0)};
}

// What an entry's first write must leave in the file: its selected fields, else its persons alone.
struct EntryCheck {
    // Left empty for an entry with persons alone; confirm_read picks its comparison by this, so
    // `persons` is filled only in that case.
    std::optional<SelectedWrite> selected;
    std::vector<std::string> persons;
};

// The entry's first write, made from the keywords the file holds as the writer reads it.
native_metadata::UpdateFromCurrent first_update(const MetadataEntry& entry, EntryCheck& check) {
    // Both references are kept in the returned function, so `entry` and `check` must outlive its
    // use. `check` is filled only when the writer calls it, which is why confirmation has to come
    // after the write.
    return [&entry, &check](const NativeImageMetadata& current) -> Result<std::string> {
        if (has_selected(entry)) {
            auto w = selected_write(selected_of(entry, current.keywords));
            if (!w) return fail(w.error());
            check.selected = std::move(*w);
            return json::compact(check.selected->update);
        }
        // Reached only without selected fields, so the entry must have persons here; each caller
        // refuses an entry with neither before it builds this function.
        check.persons = normalized_values(*entry.persons);
        return json::compact(persons_update(check.persons, current.keywords));
    };
}

Result<void> confirm_read(const Result<NativeImageMetadata>& read, const EntryCheck& check) {
    if (!read) return fail(read.error());
    if (check.selected) return confirm_selected(*read, *check.selected);
    if (read->persons != check.persons)
        return fail("Die geschriebenen Personennamen konnten nicht bestätigt werden.");
    return {};
}

// The read-back of `bytes`, the file as it now is on disk (a JPEG's head: its metadata all lies there; the
// picture data was compared before the write). A JPEG's XMP packet holds every field a write puts
// there, so it is checked alone first; the full parse runs only where that fails, and then decides.
Result<void> confirm_bytes(std::string_view bytes, const std::filesystem::path& image,
                           const EntryCheck& check) {
    if (const auto quick = native_metadata::read_jpeg_xmp_content(bytes); quick && confirm_read(quick, check))
        return {};
    return confirm_read(native_metadata::read_image_metadata(bytes, image, ReadDepth::Content), check);
}

Result<void> confirm_entry(const std::filesystem::path& image, const EntryCheck& check,
                           const std::filesystem::path& root) {
    // Reads the file again by its path, so the image must already have its final name and content
    // when this runs.
    auto bytes = read_metadata_bytes(root, image, native_metadata::kMaxImageBytes);
    if (!bytes) return fail(bytes.error());
    return confirm_bytes(*bytes, image, check);
}

// The read-back of a file just written in the place's folder, opened through that folder: the same check
// without resolving the root and the path once more per file.
Result<void> confirm_in(const file_access::Place& place, const std::string& name,
                        const std::filesystem::path& image, const EntryCheck& check) {
    // Read through the descriptor alone: naming it would cost a readlink per copy.
    auto file = file_access::open_in(
        {{Fd(::fcntl(place.folder.fd.get(), F_DUPFD_CLOEXEC, 0)), place.folder.st, place.folder.path}, name},
        {.named = false});
    if (!file) return fail(kCannotOpenWritten);
    auto bytes = read_metadata_bytes(*file, native_metadata::kMaxImageBytes);
    if (!bytes) return fail(kCannotOpenWritten);
    return confirm_bytes(*bytes, image, check);
}

} // namespace

// The confirmation comes after the write and nothing here restores the earlier content, so an
// error from the read-back does not mean that the image is unchanged.
Result<void> write_selected_metadata_to_image(const std::filesystem::path& image, const SelectedMetadata& f,
                                              const std::filesystem::path& root) {
    auto w = selected_write(f);
    if (!w) return fail(w.error());
    if (auto written = write_native_metadata(image, w->update, root); !written) return fail(written.error());
    auto read = read_native_metadata(image, root, ReadDepth::Content);
    if (!read) return fail(read.error());
    return confirm_selected(*read, *w);
}

Result<void> write_persons_to_image(const std::filesystem::path& image,
                                    const std::vector<std::string>& persons,
                                    const std::filesystem::path& root) {
    const std::vector<std::string> normalized = normalized_values(persons);
    // The current keywords are needed because the update holds the whole keyword list with the
    // names added; `persons`, in contrast, replaces the earlier list, and an empty one is a valid
    // request.
    auto read = read_native_metadata(image, root, ReadDepth::Content);
    if (!read) return fail(read.error());
    if (auto written = write_native_metadata(image, persons_update(normalized, read->keywords), root);
        !written)
        return fail(written.error());
    auto back = read_persons_from_image(image, root);
    if (!back) return fail(back.error());
    if (*back != normalized) return fail("Die geschriebenen Personennamen konnten nicht bestätigt werden.");
    return {};
}

Result<void> apply_metadata_entry(const std::filesystem::path& image, const MetadataEntry& entry,
                                  const std::filesystem::path& root) {
    if (!has_selected(entry) && !entry.persons) return fail(kNothingSelected);
    if (auto found = require_image_file(root, image); !found) return fail(found.error());
    // The tags are merged with the keywords read from the bytes the writer rewrites: one read, one parse.
    EntryCheck check;
    if (auto written = native_metadata::update_image_metadata_from(image, first_update(entry, check), root);
        !written)
        return fail(written.error());
    if (auto confirmed = confirm_entry(image, check, root); !confirmed) return confirmed;
    // The second write reads the keywords afresh, so it builds on the tags the first one has just
    // added. It must follow the confirmation above, which compares the keywords exactly and would
    // fail once names had been added.
    if (has_selected(entry) && entry.persons) return write_persons_to_image(image, *entry.persons, root);
    return {};
}

// Selected fields and persons together take two writes; either alone takes one. An entry with
// neither also gives true here and is refused by the functions that write.
bool written_at_once(const MetadataEntry& entry) {
    return !(has_selected(entry) && entry.persons);
}

// Makes the first write only, so an entry with both selected fields and persons would leave its
// persons unwritten; written_at_once tells such entries apart. The returned check reads `image` by
// path and is therefore meant to run once the new file has that name.
Result<PreparedEntryWrite> prepare_entry_write(std::string_view original, const std::filesystem::path& image,
                                               const MetadataEntry& entry, const file_access::Place& place,
                                               int opened, const std::filesystem::path& root) {
    if (!has_selected(entry) && !entry.persons) return fail(kNothingSelected);
    // Shared because the returned check runs after this function has ended and still needs what
    // the writer's callback recorded.
    auto check = std::make_shared<EntryCheck>();
    auto file =
        native_metadata::write_unnamed_update(original, image, first_update(entry, *check), place, opened);
    if (!file) return fail(file.error());
    return PreparedEntryWrite{std::move(*file),
                              [image, root, check] { return confirm_entry(image, *check, root); }};
}

// On success a file with the metadata confirmed stands under `name` and the caller owns the
// descriptor to it. Once the copy has been written, each later failure removes it before the error
// is returned.
Result<Fd> write_entry_copy(std::string_view original, const std::filesystem::path& file,
                            const MetadataEntry& entry, const file_access::Place& place,
                            const std::string& name, mode_t mode, const std::filesystem::path& root) {
    if (!has_selected(entry) && !entry.persons) return fail(kNothingSelected);
    EntryCheck check;
    auto copy =
        native_metadata::write_updated_copy(original, file, first_update(entry, check), place, name, mode);
    if (!copy) return fail(copy.error());
    // The persons' write works by path, so the copy needs a full path beside its name in the held
    // folder.
    const std::filesystem::path written = place.folder.path / name;
    const auto discard = [&](std::string message) -> Result<Fd> {
        ::unlinkat(place.folder.fd.get(), name.c_str(), 0);
        return fail(std::move(message));
    };
    if (auto confirmed = confirm_in(place, name, written, check); !confirmed)
        return discard(confirmed.error());
    // With a single write the descriptor from the writer still belongs to the file under `name`,
    // so it can be handed on as it is.
    if (!has_selected(entry) || !entry.persons) return copy;
    // The persons' write replaces the copy whole: the caller is handed the file that now has the name, not
    // the one replaced, or its batch would sync an unlinked file and leave this one to the writer alone.
    if (auto persons = write_persons_to_image(written, *entry.persons, root); !persons)
        return discard(persons.error());
    Fd kept(::openat(place.folder.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // The message is formatted from errno before `discard` runs, because its unlinkat call could
    // change errno. A symbolic link under the name also ends here, since O_NOFOLLOW makes the open
    // fail.
    if (!kept)
        return discard(fmt::format("Die geänderte Bilddatei konnte nicht geschrieben werden: {}",
                                   file_ops::os_error_text(errno)));
    return kept;
}

} // namespace kestrova::metadata
