/*
 * Reads binary FBX as a stream of node events, with attribute values fetched on request. next()
 * keeps a stack of open nodes and decides from the read position whether a node starts, ends or
 * the file is over. After a start event the loaders take that node's attributes one by one, until
 * the following next() jumps past the remaining ones. Each loader follows the same path: next_code
 * reads the type byte, skip_attribute checks the length and moves the cursor on, and the loader
 * then seeks back to read the value.
 */
#include "scene3d/fbx_binary_parser.hpp"

#include "core/byte_order.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <bit>
#include <cstring>

namespace kestrova::fbx_binary {

namespace {

// The length is given explicitly because the signature contains zero bytes, at which a plain
// literal would be cut off: 20 characters plus 3 bytes.
constexpr std::string_view kMagic{"Kaydara FBX Binary  \0\x1a\x00", 23};
// The parser's own bound on open nodes; the readers stop far earlier.
constexpr std::size_t kMaxOpen = 1'024;

std::unexpected<LoadFailure> damaged(std::string text) {
    return std::unexpected(LoadFailure{true, std::move(text)});
}
std::unexpected<LoadFailure> refused(std::string text) {
    return std::unexpected(LoadFailure{false, std::move(text)});
}

// Callers run skip_attribute first, which rejects codes missing from this list, so "unknown" is
// just a fallback.
const char* kind_name(char code) {
    switch (code) {
    case 'Y':
        return "i16";
    case 'C':
        return "boolean";
    case 'I':
        return "i32";
    case 'L':
        return "i64";
    case 'F':
        return "f32";
    case 'D':
        return "f64";
    case 'S':
        return "string data";
    case 'R':
        return "binary data";
    case 'f':
        return "f32 array";
    case 'd':
        return "f64 array";
    case 'l':
        return "i64 array";
    case 'i':
        return "i32 array";
    case 'b':
        return "boolean array";
    default:
        return "unknown";
    }
}

// Zero means "not an array", and callers use it as that test as well as for the size.
std::uint32_t array_element_bytes(char code) {
    switch (code) {
    case 'f':
    case 'i':
        return 4;
    case 'd':
    case 'l':
        return 8;
    case 'b':
        return 1;
    default:
        return 0;
    }
}

} // namespace

Result<Parser> Parser::open(scene3d::ModelFile&& file) {
    scene3d::BufferedModelReader reader(std::move(file), kBufferBytes);
    // The 23 signature bytes are followed by a 4-byte little-endian version, hence 27.
    std::array<std::uint8_t, 27> head{};
    auto got = reader.read_exact(head.data(), head.size());
    if (!got) return fail(got.error());
    if (!*got) return fail("Dateikopf ist zu kurz");
    if (std::memcmp(head.data(), kMagic.data(), kMagic.size()) != 0) return fail("Signatur ist ungültig");
    const auto version = load_le32(head.data() + 23);
    if (version < 7000 || version > 7999)
        return fail(fmt::format("Version {} wird nicht unterstützt", version));
    return Parser(std::move(reader), version);
}

Result<void> Parser::read_bytes(void* out, std::size_t size) {
    auto got = reader_.read_exact(out, size);
    if (!got) return fail(got.error());
    if (!*got) return fail("Datei endet mitten in einem Eintrag");
    return {};
}

// Takes 4 or 8 bytes; any other width would be decoded as 32 bits.
Result<std::uint64_t> Parser::read_uint(std::size_t bytes) {
    std::array<std::uint8_t, 8> b{};
    if (auto r = read_bytes(b.data(), bytes); !r) return fail(r.error());
    return bytes == 8 ? load_le64(b.data()) : load_le32(b.data());
}

Result<Event> Parser::next() {
    if (finished_) return Event{EndOfFile{}};
    if (in_attributes_) {
        // Attributes the caller left unread are passed over by their declared length.
        if (auto s = reader_.seek(open_.back().attributes_end); !s) return fail(s.error());
        // From here on the loaders find no attributes until another node starts, because the
        // reader has moved on to the children.
        in_attributes_ = false;
    }
    const std::uint64_t limit = open_.empty() ? reader_.size() : open_.back().end;
    const std::uint64_t at = reader_.position();
    // A node without a closing record ends when its last byte is reached. This must be tested
    // before a header is read, or the next sibling would be taken for a child.
    if (!open_.empty() && at == limit) {
        open_.pop_back();
        return Event{EndNode{}};
    }
    const std::size_t width = version_ >= 7500 ? 8 : 4;
    // Three offsets and the name length byte: 3 * 4 + 1 = 13 bytes below version 7500, 3 * 8 + 1 =
    // 25 from there on.
    const std::uint64_t header = 3 * width + 1;
    if (header > limit - std::min(at, limit)) {
        if (open_.empty()) {
            finished_ = true; // no closing record: the file simply ends
            return Event{EndOfFile{}};
        }
        return fail(fmt::format("Knoten bei Byte {} ist abgeschnitten", at));
    }
    auto end = read_uint(width);
    if (!end) return fail(end.error());
    auto count = read_uint(width);
    if (!count) return fail(count.error());
    auto list = read_uint(width);
    if (!list) return fail(list.error());
    std::uint8_t name_length = 0;
    if (auto r = read_bytes(&name_length, 1); !r) return fail(r.error());
    if (*end == 0 && *count == 0 && *list == 0 && name_length == 0) {
        // The closing record of a child list, or of the top level.
        if (open_.empty()) {
            // Whatever follows the top-level closing record stays unread, and later calls keep
            // answering EndOfFile.
            finished_ = true;
            return Event{EndOfFile{}};
        }
        // The closing record has to fill the node exactly to its declared end; otherwise the
        // parent would go on reading at the wrong byte.
        if (reader_.position() != limit) return fail(fmt::format("Knotenende bei Byte {} passt nicht", at));
        open_.pop_back();
        return Event{EndNode{}};
    }
    const std::uint64_t body = at + header;
    // The order of tests keeps the unsigned subtractions from wrapping: end is compared with body
    // before body is subtracted, and the name length before it is taken off too. With a header at
    // 27 and 13 bytes long, body is 40; for end 60 and an 8-byte name, the attribute list may take
    // at most 12 bytes.
    if (*end > limit || *end < body || name_length > *end - body || *list > *end - body - name_length)
        return fail(fmt::format("Knotenlänge bei Byte {} ist ungültig", at));
    // Each attribute takes at least its type byte and one value byte.
    if (*count > *list) return fail(fmt::format("Attributzahl bei Byte {} ist ungültig", at));
    if (open_.size() >= kMaxOpen) return fail("Knoten sind zu tief verschachtelt");
    std::string name(name_length, '\0');
    if (auto r = read_bytes(name.data(), name.size()); !r) return fail(r.error());
    const std::uint64_t first = body + name_length;
    // Continuing that example, attributes start at 48, and a list of 12 bytes ends at 60. That
    // equals the node's end, so there are no children and the following next() gives EndNode.
    open_.push_back({*end, first + *list, *count, first});
    in_attributes_ = true;
    return Event{StartNode{std::move(name)}};
}

// Seeks to the cursor first, since an earlier load may have left the reader elsewhere. It uses up
// one attribute but doesn't move the cursor; a caller must run skip_attribute before asking for
// another code. An empty result means the count or the bytes are used up.
Result<std::optional<char>> Parser::next_code() {
    if (!in_attributes_ || open_.empty()) return std::optional<char>{};
    Open& node = open_.back();
    if (node.attributes_left == 0 || node.cursor >= node.attributes_end) return std::optional<char>{};
    if (auto s = reader_.seek(node.cursor); !s) return fail(s.error());
    char code = 0;
    if (auto r = read_bytes(&code, 1); !r) return fail(r.error());
    --node.attributes_left;
    return std::optional<char>{code};
}

// After the type byte: passes over the value and records where the next attribute starts.
Result<void> Parser::skip_attribute(char code) {
    Open& node = open_.back();
    const std::uint64_t at = reader_.position();
    std::uint64_t size = 0;
    switch (code) {
    case 'Y':
        size = 2;
        break;
    case 'C':
        size = 1;
        break;
    case 'I':
    case 'F':
        size = 4;
        break;
    case 'L':
    case 'D':
        size = 8;
        break;
    case 'S':
    case 'R': {
        // The subtraction can't wrap: next_code read the type byte below attributes_end, so at is
        // no greater than that end.
        if (node.attributes_end - at < 4) return fail("Attribut ist abgeschnitten");
        auto n = read_uint(4);
        if (!n) return fail(n.error());
        size = 4 + *n;
        break;
    }
    default: {
        if (array_element_bytes(code) == 0)
            return fail(fmt::format("Attributtyp {:#04x} ist unbekannt", code));
        if (node.attributes_end - at < 12) return fail("Array ist abgeschnitten");
        // An array header is 12 bytes: element count, encoding and stored size, 4 bytes each. The
        // stored size at offset 8 gives the length to pass over, whether or not the data is
        // compressed.
        if (auto s = reader_.seek(at + 8); !s) return fail(s.error());
        auto n = read_uint(4);
        if (!n) return fail(n.error());
        size = 12 + *n;
    }
    }
    if (size > node.attributes_end - at) return fail("Attribut ragt über seinen Knoten hinaus");
    node.cursor = at + size;
    return {};
}

Loaded<std::int64_t> Parser::load_integer() {
    auto code = next_code();
    if (!code) return damaged(code.error());
    if (!*code) return std::optional<std::int64_t>{};
    const char c = **code;
    const std::uint64_t at = reader_.position();
    // Done before the type test, so a length that overruns the node counts as damage rather than a
    // mismatch. After a refusal the cursor already stands at the next attribute.
    if (auto s = skip_attribute(c); !s) return damaged(s.error());
    if (c != 'Y' && c != 'I' && c != 'L')
        return refused(fmt::format("erwartet 64-Bit-Ganzzahl, gefunden {}", kind_name(c)));
    if (auto s = reader_.seek(at); !s) return damaged(s.error());
    const std::size_t width = c == 'Y' ? 2 : c == 'I' ? 4 : 8;
    std::array<std::uint8_t, 8> b{};
    if (auto r = read_bytes(b.data(), width); !r) return damaged(r.error());
    // Casting to the signed narrow type first keeps the sign: the two bytes FF FF give -1, not
    // 65535.
    const std::int64_t v = c == 'Y'   ? static_cast<std::int16_t>(load_le16(b.data()))
                           : c == 'I' ? static_cast<std::int32_t>(load_le32(b.data()))
                                      : static_cast<std::int64_t>(load_le64(b.data()));
    return std::optional<std::int64_t>{v};
}

Loaded<std::string> Parser::load_string() {
    auto code = next_code();
    if (!code) return damaged(code.error());
    if (!*code) return std::optional<std::string>{};
    const char c = **code;
    const std::uint64_t at = reader_.position();
    if (auto s = skip_attribute(c); !s) return damaged(s.error());
    if (c != 'S') return refused(fmt::format("erwartet Text, gefunden {}", kind_name(c)));
    // The cursor lies 4 length bytes plus the text beyond at, so a cursor of at + 9 means 5
    // characters. skip_attribute has already held this within the node, which bounds the
    // allocation.
    std::string text(open_.back().cursor - at - 4, '\0');
    if (auto s = reader_.seek(at + 4); !s) return damaged(s.error());
    if (auto r = read_bytes(text.data(), text.size()); !r) return damaged(r.error());
    return std::optional<std::string>{std::move(text)};
}

Loaded<TypedValue> Parser::load_value() {
    auto code = next_code();
    if (!code) return damaged(code.error());
    if (!*code) return std::optional<TypedValue>{};
    const char c = **code;
    const std::uint64_t at = reader_.position();
    if (auto s = skip_attribute(c); !s) return damaged(s.error());
    const std::uint64_t size = open_.back().cursor - at;
    if (c == 'S') {
        std::string text(size - 4, '\0');
        if (auto s = reader_.seek(at + 4); !s) return damaged(s.error());
        if (auto r = read_bytes(text.data(), text.size()); !r) return damaged(r.error());
        return std::optional<TypedValue>{TypedValue{c, std::move(text)}};
    }
    // Arrays take at least their 12 header bytes and scalars at most 8, so the size tells them
    // apart. Raw data needs its own test, because 4 length bytes and up to 4 data bytes would pass
    // as a scalar.
    if (size > 8 || c == 'R') return std::optional<TypedValue>{TypedValue{c, Other{kind_name(c)}}};
    if (auto s = reader_.seek(at); !s) return damaged(s.error());
    std::array<std::uint8_t, 8> b{};
    if (auto r = read_bytes(b.data(), size); !r) return damaged(r.error());
    Value v;
    switch (c) {
    case 'Y':
        v = std::int64_t{static_cast<std::int16_t>(load_le16(b.data()))};
        break;
    case 'C':
        v = b[0] != 0;
        break;
    case 'I':
        v = std::int64_t{static_cast<std::int32_t>(load_le32(b.data()))};
        break;
    case 'L':
        v = static_cast<std::int64_t>(load_le64(b.data()));
        break;
    case 'F':
        v = double{std::bit_cast<float>(load_le32(b.data()))};
        break;
    default:
        v = std::bit_cast<double>(load_le64(b.data()));
        break;
    }
    return std::optional<TypedValue>{TypedValue{c, std::move(v)}};
}

// The header is read after the type byte; the count is checked before any allocation or inflation.
Result<std::vector<std::uint8_t>> Parser::read_array(std::uint32_t element_bytes, const ArrayLimit& limit,
                                                     std::uint32_t& count, bool& over) {
    const std::uint64_t at = reader_.position();
    if (auto s = reader_.seek(at); !s) return fail(s.error());
    auto n = read_uint(4);
    if (!n) return fail(n.error());
    auto encoding = read_uint(4);
    if (!encoding) return fail(encoding.error());
    auto stored = read_uint(4);
    if (!stored) return fail(stored.error());
    count = static_cast<std::uint32_t>(*n);
    if (*n > limit.max_elements) {
        // Reported through the flag, not as an error, so that load_array_bytes can turn it into a
        // refusal instead of damage. It must check the flag before using the empty vector.
        over = true;
        return std::vector<std::uint8_t>{};
    }
    // The product is formed in 64 bits, where a 32-bit count times 8 can't overflow.
    const std::uint64_t bytes = *n * element_bytes;
    std::vector<std::uint8_t> out;
    if (*encoding == 0) {
        if (*stored != bytes) return fail("Arraylänge passt nicht zu seinen Daten");
        out.resize(bytes);
        if (auto r = read_bytes(out.data(), out.size()); !r) return fail(r.error());
        return out;
    }
    if (*encoding != 1) return fail(fmt::format("Arraykodierung {} ist unbekannt", *encoding));
    out.resize(bytes);
    // Zeroed because inflateInit reads the allocator and input fields; null allocators select
    // zlib's own.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return fail("zlib konnte nicht starten");
    std::array<std::uint8_t, kBufferBytes> input{};
    std::uint64_t left = *stored;
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (z.avail_in == 0) {
            // The stored bytes ran out before the stream ended. The status isn't Z_STREAM_END, so
            // the check after the loop reports damage.
            if (left == 0) break;
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, input.size()));
            if (auto r = read_bytes(input.data(), take); !r) {
                inflateEnd(&z);
                return fail(r.error());
            }
            left -= take;
            z.next_in = input.data();
            z.avail_in = static_cast<uInt>(take);
        }
        // One spare byte of room would let a longer stream go unnoticed, so output stops at the size.
        status = inflate(&z, Z_NO_FLUSH);
        // The output is full but the stream wants to go on, so it holds more than the declared
        // count.
        if (status == Z_BUF_ERROR && z.avail_out == 0) break;
        if (status != Z_OK && status != Z_STREAM_END) break;
    }
    const bool ended = status == Z_STREAM_END;
    const std::uint64_t produced = z.total_out;
    inflateEnd(&z);
    // Both tests are needed. For three doubles, 24 bytes are expected: a stream of 16 ends
    // properly but produces too little, while one of 32 fills the buffer without reaching its end.
    if (!ended || produced != bytes) return fail("zlib-Array ist beschädigt");
    return out;
}

// The raw elements of an array of the narrow or wide kind; `code` tells which it was.
Loaded<std::vector<std::uint8_t>> Parser::load_array_bytes(const ArrayLimit& limit, char narrow, char wide,
                                                           char& code) {
    auto next = next_code();
    if (!next) return damaged(next.error());
    if (!*next) return std::optional<std::vector<std::uint8_t>>{};
    code = **next;
    const std::uint64_t at = reader_.position();
    if (auto s = skip_attribute(code); !s) return damaged(s.error());
    if (code != narrow && code != wide)
        return refused(fmt::format("erwartet {}, gefunden {}", limit.expectation, kind_name(code)));
    // skip_attribute has read the stored size and left the reader 12 bytes on, so it goes back to
    // the element count.
    if (auto s = reader_.seek(at); !s) return damaged(s.error());
    std::uint32_t count = 0;
    bool over = false;
    auto raw = read_array(array_element_bytes(code), limit, count, over);
    if (!raw) return damaged(raw.error());
    if (over) return refused(limit.over_limit);
    return std::optional<std::vector<std::uint8_t>>{std::move(*raw)};
}

// Accepts any array kind and applies no cap, as nothing is allocated for the elements.
Loaded<std::uint32_t> Parser::load_array_count() {
    auto next = next_code();
    if (!next) return damaged(next.error());
    if (!*next) return std::optional<std::uint32_t>{};
    const char code = **next;
    const std::uint64_t at = reader_.position();
    if (auto s = skip_attribute(code); !s) return damaged(s.error());
    if (array_element_bytes(code) == 0)
        return refused(fmt::format("erwartet Array, gefunden {}", kind_name(code)));
    if (auto s = reader_.seek(at); !s) return damaged(s.error());
    auto n = read_uint(4);
    if (!n) return damaged(n.error());
    return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*n)};
}

Loaded<std::vector<double>> Parser::load_float_array(const ArrayLimit& limit) {
    char c = 0;
    auto raw = load_array_bytes(limit, 'f', 'd', c);
    // Passed on unchanged, so the caller still sees whether it was damage or a refusal.
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::optional<std::vector<double>>{};
    // Divides without remainder, because read_array returns exactly count times element size: 24
    // bytes of 'd' make 3 values, as do 12 bytes of 'f'.
    const std::size_t count = (*raw)->size() / (c == 'f' ? 4 : 8);
    std::vector<double> values(count);
    for (std::size_t i = 0; i < count; ++i)
        values[i] = c == 'f' ? double{std::bit_cast<float>(load_le32((*raw)->data() + 4 * i))}
                             : std::bit_cast<double>(load_le64((*raw)->data() + 8 * i));
    return std::optional<std::vector<double>>{std::move(values)};
}

// Works like load_float_array, but widens 32-bit elements through a signed type, so that a stored
// -4 stays -4 and doesn't become 4294967292.
Loaded<std::vector<std::int64_t>> Parser::load_integer_array(const ArrayLimit& limit) {
    char c = 0;
    auto raw = load_array_bytes(limit, 'i', 'l', c);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::optional<std::vector<std::int64_t>>{};
    const std::size_t count = (*raw)->size() / (c == 'i' ? 4 : 8);
    std::vector<std::int64_t> values(count);
    for (std::size_t i = 0; i < count; ++i)
        values[i] = c == 'i' ? std::int64_t{static_cast<std::int32_t>(load_le32((*raw)->data() + 4 * i))}
                             : static_cast<std::int64_t>(load_le64((*raw)->data() + 8 * i));
    return std::optional<std::vector<std::int64_t>>{std::move(values)};
}

} // namespace kestrova::fbx_binary
