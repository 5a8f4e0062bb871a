#pragma once

// A small reader of the TIFF/EXIF directory structure: IFD 0 with its Exif and GPS sub-directories, and the
// containers that carry such a block (JPEG APP1, PNG eXIf, WebP EXIF, TIFF-based RAW). It keeps only the
// fields it is asked for, as raw bytes, so that every reading rule runs on one representation whichever
// reader found the block.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrova::metadata::tiff {

enum class Dir : std::uint8_t { Image, Exif, Gps };

// TIFF field types (the numbers are the format's).
enum Type : std::uint16_t {
    kByte = 1,
    kAscii = 2,
    kShort = 3,
    kLong = 4,
    kRational = 5,
    kUndefined = 7,
};

struct Rational {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
};

struct Field {
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> data; // the value bytes in the block's byte order
};

// The fields of one block, addressed by directory and tag.
class Fields {
public:
    explicit Fields(bool big_endian = false) : big_endian_(big_endian) {}

    void put(Dir dir, std::uint16_t tag, Field field);
    const Field* find(Dir dir, std::uint16_t tag) const;
    bool empty() const { return fields_.empty(); }

    // The strings of an ASCII field: the bytes split at NUL, a final terminator ending the last string.
    std::optional<std::vector<std::string>> ascii(Dir dir, std::uint16_t tag) const;
    // The index-th value of a RATIONAL field.
    std::optional<Rational> rational(Dir dir, std::uint16_t tag, std::uint32_t index) const;
    // The first value of a BYTE, SHORT or LONG field, widened.
    std::optional<std::uint32_t> first_unsigned(Dir dir, std::uint16_t tag) const;

private:
    std::uint32_t u32(const std::uint8_t* p) const;
    std::uint16_t u16(const std::uint8_t* p) const;

    bool big_endian_;
    std::unordered_map<std::uint32_t, Field> fields_;
};

// The tags a caller wants kept; every other entry is only stepped over.
struct Wanted {
    std::vector<std::uint16_t> image;
    std::vector<std::uint16_t> exif;
    std::vector<std::uint16_t> gps;
};

// Parses a TIFF block held in memory (from its "II"/"MM" header on).
std::optional<Fields> parse_block(std::span<const std::uint8_t> block, const Wanted& wanted);

enum class Container { Jpeg, Png, WebP, Tiff, Unknown };

struct FileReading {
    Container container = Container::Unknown;
    std::optional<Fields> fields; // absent: no block found or it could not be parsed
};

// Finds and parses the EXIF block of a file. A container this reader does not know answers Unknown, so
// the caller can hand the file to a fuller reader.
FileReading read_file(const std::filesystem::path& file, const Wanted& wanted);
// The same from a descriptor the caller opened (and keeps).
FileReading read_opened(int fd, const Wanted& wanted);

} // namespace kestrova::metadata::tiff
