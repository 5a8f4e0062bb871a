/*
 * Finds the EXIF block in an image file and extracts selected fields from it. The leading bytes
 * decide the container; a walker for JPEG, PNG or WebP then locates the block and gives the parser
 * a window onto it, while a TIFF file is parsed from its start. The parser reads through the
 * Source interface, so memory, files and windows share the same bounds rules. Values are copied
 * into Fields in the block's byte order and decoded only when an accessor asks, so the result
 * outlives its source.
 */
#include "metadata/tiff_reader.hpp"

#include "core/byte_order.hpp"
#include "core/fd.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova::metadata::tiff {
namespace {

// These two entries of the image directory hold the offset of a sub-directory rather than a value.
constexpr std::uint16_t kExifPointer = 0x8769;
constexpr std::uint16_t kGpsPointer = 0x8825;
// A kept value larger than this is no capture field; refusing it bounds what a hostile file can allocate.
constexpr std::uint32_t kMaxFieldBytes = 64 * 1024;
// Blocks held in memory (PNG and WebP chunks); JPEG segments are bounded by their 16-bit length anyway.
constexpr std::uint32_t kMaxChunkBytes = 16 * 1024 * 1024;

// The directory fills the upper 16 bits and the tag the lower, so equal tag numbers in different
// directories stay apart: tag 2 in Dir::Gps (2) becomes 0x20002.
std::uint32_t key_of(Dir dir, std::uint16_t tag) {
    return (static_cast<std::uint32_t>(dir) << 16) | tag;
}

// Bytes per value of a type. Zero marks an unknown type, which makes read_ifd skip the entry, as
// its length cannot be worked out.
unsigned type_size(std::uint16_t type) {
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
        return 1;
    case 3:
    case 8:
        return 2;
    case 4:
    case 9:
    case 11:
    case 13:
        return 4;
    case 5:
    case 10:
    case 12:
        return 8;
    default:
        return 0;
    }
}

// Random access to the bytes a block lives in: memory, or an open file read through one 8 KiB buffer.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Succeeds only if all n bytes lie inside the source. After false, out must not be used:
    // FileSource may already have filled part of it.
    virtual bool read(std::uint64_t offset, void* out, std::size_t n) = 0;
};

// Only views the bytes; the caller must keep them alive while the source is in use.
class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read(std::uint64_t offset, void* out, std::size_t n) override {
        // Written as a subtraction because offset + n could wrap around and pass the test.
        if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
        std::memcpy(out, bytes_.data() + offset, n);
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// Owns the descriptor.
class FileSource final : public Source {
public:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const override { return size_; }
    // Copies piece by piece when a read crosses the buffer's end. With bytes 0 to 8191 buffered,
    // 12 bytes at 8188 take 4 from the buffer, then a refill at 8192 supplies the other 8.
    bool read(std::uint64_t offset, void* out, std::size_t n) override {
        if (offset > size_ || n > size_ - offset) return false;
        auto* dst = static_cast<std::uint8_t*>(out);
        while (n > 0) {
            // The buffer length starts at 0, so the first read always lands here and fills it.
            if (offset < buffer_start_ || offset >= buffer_start_ + buffer_len_) {
                if (!fill(offset)) return false;
            }
            const std::size_t in_buffer = buffer_start_ + buffer_len_ - offset;
            const std::size_t take = std::min(n, in_buffer);
            std::memcpy(dst, buffer_.data() + (offset - buffer_start_), take);
            dst += take;
            offset += take;
            n -= take;
        }
        return true;
    }

private:
    bool fill(std::uint64_t offset) {
        ssize_t got;
        do {
            got = ::pread(fd_.get(), buffer_.data(), buffer_.size(), static_cast<off_t>(offset));
        } while (got < 0 && errno == EINTR);
        // Zero bytes means the file has become shorter than the size taken at opening. Failing
        // here keeps the loop in read from spinning without progress.
        if (got <= 0) return false;
        buffer_start_ = offset;
        buffer_len_ = static_cast<std::size_t>(got);
        return true;
    }

    Fd fd_;
    std::uint64_t size_;
    std::array<std::uint8_t, 8192> buffer_{};
    std::uint64_t buffer_start_ = 0;
    std::size_t buffer_len_ = 0;
};

// A window [base, base + length) of another source; TIFF offsets count from its start.
class SubSource final : public Source {
public:
    SubSource(Source& inner, std::uint64_t base, std::uint64_t length)
        : inner_(inner), base_(base), length_(length) {}
    std::uint64_t size() const override { return length_; }
    bool read(std::uint64_t offset, void* out, std::size_t n) override {
        // Keeps offsets inside the block from reaching neighbouring file data. A declared length
        // that runs past the end of the file is caught by the inner source's own check.
        if (offset > length_ || n > length_ - offset) return false;
        return inner_.read(base_ + offset, out, n);
    }

private:
    Source& inner_;
    std::uint64_t base_;
    std::uint64_t length_;
};

// Keeps references to the source and the wanted lists, so both must outlive it.
class Parser {
public:
    Parser(Source& source, const Wanted& wanted) : source_(source), wanted_(wanted) {}

    // The byte order has to be settled first, since the magic number, the directory offset and
    // everything after them are decoded with it. No result is returned if the header or the image
    // directory cannot be read; an image directory with no wanted tags still gives an empty
    // Fields.
    std::optional<Fields> run() {
        std::array<std::uint8_t, 8> header{};
        if (!source_.read(0, header.data(), header.size())) return std::nullopt;
        if (header[0] == 'I' && header[1] == 'I')
            big_endian_ = false;
        else if (header[0] == 'M' && header[1] == 'M')
            big_endian_ = true;
        else
            return std::nullopt;
        if (u16(header.data() + 2) != 42) return std::nullopt;
        Fields fields(big_endian_);
        std::optional<std::uint32_t> exif_at, gps_at;
        if (!read_ifd(u32(header.data() + 4), Dir::Image, wanted_.image, fields, &exif_at, &gps_at))
            return std::nullopt;
        // A damaged sub-directory costs its own fields only, as fuller readers also keep what they could
        // read.
        if (exif_at) read_ifd(*exif_at, Dir::Exif, wanted_.exif, fields, nullptr, nullptr);
        if (gps_at) read_ifd(*gps_at, Dir::Gps, wanted_.gps, fields, nullptr, nullptr);
        return fields;
    }

private:
    std::uint16_t u16(const std::uint8_t* p) const { return big_endian_ ? load_be16(p) : load_le16(p); }
    std::uint32_t u32(const std::uint8_t* p) const { return big_endian_ ? load_be32(p) : load_le32(p); }

    // A directory is a 2-byte count followed by 12-byte entries: tag, type, value count, and the
    // value or its offset. In a directory at offset 8, entry 3 starts at 8 + 2 + 36 = 46.
    // Sub-directories are read with null exif_at and gps_at, so pointers inside them are not
    // followed and a file cannot send the parser round in circles.
    bool read_ifd(std::uint32_t offset, Dir dir, const std::vector<std::uint16_t>& wanted, Fields& fields,
                  std::optional<std::uint32_t>* exif_at, std::optional<std::uint32_t>* gps_at) {
        std::array<std::uint8_t, 2> count_bytes{};
        // Offset 0 is the TIFF header itself, so it cannot be a directory.
        if (offset == 0 || !source_.read(offset, count_bytes.data(), 2)) return false;
        const std::uint16_t count = u16(count_bytes.data());
        for (std::uint16_t i = 0; i < count; ++i) {
            std::array<std::uint8_t, 12> entry{};
            if (!source_.read(std::uint64_t{offset} + 2 + std::uint64_t{i} * 12, entry.data(), entry.size()))
                return i > 0; // a truncated table keeps the entries before the cut
            const std::uint16_t tag = u16(entry.data());
            const std::uint16_t type = u16(entry.data() + 2);
            const std::uint32_t n = u32(entry.data() + 4);
            // Pointers are picked up before the wanted filter, so callers need not ask for these
            // tags. If one is repeated, the last one counts, unlike ordinary fields.
            if (exif_at && tag == kExifPointer && (type == kLong || type == 13) && n >= 1)
                *exif_at = u32(entry.data() + 8);
            if (gps_at && tag == kGpsPointer && (type == kLong || type == 13) && n >= 1)
                *gps_at = u32(entry.data() + 8);
            if (std::find(wanted.begin(), wanted.end(), tag) == wanted.end()) continue;
            if (fields.find(dir, tag)) continue; // the first entry of a tag wins
            const unsigned unit = type_size(type);
            if (unit == 0) continue;
            // Computed in 64 bits: a 32-bit count times 8 could wrap to a small number and slip
            // under the limit.
            const std::uint64_t bytes = std::uint64_t{unit} * n;
            // A skipped entry is not stored, so a later entry with the same tag can still supply
            // the value.
            if (bytes > kMaxFieldBytes) continue;
            Field field{.type = type, .count = n, .data = std::vector<std::uint8_t>(bytes)};
            if (bytes == 0) {
                // An entry without values: memcpy must not see the empty vector's null data.
            } else if (bytes <= 4) {
                // Values of up to four bytes sit in the entry itself, from its first value byte
                // on. Two SHORTs fit there; a single RATIONAL takes 8 bytes and is found through
                // the offset instead.
                std::memcpy(field.data.data(), entry.data() + 8, bytes);
            } else if (!source_.read(u32(entry.data() + 8), field.data.data(), bytes)) {
                continue;
            }
            fields.put(dir, tag, std::move(field));
        }
        return true;
    }

    Source& source_;
    const Wanted& wanted_;
    bool big_endian_ = false;
};

// Offsets in the block count from base. The window may be a local because Fields holds copies of
// the values.
std::optional<Fields> parse_window(Source& file, std::uint64_t base, std::uint64_t length,
                                   const Wanted& wanted) {
    SubSource window(file, base, length);
    return Parser(window, wanted).run();
}

// JPEG: markers up to the first scan; the first APP1 segment that starts with "Exif\0\0" holds the block.
std::optional<Fields> jpeg_block(Source& file, const Wanted& wanted) {
    // Skips the two-byte start marker that read_fd has already matched.
    std::uint64_t at = 2;
    for (;;) {
        std::array<std::uint8_t, 4> marker{};
        if (!file.read(at, marker.data(), 2)) return std::nullopt;
        if (marker[0] != 0xFF) return std::nullopt;
        if (marker[1] == 0xFF) { // fill byte
            ++at;
            continue;
        }
        const std::uint8_t code = marker[1];
        // These markers stand alone without a length, so only their two bytes are skipped.
        if (code == 0xD8 || (code >= 0xD0 && code <= 0xD7) || code == 0x01) {
            at += 2;
            continue;
        }
        // At the end of the image or the start of scan data, the search is over.
        if (code == 0xD9 || code == 0xDA) return std::nullopt;
        if (!file.read(at + 2, marker.data() + 2, 2)) return std::nullopt;
        const std::uint32_t length = (std::uint32_t{marker[2]} << 8) | marker[3];
        // The length counts its own two bytes, so a smaller value is invalid.
        if (length < 2) return std::nullopt;
        // Eight bytes are the length field plus the six-byte identifier. The block starts at + 10,
        // after marker, length and identifier; a length of 256 leaves 248 bytes for it. An APP1
        // segment with another identifier is stepped over like other segments.
        if (code == 0xE1 && length >= 8) {
            std::array<std::uint8_t, 6> id{};
            if (file.read(at + 4, id.data(), id.size()) && std::memcmp(id.data(), "Exif\0\0", 6) == 0)
                return parse_window(file, at + 10, length - 8, wanted);
        }
        at += 2 + length;
    }
}

// Walks the chunks after the 8-byte signature. Each has a big-endian length, a type, its data and
// a 4-byte checksum, hence the step of 12 plus length. The position always grows, so a file
// without IEND ends the loop through a failed read.
std::optional<Fields> png_block(Source& file, const Wanted& wanted) {
    std::uint64_t at = 8;
    for (;;) {
        std::array<std::uint8_t, 8> head{};
        if (!file.read(at, head.data(), head.size())) return std::nullopt;
        const std::uint32_t length = load_be32(head.data());
        if (std::memcmp(head.data() + 4, "eXIf", 4) == 0) {
            if (length > kMaxChunkBytes) return std::nullopt;
            return parse_window(file, at + 8, length, wanted);
        }
        if (std::memcmp(head.data() + 4, "IEND", 4) == 0) return std::nullopt;
        at += 12 + std::uint64_t{length};
    }
}

// Walks the RIFF chunks after the 12-byte header; here the type comes first and the length is
// little-endian.
std::optional<Fields> webp_block(Source& file, const Wanted& wanted) {
    std::uint64_t at = 12;
    for (;;) {
        std::array<std::uint8_t, 8> head{};
        if (!file.read(at, head.data(), head.size())) return std::nullopt;
        const std::uint32_t length = load_le32(head.data() + 4);
        if (std::memcmp(head.data(), "EXIF", 4) == 0) {
            if (length > kMaxChunkBytes) return std::nullopt;
            std::uint64_t base = at + 8, size = length;
            // Some writers keep the JPEG "Exif\0\0" prefix inside the chunk.
            std::array<std::uint8_t, 6> id{};
            if (size >= 6 && file.read(base, id.data(), id.size()) &&
                std::memcmp(id.data(), "Exif\0\0", 6) == 0) {
                base += 6;
                size -= 6;
            }
            return parse_window(file, base, size, wanted);
        }
        // Chunk data is padded to an even size: a length of 5 advances 8 + 5 + 1 = 14 bytes.
        at += 8 + std::uint64_t{length} + (length & 1);
    }
}

} // namespace

// Replaces an existing value; that the first entry wins is ensured by the check in read_ifd, not
// here.
void Fields::put(Dir dir, std::uint16_t tag, Field field) {
    fields_.insert_or_assign(key_of(dir, tag), std::move(field));
}

// The pointer refers into this object and must not be used after it is gone.
const Field* Fields::find(Dir dir, std::uint16_t tag) const {
    auto it = fields_.find(key_of(dir, tag));
    return it == fields_.end() ? nullptr : &it->second;
}

std::uint16_t Fields::u16(const std::uint8_t* p) const {
    return big_endian_ ? load_be16(p) : load_le16(p);
}
std::uint32_t Fields::u32(const std::uint8_t* p) const {
    return big_endian_ ? load_be32(p) : load_le32(p);
}

// The bytes "A\0B\0" give "A" and "B", "A\0\0" gives "A" and an empty string, and text without a
// final NUL is still returned. A field with no bytes gives an empty list, whereas a missing field
// or another type gives no result.
std::optional<std::vector<std::string>> Fields::ascii(Dir dir, std::uint16_t tag) const {
    const Field* f = find(dir, tag);
    if (!f || f->type != kAscii) return std::nullopt;
    std::vector<std::string> strings;
    std::string current;
    for (std::uint8_t b : f->data) {
        if (b == 0) {
            strings.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is emptied before the next one is
            // collected.
            current.clear();
        } else {
            current.push_back(static_cast<char>(b));
        }
    }
    if (!current.empty()) strings.push_back(std::move(current));
    return strings;
}

// Index 2 needs 24 bytes of data and reads bytes 16 to 23. A zero denominator is passed on, so
// callers must check before dividing.
std::optional<Rational> Fields::rational(Dir dir, std::uint16_t tag, std::uint32_t index) const {
    const Field* f = find(dir, tag);
    if (!f || f->type != kRational || index >= f->count || f->data.size() < (std::size_t{index} + 1) * 8)
        return std::nullopt;
    const std::uint8_t* p = f->data.data() + std::size_t{index} * 8;
    return Rational{.numerator = u32(p), .denominator = u32(p + 4)};
}

// Checks the data size as well as the count, because put accepts fields in which the two disagree.
std::optional<std::uint32_t> Fields::first_unsigned(Dir dir, std::uint16_t tag) const {
    const Field* f = find(dir, tag);
    if (!f || f->count == 0) return std::nullopt;
    switch (f->type) {
    case kByte:
        return f->data.empty() ? std::nullopt : std::optional<std::uint32_t>(f->data[0]);
    case kShort:
        return f->data.size() < 2 ? std::nullopt : std::optional<std::uint32_t>(u16(f->data.data()));
    case kLong:
        return f->data.size() < 4 ? std::nullopt : std::optional<std::uint32_t>(u32(f->data.data()));
    default:
        return std::nullopt;
    }
}

std::optional<Fields> parse_block(std::span<const std::uint8_t> block, const Wanted& wanted) {
    MemorySource source(block);
    return Parser(source, wanted).run();
}

namespace {

// Takes ownership of fd. A negative descriptor, from a failed open or duplication, gives the
// default reading: Unknown without fields.
FileReading read_fd(int fd, const Wanted& wanted) {
    if (fd < 0) return {};
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Built before the check for a regular file so that its destructor closes the descriptor on
    // that early return too.
    FileSource source(fd, regular ? static_cast<std::uint64_t>(st.st_size) : 0);
    if (!regular) return {};
    std::array<std::uint8_t, 12> magic{};
    // A file shorter than 12 bytes is read as far as it goes; the rest of magic stays zero, so the
    // comparisons below see defined bytes.
    if (!source.read(0, magic.data(), std::min<std::uint64_t>(magic.size(), source.size()))) return {};
    if (magic[0] == 0xFF && magic[1] == 0xD8) return {Container::Jpeg, jpeg_block(source, wanted)};
    if (std::memcmp(magic.data(), "\x89PNG\r\n\x1a\n", 8) == 0)
        return {Container::Png, png_block(source, wanted)};
    if (std::memcmp(magic.data(), "RIFF", 4) == 0 && std::memcmp(magic.data() + 8, "WEBP", 4) == 0)
        return {Container::WebP, webp_block(source, wanted)};
    if (std::memcmp(magic.data(), "II*\0", 4) == 0 || std::memcmp(magic.data(), "MM\0*", 4) == 0)
        return {Container::Tiff, Parser(source, wanted).run()};
    return {Container::Unknown, std::nullopt};
}

} // namespace

FileReading read_file(const std::filesystem::path& file, const Wanted& wanted) {
    return read_fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC), wanted);
}

// The duplicate shares the caller's file position, but pread does not move it.
FileReading read_opened(int fd, const Wanted& wanted) {
    // A copy of the descriptor: the reader closes its own, the caller keeps the one it opened.
    return read_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0), wanted);
}

} // namespace kestrova::metadata::tiff
