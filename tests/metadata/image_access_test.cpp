/*
 * Calls the functions that read, inspect, write, apply and rotate image metadata with the same
 * paths and compares their error texts. Paths inside the root that hold no image must give one
 * common message with the path in it. Paths outside must give another that does not depend on
 * whether a file is there. A table of callables keeps the expectations identical for all of them.
 */
#include "metadata/image_access.hpp"

#include "fixtures/exif_builder.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "metadata/inspection.hpp"
#include "metadata/metadata_read.hpp"
#include "metadata/metadata_write.hpp"
#include "metadata/orientation.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kestrova::metadata {
namespace {

namespace fs = std::filesystem;

// Every reader and writer of an image names a path that holds no image the same way, and only once the path
// is known to lie inside its root: nothing outside is looked at, so a missing file there reads like a present
// one.
TEST(ImageAccess, EveryEntryPointNamesAMissingImageOnlyInsideItsRoot) {
    test::TempDir dir;
    const fs::path root = dir / "lib", outside = dir / "elsewhere";
    test::write_bytes(root / "a.jpg", test::jpeg_with_exif({}));
    fs::create_directories(root / "sub");
    test::write_bytes(outside / "b.jpg", test::jpeg_with_exif({}));
    const MetadataEntry entry{.tags = std::vector<std::string>{"Berg"}};

    using Call = std::function<std::optional<std::string>(const fs::path&)>;
    // The calls return results of different types. Reducing them to an optional error text, empty
    // on success, lets one table hold them all.
    const auto error = [](const auto& result) -> std::optional<std::string> {
        if (result) return std::nullopt;
        return result.error();
    };
    const std::vector<std::pair<std::string, Call>> calls = {
        {"read", [&](const fs::path& f) { return error(read_native_metadata(f, root)); }},
        {"inspect", [&](const fs::path& f) { return error(inspect_image_metadata(f, root)); }},
        {"write",
         [&](const fs::path& f) {
             return error(write_native_metadata(f, Json{{"rating", 2}}, root));
         }},
        {"apply", [&](const fs::path& f) { return error(apply_metadata_entry(f, entry, root)); }},
        {"rotate", [&](const fs::path& f) { return error(rotate_orientation_in_image(f, 1, root)); }},
    };
    const auto not_found = [](const fs::path& f) {
        return "Bilddatei nicht gefunden: \"" + f.string() + "\"";
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // Three ways to hold no image: an absent name, a folder, and a path that runs through a
        // regular file.
        for (const fs::path& missing : {root / "none.jpg", root / "sub", root / "a.jpg" / "x.jpg"})
            EXPECT_EQ(call(missing), not_found(missing)) << missing;
        const auto present = call(outside / "b.jpg");
        // Stops before the dereference below; an empty optional would mean the call succeeded
        // outside its root.
        ASSERT_TRUE(present.has_value());
        EXPECT_EQ(*present, "Exiv2 konnte die Bilddatei nicht öffnen.");
        EXPECT_EQ(call(outside / "none.jpg"), present);
    }
    // The table includes calls that write, so the file outside must still hold exactly the bytes
    // it was created with.
    const auto original = test::jpeg_with_exif({});
    EXPECT_EQ(test::read_bytes(outside / "b.jpg"), std::string(original.begin(), original.end()));
}

} // namespace
} // namespace kestrova::metadata
