/*
 * Writes a scan result as compact JSON by appending to one string, without building a JSON tree of
 * the whole answer. to_json_text reserves the space, writes the folder tree through write_node and
 * then the files of each folder through write_file. The helpers share that one buffer, so the
 * order of calls is the order of the text, and commas and brackets are placed by hand.
 */
#include "library/gallery_data.hpp"

#include "core/json_writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace kestrova {

std::string_view to_string(GalleryFileKind kind) {
    // There is no default case, so compilers can warn when a new kind is not handled.
    switch (kind) {
    case GalleryFileKind::Image:
        return "image";
    case GalleryFileKind::Video:
        return "video";
    case GalleryFileKind::Creative:
        return "creative";
    case GalleryFileKind::Archive:
        return "archive";
    case GalleryFileKind::Font:
        return "font";
    case GalleryFileKind::Code:
        return "code";
    case GalleryFileKind::Model3d:
        return "model3d";
    case GalleryFileKind::Document:
        return "document";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "document";
}

namespace {

using json::escape_into;

// Calls itself for each child, so stack depth follows folder depth. A folder without children
// still gets an empty list.
void write_node(std::string& out, const FolderNode& node) {
    out += "{\"name\":";
    escape_into(out, node.name);
    out += ",\"path\":";
    escape_into(out, node.path);
    out += ",\"children\":[";
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        if (i) out.push_back(',');
        write_node(out, node.children[i]);
    }
    out += "]}";
}

void write_strings(std::string& out, const std::vector<std::string>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out.push_back(',');
        escape_into(out, list[i]);
    }
    out.push_back(']');
}

// Numbers by to_chars: a format string parsed per number was a fair share of writing a large answer.
void append_number(std::string& out, std::uint64_t v) {
    // 20 digits hold the largest 64-bit value, 18446744073709551615, so to_chars cannot run out of
    // room. It writes no terminator, hence the append up to its end pointer.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out.append(digits, end);
}

// Absent optionals and empty lists leave out their key instead of writing null or []. Presence
// decides, not the value, so a latitude of 0 is written.
void write_file(std::string& out, const ImageFile& f) {
    // Puts the comma first, so it needs an earlier member in the object; name is therefore opened
    // by hand. The key is not escaped and must be a plain literal.
    const auto key = [&](std::string_view k) {
        out += ",\"";
        out += k;
        out += "\":";
    };
    const auto opt_string = [&](std::string_view k, const std::optional<std::string>& v) {
        if (!v) return;
        key(k);
        escape_into(out, *v);
    };
    const auto opt_number = [&](std::string_view k, const std::optional<double>& v) {
        if (!v) return;
        key(k);
        out += Json(*v).dump();
    };
    const auto opt_unsigned = [&](std::string_view k, const std::optional<std::uint32_t>& v) {
        if (!v) return;
        key(k);
        append_number(out, *v);
    };
    out += "{\"name\":";
    escape_into(out, f.name);
    key("path");
    escape_into(out, f.path);
    out += ",\"createdAt\":";
    append_number(out, f.createdAt);
    out += ",\"modifiedAt\":";
    append_number(out, f.modifiedAt);
    out += ",\"fileCreatedAt\":";
    append_number(out, f.fileCreatedAt);
    if (!f.tags.empty()) {
        key("tags");
        write_strings(out, f.tags);
    }
    opt_string("description", f.description);
    opt_string("text", f.text);
    if (f.marketing) {
        key("marketing");
        out += json::compact(*f.marketing);
    }
    if (f.analysisDraft) {
        key("analysisDraft");
        out += json::compact(*f.analysisDraft);
    }
    if (!f.persons.empty()) {
        key("persons");
        write_strings(out, f.persons);
    }
    out += ",\"rating\":";
    // The 8-bit rating widens to 64 bits in this call, so 5 is written as the digit 5 and not as a
    // character code.
    append_number(out, f.rating);
    opt_number("latitude", f.latitude);
    opt_number("longitude", f.longitude);
    opt_string("cameraMake", f.camera_make);
    opt_string("cameraModel", f.camera_model);
    opt_string("lensMake", f.lens_make);
    opt_string("lensModel", f.lens_model);
    opt_number("focalLengthMm", f.focal_length_mm);
    opt_unsigned("focalLength35mm", f.focal_length_35mm);
    opt_number("exposureTimeSeconds", f.exposure_time_seconds);
    opt_number("fNumber", f.f_number);
    opt_unsigned("iso", f.iso);
    key("fileKind");
    escape_into(out, to_string(f.fileKind));
    key("fileExtension");
    escape_into(out, f.fileExtension);
    out.push_back('}');
}

} // namespace

std::string to_json_text(const GalleryData& data) {
    // Sized once up front: grown by doubling, a 10 MB answer was copied about once more and touched twice
    // its pages. Pages reserved beyond the estimate's need are never touched.
    std::size_t estimate = 256;
    // A folder "/a" holding "a/x.jpg" named "x.jpg" gives 256 + 132 + 280 = 668 bytes. Tags, texts
    // and the tree are not counted; a longer answer just makes the string grow.
    for (const auto& [folder, files] : data.images) {
        estimate += 2 * folder.size() + 128;
        for (const ImageFile& f : files)
            estimate += 256 + 2 * (f.path.size() + f.name.size());
    }
    std::string out;
    out.reserve(estimate);
    out += "{\"folderStructure\":";
    write_node(out, data.folderStructure);
    out += ",\"images\":{";
    bool first = true;
    // Folders are written in list order and not merged, so a path listed twice would give a
    // repeated key.
    for (const auto& [folder, files] : data.images) {
        if (!first) out.push_back(',');
        first = false;
        escape_into(out, folder);
        out += ":[";
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (i) out.push_back(',');
            write_file(out, files[i]);
        }
        out.push_back(']');
    }
    // In a format string a doubled brace stands for one: with 3 pending this adds
    // },"exifPending":3} and so closes images, then the whole answer.
    out += fmt::format("}},\"exifPending\":{}}}", data.exifPending);
    return out;
}

} // namespace kestrova
