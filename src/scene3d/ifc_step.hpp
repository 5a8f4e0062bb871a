#pragma once

// Our own reader of STEP physical files (the text form IFC models are stored in), enough for the viewer:
//
// - find_data_start: the first byte after the "DATA;" keyword, skipping strings and comments of the header;
// - scan_entities: one pass over "#id = TYPE(...);" records, giving each identifier, type name and the byte
//   range of its parameters; strings (with '' escapes), comments and nested lists are skipped by bytes, so
//   nothing inside them can end a record early. Malformed or oversized identifiers are counted, not fatal;
// - EntityIndex: identifier -> byte range, open addressing, presized from the file size;
// - decode_parameters: one record's parameters as values (null, derived, integer, real, string, enumeration,
//   reference, binary, list, typed value), lists at most kMaxDepth deep;
// - length_unit_scale: the model's length unit in metres (SI prefixes, conversion-based units).

#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::ifc_step {

inline constexpr std::size_t kMaxDepth = 64;
inline constexpr std::size_t kMaxIndexPresize = 2'000'001;

struct ByteRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// One record as the scan meets it. `type` is upper case as written; a complex record "(A(..)B(..))" has an
// empty type and its whole bracket as parameters.
struct Entity {
    std::uint32_t id = 0;
    std::string_view type;
    ByteRange parameters; // between the outer brackets
};

struct ScanDiagnostics {
    std::uint64_t entities = 0;
    std::uint64_t malformed_ids = 0;     // "#" without digits, "#0", letters after the digits
    std::uint64_t oversized_ids = 0;     // above 4,294,967,295
    std::uint64_t malformed_records = 0; // no "=", no bracket, unclosed, nested too deep
    bool identifier_errors() const { return malformed_ids + oversized_ids > 0; }
};

// The byte after "DATA;" outside strings and comments, or nothing.
std::optional<std::size_t> find_data_start(std::string_view bytes);

namespace detail {
// Parses one record starting at `pos` (at '#'); advances `pos` past its ';' or to the resync point.
enum class Step { Entity, Skipped, End };
Step next_entity(std::string_view bytes, std::size_t& pos, Entity& out, ScanDiagnostics& diag);
} // namespace detail

// Calls visit(const Entity&) for every well-formed record from `start` to "ENDSEC;" or the end of the bytes.
template <class F> ScanDiagnostics scan_entities(std::string_view bytes, std::size_t start, F&& visit) {
    ScanDiagnostics diag;
    std::size_t pos = start;
    Entity entity;
    for (;;) {
        const auto step = detail::next_entity(bytes, pos, entity, diag);
        if (step == detail::Step::End) break;
        if (step == detail::Step::Entity) {
            ++diag.entities;
            visit(static_cast<const Entity&>(entity));
        }
    }
    return diag;
}

// Identifier -> parameter range. A later record with the same identifier replaces the earlier one.
// Identifiers below four times the expected count (files number their records densely) sit in a vector
// by identifier; the rest in an open-addressing table.
inline constexpr std::size_t kMaxDenseIds = 8'000'004;
class EntityIndex {
public:
    explicit EntityIndex(std::size_t expected);
    // True when the identifier is new.
    bool insert(std::uint32_t id, ByteRange range);
    std::optional<ByteRange> find(std::uint32_t id) const;
    std::size_t size() const { return size_; }

private:
    struct Slot {
        std::uint32_t id = 0; // 0 marks an empty slot: identifiers start at 1
        ByteRange range;
    };
    bool insert_sparse(std::uint32_t id, ByteRange range);
    void grow();
    std::vector<ByteRange> dense_; // end == 0 marks a free entry: parameters never end at byte 0
    std::size_t dense_limit_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t sparse_ = 0;
    std::size_t size_ = 0;
};

// Presize for one record per 50 bytes, at most kMaxIndexPresize.
std::size_t index_presize(std::uint64_t file_size);

enum class Kind : std::uint8_t { Null, Derived, Integer, Real, String, Enum, Ref, Binary, List, Typed };

struct Value {
    Kind kind = Kind::Null;
    std::uint32_t ref = 0;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;         // string (escapes undone), enumeration without dots, typed value's type
    std::vector<Value> items; // list items; a typed value's single argument

    bool is_null() const { return kind == Kind::Null || kind == Kind::Derived; }
    // Integer or real as a double.
    std::optional<double> number() const;
    // A typed value's inner value, else the value itself.
    const Value& untyped() const { return kind == Kind::Typed && !items.empty() ? items.front() : *this; }
};

// The parameters of one record: the values between its outer brackets.
Result<std::vector<Value>> decode_parameters(std::string_view bytes, ByteRange range);

// A decoder bound to the file bytes and the index.
class Decoder {
public:
    Decoder(std::string_view bytes, const EntityIndex& index) : bytes_(bytes), index_(index) {}
    // The record's type name and parameters; fails for an unknown identifier or a malformed record.
    struct Record {
        std::string type;
        std::vector<Value> parameters;
    };
    Result<Record> decode(std::uint32_t id) const;
    std::string_view bytes() const { return bytes_; }

private:
    std::string_view bytes_;
    const EntityIndex& index_;
};

// The model's length unit in metres: the LENGTHUNIT of the first unit assignment (an SI unit with its
// prefix, or a conversion-based unit over one); 1 when absent or unreadable. `assignments` are the ids of
// IFCUNITASSIGNMENT records. The plane angle unit (radians per unit) comes the same way.
struct UnitScales {
    double length = 1;
    double plane_angle = 1;
};
UnitScales unit_scales(const Decoder& decoder, const std::vector<std::uint32_t>& assignments);

} // namespace kestrova::ifc_step
