/*
 * Pins down the exact JSON text of the records for the preflight, the export, the backup manifest
 * and the panorama preview. The records are filled by hand, turned into Json with their to_json
 * functions and compared as compact strings, because a comparison of text also notices a changed
 * key order.
 */
#include "metadata/original_writes.hpp"

#include "metadata/backup_runs.hpp"
#include "metadata/panorama.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::metadata {
namespace {

// The page reads these answers by key and the backup manifest is a stored file: the keys keep the order
// they were always written in, nested records included.
TEST(MetadataRecords, AnswersAndTheManifestKeepTheirKeysInOrder) {
    // Neighbouring flags alternate between true and false, so two swapped values would show. The
    // unsupportedCount of 3 next to a single error has to come through unchanged: to_json copies
    // the counts and does not derive them from the lists.
    const MetadataPreflightResult preflight{
        .items = {{.imagePath = "a.jpg",
                   .revision = {.sizeBytes = 10, .modifiedMs = 20},
                   .existingKeywordCount = 1,
                   .newKeywordCount = 2,
                   .descriptionConflict = true,
                   .altTextConflict = false,
                   .ocrConflict = true,
                   .ratingConflict = false}},
        .unsupportedCount = 3,
        .conflictCount = 1,
        .errors = {{.imagePath = "b.psd", .errorMessage = "nicht unterstützt"}}};
    // The Json values are built while the table is set up; the loop below just prints and compares
    // them.
    const struct {
        Json json;
        std::string expected;
    } cases[] = {
        {to_json(preflight),
         R"({"items":[{"imagePath":"a.jpg","revision":{"sizeBytes":10,"modifiedMs":20},"existingKeywordCount":1,)"
         R"("newKeywordCount":2,"descriptionConflict":true,"altTextConflict":false,"ocrConflict":true,)"
         R"("ratingConflict":false}],"unsupportedCount":3,"conflictCount":1,)"
         R"("errors":[{"imagePath":"b.psd","errorMessage":"nicht unterstützt"}]})"},
        {to_json(MetadataExportItem{.imagePath = "a.jpg", .outputPath = "copies/a.jpg"}),
         R"({"imagePath":"a.jpg","outputPath":"copies/a.jpg"})"},
        {to_json(MetadataBackupManifest{.createdAt = 5,
                                        .items = {{.imagePath = "a.jpg", .backupPath = "b/a.jpg"}}}),
         R"({"createdAt":5,"items":[{"imagePath":"a.jpg","backupPath":"b/a.jpg"}]})"},
        {panorama::to_json(
             panorama::PanoramaPreview{.dataUrl = "data:image/jpeg;base64,", .width = 4, .height = 2}),
         R"({"dataUrl":"data:image/jpeg;base64,","width":4,"height":2})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json::compact(c.json), c.expected);
}

} // namespace
} // namespace kestrova::metadata
