#pragma once

// A pull parser for binary FBX (versions 7000..7999): node start and end events in file order, attributes
// loaded one at a time, unloaded ones skipped by their length. Node records carry 32-bit offsets below
// version 7500 and 64-bit ones from 7500. Every length is checked against its record and the file end
// before it is used; an array's element count is checked against the caller's cap before anything is
// allocated or inflated, and a zlib array must inflate to exactly count x element size bytes.

#include "core/result.hpp"
#include "scene3d/model_file.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrova::fbx_binary {

struct StartNode {
    std::string name;
};
struct EndNode {};
struct EndOfFile {};
using Event = std::variant<StartNode, EndNode, EndOfFile>;

// A loader's failure: `damaged` when the file itself is broken (lengths, zlib), else a refusal of the
// attribute (type mismatch, over the cap) whose text the caller puts into its own message.
struct LoadFailure {
    bool damaged = false;
    std::string text;
};
template <class T> using Loaded = std::expected<std::optional<T>, LoadFailure>;

// Any single attribute. Arrays and raw data are not read; they answer Other with their kind.
struct Other {
    std::string kind;
};
using Value = std::variant<bool, std::int64_t, double, std::string, Other>;
// The integer attribute kinds are kept apart so callers can tell a number from a flag.
struct TypedValue {
    char code = 0;
    Value value;
};

struct ArrayLimit {
    std::size_t max_elements;
    const char* over_limit; // the loader's text for a count above the cap
    const char* expectation;
};

class Parser {
public:
    static constexpr std::size_t kBufferBytes = 8'192;

    // Checks signature and version; fails with the header's fault.
    static Result<Parser> open(scene3d::ModelFile&& file);

    std::uint32_t version() const { return version_; }
    Result<Event> next();

    Loaded<std::int64_t> load_integer();
    Loaded<std::string> load_string();
    Loaded<TypedValue> load_value();
    Loaded<std::vector<double>> load_float_array(const ArrayLimit& limit);
    Loaded<std::vector<std::int64_t>> load_integer_array(const ArrayLimit& limit);
    // An array's declared element count; the elements are passed over, not read or inflated.
    Loaded<std::uint32_t> load_array_count();

private:
    struct Open {
        std::uint64_t end;            // of the whole record
        std::uint64_t attributes_end; // of its attribute list
        std::uint64_t attributes_left;
        std::uint64_t cursor; // the next attribute
    };
    Parser(scene3d::BufferedModelReader&& reader, std::uint32_t version)
        : reader_(std::move(reader)), version_(version) {}

    Result<std::optional<char>> next_code();
    Result<std::uint64_t> read_uint(std::size_t bytes);
    Result<void> read_bytes(void* out, std::size_t size);
    Result<void> skip_attribute(char code);
    Loaded<std::vector<std::uint8_t>> load_array_bytes(const ArrayLimit& limit, char narrow, char wide,
                                                       char& code);
    Result<std::vector<std::uint8_t>> read_array(std::uint32_t element_bytes, const ArrayLimit& limit,
                                                 std::uint32_t& count, bool& over);

    scene3d::BufferedModelReader reader_;
    std::uint32_t version_;
    std::vector<Open> open_;
    bool in_attributes_ = false; // a node just started: its attributes come before its children
    bool finished_ = false;
};

} // namespace kestrova::fbx_binary
