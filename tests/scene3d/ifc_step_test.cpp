/*
 * Runs the STEP reader on small texts built in memory and compares what it reports. The path is
 * that of a real read: find_data_start gives the offset behind the header, scan_entities reports
 * records from there with the byte range of their parameters, and decode_parameters turns such a
 * range into typed values. The last tests put the ranges into an EntityIndex, which a Decoder uses
 * to follow references between records when unit_scales works out the length and angle units.
 * Ranges are offsets into the scanned text, so text and ranges must stay together.
 */
#include "scene3d/ifc_step.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace kestrova::ifc_step {
namespace {

// The keyword stands here once in a string and once in a comment, so a search that stops at either
// makes the tests built on file() fail too.
const std::string kHeader =
    "ISO-10303-21;\nHEADER;\nFILE_NAME('has DATA; inside',/* DATA; */'x');\nENDSEC;\n";

std::string file(const std::string& data) {
    return kHeader + "DATA;\n" + data + "ENDSEC;\nEND-ISO-10303-21;\n";
}

struct Scanned {
    std::map<std::uint32_t, std::string> types;
    std::map<std::uint32_t, std::string> parameters;
    ScanDiagnostics diag;
};

// Copies the reported type and parameter text into maps by id. A repeated id would overwrite its
// entry, so the number of records is read from diag.entities. Without a data section the scan
// starts at the end of the text and the expectation reports it.
Scanned scan(const std::string& bytes) {
    Scanned out;
    const auto start = find_data_start(bytes);
    EXPECT_TRUE(start.has_value());
    out.diag = scan_entities(bytes, start.value_or(bytes.size()), [&](const Entity& e) {
        out.types[e.id] = std::string(e.type);
        out.parameters[e.id] = bytes.substr(e.parameters.begin, e.parameters.end - e.parameters.begin);
    });
    return out;
}

TEST(IfcStep, DataStartSkipsTheHeadersStringsAndComments) {
    const std::string bytes = file("#1=IFCWALL('a');\n");
    const auto start = find_data_start(bytes);
    ASSERT_TRUE(start);
    // The offset lies directly behind the semicolon of the keyword, so the line feed is still part
    // of the data.
    EXPECT_EQ(bytes.substr(*start, 4), "\n#1=");
    EXPECT_FALSE(find_data_start("ISO-10303-21;\nHEADER;\nFILE_NAME('DATA;');\n"));
    // The keyword must be a word of its own; as the tail of a longer name it does not count.
    EXPECT_FALSE(find_data_start("METADATA;"));
}

TEST(IfcStep, ScanKeepsRecordsWholeAcrossStringsCommentsAndBrackets) {
    // The string in #1 holds a doubled quote, a bracket, a semicolon and the start of a record,
    // and the comment holds a whole record. Exactly 3 entities show that neither #2 nor #3 was
    // taken from there.
    const auto s = scan(file("#1 = IFCWALL('it''s ); #2=X(', /* ; #3=Y(); */ (1,(2,3)), \"0FF\");\n"
                             "#20=IFCSLAB($,*,.T.,IFCLENGTHMEASURE(2.5));\n"
                             "#7=(IFCA(1)IFCB(2));\n"));
    EXPECT_EQ(s.diag.entities, 3u);
    EXPECT_EQ(s.types.at(1), "IFCWALL");
    EXPECT_EQ(s.parameters.at(1), "'it''s ); #2=X(', /* ; #3=Y(); */ (1,(2,3)), \"0FF\"");
    EXPECT_EQ(s.types.at(20), "IFCSLAB");
    // A record made of several typed parts has no single type name; it still counts as an entity,
    // with an empty type.
    EXPECT_EQ(s.types.at(7), "");
    EXPECT_FALSE(s.diag.identifier_errors());
}

TEST(IfcStep, BadIdentifiersAreCountedAndTheScanGoesOn) {
    struct Case {
        std::string record;
        std::uint64_t malformed, oversized, broken;
    };
    // 4294967296 is 2^32, one more than an id can hold, and 0 is no valid id. The semicolon inside
    // the quotes is the control row without an error. In the last row a bracket stays open, and
    // the scan must still give up on that record alone.
    const std::vector<Case> cases = {
        {"#=IFCWALL();", 1, 0, 0},           {"#0=IFCWALL();", 1, 0, 0}, {"#12a=IFCWALL();", 1, 0, 0},
        {"#4294967296=IFCWALL();", 0, 1, 0}, {"#5 IFCWALL();", 0, 0, 1}, {"#5=IFCWALL(';');", 0, 0, 0},
        {"#5=IFCWALL((1,2);", 0, 0, 1},
    };
    for (const auto& c : cases) {
        const auto s = scan(file(c.record + "\n#9=IFCSLAB(1);\n"));
        EXPECT_EQ(s.diag.malformed_ids, c.malformed) << c.record;
        EXPECT_EQ(s.diag.oversized_ids, c.oversized) << c.record;
        EXPECT_EQ(s.diag.malformed_records, c.broken) << c.record;
        // Record #9 follows the bad one in each row, so finding it proves that the scan picked up
        // again.
        EXPECT_EQ(s.types.count(9), 1u) << c.record;
    }
    EXPECT_EQ(scan(file("#4294967295=IFCWALL();")).types.count(4294967295u), 1u);
}

std::string nested(std::size_t depth) {
    return std::string(depth, '(') + "1" + std::string(depth, ')');
}

// The brackets of the record itself are not counted: 64 lists inside X( ) pass and 65 make the
// record malformed.
TEST(IfcStep, ListsNestSixtyFourDeepAndNoDeeper) {
    for (const std::size_t depth : {std::size_t{64}, std::size_t{65}}) {
        const std::string bytes = file("#1=X(" + nested(depth) + ");\n");
        const auto s = scan(bytes);
        if (depth == 64) {
            ASSERT_EQ(s.diag.entities, 1u);
            // scan() keeps only a copy of the parameter text, so its range in the file is worked
            // out again from the place of the opening bracket.
            const std::size_t at = bytes.find("X(") + 2;
            auto v = decode_parameters(bytes, {at, at + s.parameters.at(1).size()});
            ASSERT_TRUE(v) << v.error();
        } else {
            EXPECT_EQ(s.diag.entities, 0u);
            EXPECT_EQ(s.diag.malformed_records, 1u);
        }
    }
    // The decoder is called without a scan before it, so it has to keep the depth limit by itself.
    const std::string deep = nested(65);
    EXPECT_FALSE(decode_parameters(deep, {0, deep.size()}));
}

TEST(IfcStep, ValuesDecodeByKind) {
    const std::string text =
        "$,*,-12,1.,1.5E-3,-2.E2,'a''b',.METRE.,#42,\"3FF\",(1,#2,()),IFCLENGTHMEASURE(0.25),.T.";
    auto v = decode_parameters(text, {0, text.size()});
    ASSERT_TRUE(v) << v.error();
    // Commas inside the list and inside the typed value do not separate parameters, which leaves
    // 13.
    ASSERT_EQ(v->size(), 13u);
    const auto& p = *v;
    EXPECT_EQ(p[0].kind, Kind::Null);
    EXPECT_EQ(p[1].kind, Kind::Derived);
    EXPECT_EQ(p[2].integer, -12);
    EXPECT_EQ(p[3].real, 1.0);
    EXPECT_EQ(p[4].real, 1.5e-3);
    EXPECT_EQ(p[5].real, -200.0);
    EXPECT_EQ(p[6].text, "a'b");
    EXPECT_EQ(p[7].kind, Kind::Enum);
    EXPECT_EQ(p[7].text, "METRE");
    EXPECT_EQ(p[8].ref, 42u);
    EXPECT_EQ(p[9].kind, Kind::Binary);
    ASSERT_EQ(p[10].items.size(), 3u);
    EXPECT_EQ(p[10].items[1].ref, 2u);
    EXPECT_EQ(p[10].items[2].kind, Kind::List);
    // A typed value keeps its type name as text, and number() reads the value in its brackets.
    EXPECT_EQ(p[11].text, "IFCLENGTHMEASURE");
    EXPECT_EQ(p[11].number(), 0.25);
    EXPECT_EQ(p[12].text, "T");

    // Among these are a trailing comma, a missing one, a type name without brackets and 1e999,
    // which is too large for a double.
    for (const std::string bad : {"1,", "'open", "#", "#x", "(1 2)", "1.5.5", "IFCX 3", "1e999"})
        EXPECT_FALSE(decode_parameters(bad, {0, bad.size()})) << bad;
}

TEST(IfcStep, IndexGrowsAndALaterRecordReplacesAnEarlierOne) {
    EntityIndex index(index_presize(100));
    // A start sized for 100 is far too small for 5000 entries, so the table has to grow while it
    // is filled. The factor spreads the ids; the largest, 39,595,000, still fits 32 bits.
    for (std::uint32_t id = 1; id <= 5000; ++id)
        EXPECT_TRUE(index.insert(id * 7919u, {id, id + 1}));
    // False means that the id was already there, yet the new range is stored: begin goes from 1 to
    // 9 and the size stays 5000.
    EXPECT_FALSE(index.insert(7919u, {9, 10}));
    EXPECT_EQ(index.size(), 5000u);
    EXPECT_EQ(index.find(7919u)->begin, 9u);
    EXPECT_EQ(index.find(2 * 7919u)->begin, 2u);
    EXPECT_FALSE(index.find(1));
    EXPECT_EQ(index_presize(1000), 20u);
    EXPECT_EQ(index_presize(std::uint64_t{1} << 40), kMaxIndexPresize);
}

// The index has to be complete before units are resolved, because a record may refer to one
// further down, as #4 does to #5 in a case below.
UnitScales scales_of(const std::string& data) {
    const std::string bytes = file(data);
    EntityIndex index(16);
    std::vector<std::uint32_t> assignments;
    scan_entities(bytes, *find_data_start(bytes), [&](const Entity& e) {
        index.insert(e.id, e.parameters);
        if (e.type == "IFCUNITASSIGNMENT") assignments.push_back(e.id);
    });
    return unit_scales(Decoder(bytes, index), assignments);
}

TEST(IfcStep, LengthUnitInMetres) {
    struct Case {
        std::string data;
        double length;
    };
    // Without units the scale is 1. An area unit ahead of the length unit is passed over. The foot
    // is followed from #5 through #4 to #1 and gives 0.3048 * 1. Record #9 does not exist, and
    // that must not spoil the result.
    const std::vector<Case> cases = {
        {"", 1},
        {"#1=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);#2=IFCUNITASSIGNMENT((#1));", 1},
        {"#1=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);#3=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);"
         "#2=IFCUNITASSIGNMENT((#1,#3));",
         1e-3},
        {"#1=IFCSIUNIT(*,.LENGTHUNIT.,.CENTI.,.METRE.);#2=IFCUNITASSIGNMENT((#1));", 1e-2},
        {"#1=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);#4=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#1);"
         "#5=IFCCONVERSIONBASEDUNIT(#9,.LENGTHUNIT.,'FOOT',#4);#2=IFCUNITASSIGNMENT((#5));",
         0.3048},
        // A conversion unit pointing at itself must not loop.
        {"#4=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(2.),#5);#5=IFCCONVERSIONBASEDUNIT(#9,.LENGTHUNIT.,'X',#4);"
         "#2=IFCUNITASSIGNMENT((#5));",
         1},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(scales_of(c.data).length, c.length) << c.data;

    // The angle takes the same way through conversion unit and measure to the radian; the factor
    // is pi / 180.
    const auto degrees = scales_of("#1=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);"
                                   "#4=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.017453292519943295),#1);"
                                   "#5=IFCCONVERSIONBASEDUNIT(#9,.PLANEANGLEUNIT.,'DEGREE',#4);"
                                   "#2=IFCUNITASSIGNMENT((#5));");
    EXPECT_NEAR(degrees.plane_angle, M_PI / 180, 1e-15);
}

} // namespace
} // namespace kestrova::ifc_step
