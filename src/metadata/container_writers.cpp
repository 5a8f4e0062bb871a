/*
 * Takes WebP, PNG and JPEG files apart in memory, puts an XMP packet into WebP and PNG, and
 * separates picture data from the rest. One walker per format checks the structure and yields
 * views into the input, which must therefore outlive them; the writers copy those pieces into a
 * new string around the new packet. The same walkers feed the picture comparison and the metadata
 * regions, so a file whose structure they reject gives an error or no value there too.
 */
#include "metadata/container_writers.hpp"

#include "core/byte_order.hpp"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <vector>

namespace kestrova::metadata {
namespace {

// No bounds check here or in the two readers below: callers make sure first that the bytes exist.
const std::uint8_t* bytes_at(std::string_view b, std::size_t at) {
    return reinterpret_cast<const std::uint8_t*>(b.data() + at);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
    return load_le32(bytes_at(b, at));
}
std::uint32_t be32(std::string_view b, std::size_t at) {
    return load_be32(bytes_at(b, at));
}

// Lowest byte first, as RIFF wants it: 0x01020304 becomes 04 03 02 01.
void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Highest byte first, as PNG wants it: 0x01020304 becomes 01 02 03 04.
void put_be32(std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Bits above the low 24 are dropped, so the caller must keep the value below 2^24.
void put_le24(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 3; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kXmpKeyword = "XML:com.adobe.xmp";

// `size` is the stored payload length without header or pad: a payload of 5 bytes has size 5 and
// padded 8 + 5 + 1 = 14.
struct RiffChunk {
    std::string_view code;
    std::size_t offset = 0; // of the chunk header
    std::size_t padded = 0; // header, payload and pad
    std::uint32_t size = 0;
};

// The chunks of a WebP file, or the message of the first structural fault.
Result<std::vector<RiffChunk>> riff_chunks(std::string_view file) {
    // The RIFF size field leaves out its own 8 header bytes, so the largest file is 2^32 - 1 + 8
    // bytes.
    constexpr std::uint64_t kMaxInput = (1ull << 32) + 7;
    if (file.size() < 12 || file.size() > kMaxInput) return fail("WebP-Container hat eine ungültige Größe.");
    if (file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WEBP")
        return fail("Datei ist kein gültiger WebP-RIFF-Container.");
    // Widened before adding 8, so a size near 2^32 cannot wrap. Bytes beyond the declared end are
    // refused as well.
    if (static_cast<std::uint64_t>(le32(file, 4)) + 8 != file.size())
        return fail("WebP-RIFF-Größe stimmt nicht mit der Datei überein.");
    std::vector<RiffChunk> chunks;
    std::size_t at = 12;
    while (at < file.size()) {
        if (file.size() - at < 8) return fail("WebP enthält einen unvollständigen Chunk.");
        const std::uint32_t size = le32(file, at + 4);
        // The sum is 64-bit because `size` may be anything up to 2^32 - 1; an odd payload is
        // followed by one pad byte.
        const std::uint64_t padded = 8ull + size + (size & 1u);
        if (padded > file.size() - at) return fail("WebP-Chunk überschreitet die Dateigrenze.");
        const std::string_view code = file.substr(at, 4);
        // write_webp_xmp sets a bit in this payload's first byte and relies on the length checked
        // here.
        if (code == "VP8X" && size != 10) return fail("WebP besitzt einen ungültigen VP8X-Header.");
        chunks.push_back({code, at, static_cast<std::size_t>(padded), size});
        at += static_cast<std::size_t>(padded);
    }
    if (at != file.size()) return fail("WebP-Chunkstruktur ist ungültig.");
    return chunks;
}

struct PngChunk {
    std::string_view type;
    std::size_t offset = 0; // of the length field
    std::size_t whole = 0;  // length, type, data and CRC
    std::string_view data;
};

// Checks the signature, the chunk lengths and that IEND closes the list. Bytes after IEND belong
// to no chunk.
std::optional<std::vector<PngChunk>> png_chunks(std::string_view file) {
    if (!file.starts_with(kPngSignature)) return std::nullopt;
    std::vector<PngChunk> chunks;
    std::size_t at = kPngSignature.size();
    while (at < file.size()) {
        // Even an empty chunk takes 12 bytes: length, type and CRC of 4 each. The check also keeps
        // the subtraction below from wrapping.
        if (file.size() - at < 12) return std::nullopt;
        const std::uint32_t length = be32(file, at);
        if (length > file.size() - at - 12) return std::nullopt;
        chunks.push_back({file.substr(at + 4, 4), at, 12u + length, file.substr(at + 8, length)});
        at += 12u + length;
        if (chunks.back().type == "IEND") break;
    }
    // A bare signature leaves the list empty, so that is tested before back().
    if (chunks.empty() || chunks.back().type != "IEND") return std::nullopt;
    return chunks;
}

// The NUL must follow the keyword directly, or a longer keyword with the same beginning would
// match. The size test comes first so that this byte exists.
bool is_xmp_itxt(const PngChunk& c) {
    return c.type == "iTXt" && c.data.size() > kXmpKeyword.size() && c.data.starts_with(kXmpKeyword) &&
           c.data[kXmpKeyword.size()] == '\0';
}

} // namespace

// The size field holds the length without the pad, so 5 payload bytes append 14 bytes with a size
// of 5. The payload must be shorter than 2^32 bytes.
void append_riff_chunk(std::string& out, std::string_view code, std::string_view payload) {
    out.append(code.substr(0, 4));
    put_le32(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    if (payload.size() & 1u) out.push_back('\0');
}

// Reads the size from the first usable VP8 or VP8L bitstream header; VP8X is not consulted, since
// the writer needs this only where that chunk is absent.
std::optional<WebpCanvas> webp_canvas(std::string_view file) {
    auto chunks = riff_chunks(file);
    if (!chunks) return std::nullopt;
    for (const RiffChunk& c : *chunks) {
        const std::string_view payload = file.substr(c.offset + 8, c.size);
        // A key frame has a 3-byte tag, this start code, then two 16-bit fields whose low 14 bits
        // are width and height; the upper two are scaling hints and are masked off.
        if (c.code == "VP8 " && payload.size() >= 10 && payload.substr(3, 3) == "\x9d\x01\x2a") {
            const auto u16 = [&](std::size_t at) { return std::uint32_t{load_le16(bytes_at(payload, at))}; };
            return WebpCanvas{u16(6) & 0x3FFF, u16(8) & 0x3FFF, false};
        }
        if (c.code == "VP8L" && payload.size() >= 5 && payload[0] == '\x2f') {
            // Packed from the lowest bit: 14 bits width minus one, 14 bits height minus one, one
            // alpha bit. 0x0077C27F reads as 640 by 480 without alpha.
            const std::uint32_t bits = le32(payload, 1);
            return WebpCanvas{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, ((bits >> 28) & 1u) != 0};
        }
    }
    return std::nullopt;
}

Result<std::string> write_webp_xmp(std::string_view file, std::string_view packet) {
    if (packet.size() >= (1ull << 32)) return fail("WebP-XMP überschreitet die RIFF-Größengrenze.");
    auto chunks = riff_chunks(file);
    if (!chunks) return fail(chunks.error());
    // The collected flags go into a newly made VP8X header only. A file that already has one keeps
    // its flags and just gains the XMP bit, 0x04.
    std::uint8_t flags = 0x04;
    bool extended = false;
    for (const RiffChunk& c : *chunks) {
        if (c.code == "VP8X") extended = true;
        if (c.code == "ICCP") flags |= 0x20;
        if (c.code == "ALPH") flags |= 0x10;
        if (c.code == "EXIF") flags |= 0x08;
        if (c.code == "ANIM") flags |= 0x02;
    }
    std::string out;
    // Beyond the old file and the packet at most 27 bytes are added: 18 for VP8X, 8 for the XMP
    // header and one pad.
    out.reserve(file.size() + packet.size() + 32);
    // The length is given because the literal contains NULs; the four zeros hold the place of the
    // RIFF size, filled in at the end.
    out.append("RIFF\0\0\0\0WEBP", 12);
    // VP8X has to be the first chunk, so a missing one is made before anything is copied.
    if (!extended) {
        const auto canvas = webp_canvas(file);
        // VP8X stores each side minus one in 24 bits, so 0 cannot be expressed and 2^24 is the
        // largest side.
        if (!canvas || canvas->width == 0 || canvas->height == 0 || canvas->width > (1u << 24) ||
            canvas->height > (1u << 24))
            return fail("WebP-Bildabmessungen sind ungültig.");
        if (canvas->has_alpha) flags |= 0x10;
        // Ten bytes: flags, three reserved zeros, then the sides minus one in three bytes each. A
        // width of 640 is stored as 7F 02 00.
        std::string header;
        header.push_back(static_cast<char>(flags));
        header.append(3, '\0');
        put_le24(header, canvas->width - 1);
        put_le24(header, canvas->height - 1);
        append_riff_chunk(out, "VP8X", header);
    }
    bool written = false;
    for (const RiffChunk& c : *chunks) {
        // The first XMP chunk is replaced where it stands and further ones are dropped, so the
        // output has exactly one.
        if (c.code == "XMP ") {
            if (!written) append_riff_chunk(out, "XMP ", packet);
            written = true;
            continue;
        }
        // The copied chunk begins at `start`, so its flags byte lies 8 bytes later, behind code
        // and size.
        const std::size_t start = out.size();
        out.append(file.substr(c.offset, c.padded));
        if (c.code == "VP8X") out[start + 8] = static_cast<char>(out[start + 8] | 0x04);
    }
    if (!written) append_riff_chunk(out, "XMP ", packet);
    if (out.size() - 8 > std::numeric_limits<std::uint32_t>::max())
        return fail("WebP-Ausgabe überschreitet die RIFF-Größengrenze.");
    // Known only now that every chunk is in place; it counts everything after the size field.
    const std::uint32_t riff = static_cast<std::uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i)
        out[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xFF);
    return out;
}

// The new chunk takes the place of the first XMP chunk or, if there is none, goes before the first
// IDAT. Other chunks are copied byte for byte with their CRCs.
Result<std::string> write_png_xmp(std::string_view file, std::string_view packet) {
    auto chunks = png_chunks(file);
    if (!chunks) return fail("PNG-Chunkstruktur ist ungültig.");
    // Keyword, NUL, uncompressed, no method, empty language and translated keyword: readers expect the
    // packet as plain UTF-8.
    std::string data(kXmpKeyword);
    // The explicit length is needed, as the literal would otherwise end at its first NUL and add
    // nothing.
    data.append("\0\0\0\0\0", 5);
    data.append(packet);
    // PNG limits a chunk length to 2^31 - 1, which also keeps the casts below within range.
    if (data.size() > 0x7FFFFFFFu) return fail("PNG-XMP ist zu groß.");
    std::string chunk;
    put_be32(chunk, static_cast<std::uint32_t>(data.size()));
    chunk.append("iTXt");
    chunk.append(data);
    // The CRC covers type and data but not the length field, hence the 4 bytes skipped.
    const auto crc = ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(chunk.data() + 4),
                             static_cast<uInt>(chunk.size() - 4));
    put_be32(chunk, static_cast<std::uint32_t>(crc));

    std::string out;
    out.reserve(file.size() + chunk.size());
    out.append(kPngSignature);
    // Looked up ahead, so that an XMP chunk behind the image data is replaced there instead of
    // moving in front of it.
    bool has_xmp = false;
    for (const PngChunk& c : *chunks)
        has_xmp = has_xmp || is_xmp_itxt(c);
    bool written = false;
    for (const PngChunk& c : *chunks) {
        if (is_xmp_itxt(c)) {
            if (!written) out.append(chunk);
            written = true;
            continue;
        }
        // IDAT chunks must follow one another without a gap, so the packet goes before the first
        // and never between two.
        if (!has_xmp && !written && c.type == "IDAT") {
            out.append(chunk);
            written = true;
        }
        out.append(file.substr(c.offset, c.whole));
    }
    if (!written) return fail("PNG enthält keine Bilddaten.");
    return out;
}

// Looks at the leading bytes only; a recognised format can still fail its walker. The WebP size
// test comes before substr, which throws when its start is past the end.
PictureFormat picture_format(std::string_view file) {
    if (file.starts_with("\xFF\xD8\xFF")) return PictureFormat::Jpeg;
    if (file.starts_with(kPngSignature)) return PictureFormat::Png;
    if (file.size() >= 12 && file.starts_with("RIFF") && file.substr(8, 4) == "WEBP")
        return PictureFormat::WebP;
    return PictureFormat::Other;
}

namespace {

// Walks a JPEG's marker segments up to the first start of scan, handing each marker and the segment's bytes
// after its length field to `visit`; the offset of that start of scan, or nothing where the head cannot be
// walked.
template <class Visit> std::optional<std::size_t> walk_jpeg_head(std::string_view file, Visit&& visit) {
    // Skips the two-byte start-of-image marker, which callers have already confirmed through
    // picture_format.
    std::size_t at = 2;
    while (at + 4 <= file.size()) {
        if (static_cast<unsigned char>(file[at]) != 0xFF) return std::nullopt;
        const auto marker = static_cast<unsigned char>(file[at + 1]);
        // A marker may be preceded by extra FF fill bytes; they are stepped over one at a time.
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker == 0xDA) return at;
        // The length counts its own two bytes but not the marker: 16 means a body of 14 and a step
        // of 18 to the next segment.
        const std::size_t length = load_be16(bytes_at(file, at + 2));
        if (length < 2 || at + 2 + length > file.size()) return std::nullopt;
        visit(marker, file.substr(at + 4, length - 2));
        at += 2 + length;
    }
    return std::nullopt;
}

// The picture data as views into the file: every part is a whole, self-delimiting segment or chunk, so two
// files hold the same picture data exactly when their lists are equal part for part.
std::optional<std::vector<std::string_view>> picture_parts(std::string_view file) {
    std::vector<std::string_view> parts;
    switch (picture_format(file)) {
    case PictureFormat::Jpeg: {
        // Everything from the first start of scan is picture data.
        const auto scan = walk_jpeg_head(file, [](unsigned char, std::string_view) {});
        if (!scan) return std::nullopt;
        // A JPEG always gives exactly one part, and metadata_regions relies on that.
        parts.push_back(file.substr(*scan));
        return parts;
    }
    case PictureFormat::Png: {
        auto chunks = png_chunks(file);
        if (!chunks) return std::nullopt;
        // Without IDAT the list is empty, which differs from no value: the structure was still
        // readable.
        for (const PngChunk& c : *chunks)
            if (c.type == "IDAT") parts.push_back(file.substr(c.offset, c.whole));
        return parts;
    }
    case PictureFormat::WebP: {
        auto chunks = riff_chunks(file);
        if (!chunks) return std::nullopt;
        // Still pictures sit in VP8 or VP8L with alpha possibly in ALPH, animation frames in ANMF.
        // metadata_regions names the same four codes, and the two lists must stay in step.
        for (const RiffChunk& c : *chunks)
            if (c.code == "VP8 " || c.code == "VP8L" || c.code == "ALPH" || c.code == "ANMF")
                parts.push_back(file.substr(c.offset, c.padded));
        return parts;
    }
    case PictureFormat::Other:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> compressed_picture_data(std::string_view file) {
    auto parts = picture_parts(file);
    if (!parts) return std::nullopt;
    std::string data;
    for (std::string_view part : *parts)
        data.append(part);
    return data;
}

// `before` is tested first because two files that cannot be read would otherwise compare equal as
// two empty optionals. The views compare by content, not by address.
bool same_picture_data(std::string_view a, std::string_view b) {
    const auto before = picture_parts(a);
    return before && before == picture_parts(b);
}

// The counterpart of picture_parts: headers of picture chunks stay in, their contents are left
// out. The views come in file order.
std::optional<std::vector<std::string_view>> metadata_regions(std::string_view file) {
    std::vector<std::string_view> regions;
    switch (picture_format(file)) {
    case PictureFormat::Jpeg: {
        auto picture = picture_parts(file);
        if (!picture) return std::nullopt;
        // The single picture part reaches to the end of the file, so the difference is the scan's
        // offset: 1000 bytes with a part of 700 leave the first 300.
        regions.push_back(file.substr(0, file.size() - picture->front().size()));
        return regions;
    }
    case PictureFormat::Png: {
        auto chunks = png_chunks(file);
        if (!chunks) return std::nullopt;
        // For IDAT only length and type are kept; the CRC goes with the data.
        for (const PngChunk& c : *chunks)
            regions.push_back(c.type == "IDAT" ? file.substr(c.offset, 8) : file.substr(c.offset, c.whole));
        return regions;
    }
    case PictureFormat::WebP: {
        auto chunks = riff_chunks(file);
        if (!chunks) return std::nullopt;
        regions.push_back(file.substr(0, 12));
        for (const RiffChunk& c : *chunks) {
            const bool picture = c.code == "VP8 " || c.code == "VP8L" || c.code == "ALPH" || c.code == "ANMF";
            regions.push_back(picture ? file.substr(c.offset, 8) : file.substr(c.offset, c.padded));
        }
        return regions;
    }
    case PictureFormat::Other:
        return std::nullopt;
    }
    return std::nullopt;
}

// Returns a view into `file` only when the head holds exactly one XMP segment, so a caller never
// gets one packet of several.
std::optional<std::string_view> jpeg_xmp_packet(std::string_view file) {
    if (picture_format(file) != PictureFormat::Jpeg) return std::nullopt;
    // The length 29 takes in the NUL that ends the identifier; without it the packet would start
    // with that byte.
    constexpr std::string_view kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);
    std::optional<std::string_view> packet;
    std::size_t found = 0;
    const auto scan = walk_jpeg_head(file, [&](unsigned char marker, std::string_view body) {
        if (marker != 0xE1 || !body.starts_with(kXmpId)) return;
        ++found;
        packet = body.substr(kXmpId.size());
    });
    // With several matches `packet` holds the last one, so the count decides, and a head that
    // could not be walked to its scan discards even a packet already found.
    if (!scan || found != 1) return std::nullopt;
    return packet;
}

} // namespace kestrova::metadata
