/*
 * Pins down the rules for relative paths in both directions: text to a normalised form or a native
 * path, and a native path back to text. The tables pair each input with its answer or with the
 * full refusal message, and one helper checks both kinds. Separate tests cover single segments and
 * reserved device names, and the last one sends native paths through serialising and rebuilding to
 * show that the two directions agree.
 */
#include "library/relative_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::relative_path {
namespace {

namespace fs = std::filesystem;

// Messages are compared whole, so they show which rule refused an input. Two pairs are close but
// distinct: `serialize` answers with `kAbsolute` and `kCurrent` where `normalize` uses
// `kAbsoluteOrUnc` and `kEmptyOrCurrent`.
constexpr const char* kEmptyPath = "Der relative Pfad darf nicht leer sein.";
constexpr const char* kAbsoluteOrUnc = "Absolute Pfade und UNC-Pfade sind hier nicht erlaubt.";
constexpr const char* kDrive = "Windows-Laufwerkspfade sind hier nicht erlaubt.";
constexpr const char* kEmptyOrCurrent = "Leere oder aktuelle Pfadsegmente sind hier nicht erlaubt.";
constexpr const char* kParent = "Übergeordnete Pfadsegmente sind hier nicht erlaubt.";
constexpr const char* kNul = "Der relative Pfad enthält ein ungültiges Zeichen.";
constexpr const char* kBackslash =
    "Ein nativer Backslash in einem Pfadsegment ist im relativen Protokoll nicht darstellbar.";
constexpr const char* kColon = "Doppelpunkte und NTFS-Datenströme sind hier nicht erlaubt.";
constexpr const char* kTrailing = "Relative Pfadsegmente dürfen nicht mit Punkt oder Leerzeichen enden.";
constexpr const char* kDevice = "Reservierte Windows-Gerätenamen sind hier nicht erlaubt.";
constexpr const char* kAbsolute = "Absolute Pfade sind hier nicht erlaubt.";
constexpr const char* kCurrent = "Aktuelle Pfadsegmente sind hier nicht erlaubt.";
constexpr const char* kNotUtf8 = "Der relative Pfad ist nicht als UTF-8 darstellbar.";

struct Case {
    std::string input;
    std::string expected; // the answer, or the message when !ok
    bool ok;
};

// `T` is a string for `normalize` and `serialize` and a path for `to_path_buf`. Both branches are
// compiled for each, so the value must be comparable with a string even where only refusals are
// passed in.
template <class T> void expect_answer(const Result<T>& got, const Case& c) {
    if (c.ok) {
        ASSERT_TRUE(got) << c.input << " -> " << got.error();
        EXPECT_EQ(*got, c.expected) << c.input;
    } else {
        ASSERT_FALSE(got) << c.input;
        EXPECT_EQ(got.error(), c.expected) << c.input;
    }
}

TEST(RelativePath, NormalizeAnswersOrRefusesWithTheFirstFailingRule) {
    // Near misses mark the edges of the rules. A drive needs a letter, so `1:/x` falls to the
    // colon rule; `...` is a trailing dot, not a parent segment. In `ok/a:b./CON` the second
    // segment breaks both the colon and the trailing-dot rule: the colon is tried first, and `CON`
    // is never reached. The NUL row passes its length of 3, since a plain literal would end at the
    // NUL.
    const std::vector<Case> cases = {
        {"a\\b\\c.jpg", "a/b/c.jpg", true},
        {"a/b", "a/b", true},
        {"Fotos/Übersicht 2024/IMG_0001.JPG", "Fotos/Übersicht 2024/IMG_0001.JPG", true},
        {".hidden/ x", ".hidden/ x", true},
        {"C", "C", true},
        {"a\tb?<>|\"*.jpg", "a\tb?<>|\"*.jpg", true},
        {"ctl\x01", "ctl\x01", true},
        {"CONSOLE.jpg", "CONSOLE.jpg", true},
        {"COM0", "COM0", true},
        {"COM10", "COM10", true},
        {"LPT0/AUX1", "LPT0/AUX1", true},
        {".con", ".con", true},
        {"COM\xC2\xB4", "COM\xC2\xB4", true}, // an accent, not a superscript digit
        {"", kEmptyPath, false},
        {"/a", kAbsoluteOrUnc, false},
        {"\\\\server\\share", kAbsoluteOrUnc, false},
        {"C:/x", kDrive, false},
        {"c:", kDrive, false},
        {"C:foo", kDrive, false},
        {"1:/x", kColon, false},
        {"a//b", kEmptyOrCurrent, false},
        {"a/", kEmptyOrCurrent, false},
        {"./a", kEmptyOrCurrent, false},
        {"a\\\\b", kEmptyOrCurrent, false},
        {"a/../b", kParent, false},
        {"..", kParent, false},
        {"...", kTrailing, false},
        {"a./b", kTrailing, false},
        {"b ", kTrailing, false},
        {std::string("a\0b", 3), kNul, false},
        {"a/b:c", kColon, false},
        {"x.jpg:Zone.Identifier", kColon, false},
        {"Fotos/CON.jpg", kDevice, false},
        {"nul", kDevice, false},
        {"Com1.txt", kDevice, false},
        {"lpt\xC2\xB3", kDevice, false},
        {"COM\xC2\xB9.tar.gz", kDevice, false},
        {"COM\xC2\xB2", kDevice, false},
        {"CONOUT$.log", kDevice, false},
        {"conin$", kDevice, false},
        {"clock$", kDevice, false},
        {"prn.tar.gz", kDevice, false},
        {"LPT9", kDevice, false},
        // The first failing segment decides, and rules are tried in their order within a segment.
        {"ok/a:b./CON", kColon, false},
        {"CON./x", kTrailing, false},
    };
    for (const auto& c : cases) {
        expect_answer(normalize(c.input), c);
        // The conversion to a native path must refuse the same inputs with the same messages.
        if (!c.ok) expect_answer(to_path_buf(c.input), c);
    }
}

TEST(RelativePath, SegmentRulesAndDeviceNames) {
    EXPECT_EQ(validate_segment("").error(), kEmptyOrCurrent);
    EXPECT_EQ(validate_segment(".").error(), kEmptyOrCurrent);
    // A backslash inside a single segment is an error, whereas `normalize` takes it as a separator
    // and turns `a\b` into `a/b`.
    EXPECT_EQ(validate_segment("a\\b").error(), kBackslash);
    EXPECT_TRUE(validate_segment("x.jpg"));
    // Case is ignored and only the part before the first dot counts, so `con.tar.gz` is reserved
    // while `.con`, with nothing before its dot, is not.
    for (const std::string reserved : {"CON", "con.tar.gz", "Aux", "COM9", "lpt1.x"})
        EXPECT_TRUE(is_reserved_windows_device_name(reserved)) << reserved;
    for (const std::string free :
         {"", ".con", "CONSOLE", "COM", "COM0", "COM10", "AUX1", "LPT\xC2\xB4", "CO"})
        EXPECT_FALSE(is_reserved_windows_device_name(free)) << free;
}

TEST(RelativePath, SerializeWalksNativeComponents) {
    // Native paths are read component by component, so doubled and trailing slashes and a later
    // `.` vanish, though `normalize` refuses `a//b`. A leading `.` is still refused. The backslash
    // is an ordinary filename character here and has no form in the relative text.
    const std::vector<Case> cases = {
        {"a/./b", "a/b", true},
        {"a//b", "a/b", true},
        {"a/b/", "a/b", true},
        {"a/b/.", "a/b", true},
        {"Fotos/IMG_0001.JPG", "Fotos/IMG_0001.JPG", true},
        {"./a", kCurrent, false},
        {".", kCurrent, false},
        {"/a", kAbsolute, false},
        {"", kEmptyPath, false},
        {"a/..", kParent, false},
        {"../a", kParent, false},
        {"photo.", kTrailing, false},
        {"a\\b.jpg", kBackslash, false},
        {"x:y", kColon, false},
        {"Fotos/nul.txt", kDevice, false},
        {"ok/bad\xFF.jpg", kNotUtf8, false},
    };
    for (const auto& c : cases)
        expect_answer(serialize(fs::path(c.input)), c);
}

TEST(RelativePath, AcceptedPathsRoundTrip) {
    for (const std::string native :
         {"a", "a/b/c.jpg", "a//b/./c", ".hidden/x y/ü.png", "tab\there/q?.md", "a/b/"}) {
        auto text = serialize(fs::path(native));
        ASSERT_TRUE(text) << native;
        // Serialised text is already in normal form, so normalising it must change nothing.
        EXPECT_EQ(normalize(*text).value(), *text);
        auto back = to_path_buf(*text);
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->is_relative());
        std::vector<std::string> original, rebuilt;
        // Iterating a path yields `.` for a dot component and an empty part after a trailing
        // slash. Both are skipped here, so `a//b/./c` gives a, b, c; the rebuilt path is not
        // filtered and must contain neither.
        for (const auto& part : fs::path(native))
            if (!part.empty() && part != ".") original.push_back(part.string());
        for (const auto& part : *back)
            rebuilt.push_back(part.string());
        EXPECT_EQ(rebuilt, original) << native;
        EXPECT_EQ(serialize(*back).value(), *text);
    }
    // The backslash has to split the text into two components; kept as a character, it would give
    // a single file name.
    auto split = to_path_buf("a\\b");
    ASSERT_TRUE(split);
    EXPECT_EQ(std::vector<fs::path>(split->begin(), split->end()), (std::vector<fs::path>{"a", "b"}));
}

} // namespace
} // namespace kestrova::relative_path
