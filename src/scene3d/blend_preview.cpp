/*
 * Pulls the preview picture embedded in a BLEND file and returns it as a square RGB image. render
 * recognises the compression by the first bytes, rewinds and wraps the file in a matching Stream;
 * parse_header and find_test_block then read that stream strictly forwards, with Layout carrying
 * the block format and the offset reached. flatten drops the alpha channel and stretch scales the
 * result. The whole run happens inside the one process-wide guard.
 */
#include "scene3d/blend_preview.hpp"

#include "core/byte_order.hpp"
#include "platform/vips_image.hpp"
#include "scene3d/model_file.hpp"

#include <zlib.h>
// The frame header reader is part of the stable ABI of the shared library but declared in its advanced
// section.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <array>
#include <cstring>
#include <memory>

namespace kestrova::blend_preview {

namespace {

// Limits on the search, counted in decompressed bytes from the start of the file, so a small
// compressed file cannot make the walk run on for long.
constexpr std::uint64_t kWalkWindow = 8 * 1024 * 1024;
constexpr int kMaxBlocks = 64;
// Equals 4096 x 4096 x 4 bytes, the largest picture the side limits in find_test_block let
// through.
constexpr std::uint64_t kMaxPreviewBytes = 64 * 1024 * 1024;
constexpr std::size_t kZstdMaxWindowLog = 26; // 64 MiB
constexpr std::array<std::uint8_t, 3> kBackground{28, 35, 48};
const char* const kEnded = "Unerwartetes Dateiende";

// The decompressed (or plain) bytes of the file, read front to back.
class Stream {
public:
    virtual ~Stream() = default;
    // May deliver fewer bytes than asked for; 0 means the data has ended. read_exact relies on
    // both.
    virtual Result<std::size_t> read_some(std::uint8_t* out, std::size_t size) = 0;

    // Repeats short reads until size bytes have arrived, and turns an early end into an error. A
    // size of 0 succeeds without reading.
    Result<void> read_exact(std::uint8_t* out, std::size_t size) {
        while (size > 0) {
            auto n = read_some(out, size);
            if (!n) return fail(n.error());
            if (*n == 0) return fail(kEnded);
            out += *n;
            size -= *n;
        }
        return {};
    }
};

class PlainStream final : public Stream {
public:
    explicit PlainStream(scene3d::ModelFile& file) : file_(file) {}
    Result<std::size_t> read_some(std::uint8_t* out, std::size_t size) override {
        return file_.read_some(out, size);
    }

private:
    scene3d::ModelFile& file_;
};

// Compressed input comes through one buffer of the file's bytes.
class Input {
public:
    explicit Input(scene3d::ModelFile& file) : file_(file) {}
    // Reads from the file only once the buffer is used up, so bytes a decoder left behind are
    // never overwritten. False means the file has ended and the buffer is empty.
    Result<bool> refill() {
        if (begin_ < end_) return true;
        auto n = file_.read_some(buffer_.data(), buffer_.size());
        if (!n) return fail(n.error());
        begin_ = 0;
        end_ = *n;
        return *n > 0;
    }
    std::uint8_t* data() { return buffer_.data() + begin_; }
    std::size_t available() const { return end_ - begin_; }
    // n must not exceed available(), or the next available() would wrap around.
    void consume(std::size_t n) { begin_ += n; }

private:
    scene3d::ModelFile& file_;
    std::array<std::uint8_t, 65536> buffer_{};
    std::size_t begin_ = 0, end_ = 0;
};

class GzipStream final : public Stream {
public:
    explicit GzipStream(scene3d::ModelFile& file) : input_(file) {
        // Adding 16 makes zlib expect a gzip header and trailer instead of its own format. The
        // result is kept because a constructor cannot return it; read_some reports it.
        ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    }
    ~GzipStream() override {
        if (ok_) inflateEnd(&z_);
    }
    Result<std::size_t> read_some(std::uint8_t* out, std::size_t size) override {
        if (!ok_) return fail("zlib kann nicht starten");
        // inflate can take in input, such as the gzip header, without giving output. Returning 0
        // then would look like the end of the data, so the loop goes on until bytes appear or the
        // stream ends.
        while (!ended_) {
            auto more = input_.refill();
            if (!more) return fail(more.error());
            z_.next_in = input_.data();
            z_.avail_in = static_cast<uInt>(input_.available());
            z_.next_out = out;
            // zlib counts in 32 bits, so a larger request is capped at 1 GiB; read_exact asks
            // again for the rest.
            z_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
            const int status = inflate(&z_, Z_NO_FLUSH);
            // avail_in now holds what inflate left over: of 1000 bytes with 200 left, 800 are
            // consumed.
            input_.consume(input_.available() - z_.avail_in);
            const std::size_t produced = static_cast<std::size_t>(z_.next_out - out);
            // The last call can end the stream and still deliver bytes, so those are returned
            // first and the next call answers 0. Z_BUF_ERROR only means no progress was possible;
            // it becomes an error when the file has no more input either.
            if (status == Z_STREAM_END)
                ended_ = true;
            else if (status != Z_OK && status != Z_BUF_ERROR)
                return fail(z_.msg ? z_.msg : "ungültige gzip-Daten");
            else if (produced == 0 && !*more)
                return fail(kEnded);
            if (produced > 0) return produced;
        }
        return std::size_t{0};
    }

private:
    Input input_;
    z_stream z_{};
    bool ok_ = false;
    bool ended_ = false;
};

class ZstdStream final : public Stream {
public:
    explicit ZstdStream(scene3d::ModelFile& file) : input_(file), z_(ZSTD_createDStream()) {
        // Makes the decoder itself hold to the same window limit while it runs, beyond the first
        // frame header that check_header inspects.
        if (z_) ZSTD_DCtx_setParameter(z_.get(), ZSTD_d_windowLogMax, kZstdMaxWindowLog);
    }
    // The frame header first, so a window above the limit is refused before any block is decoded.
    Result<void> check_header() {
        if (!z_) return fail("zstd kann nicht starten");
        auto more = input_.refill();
        if (!more) return fail(more.error());
        ZSTD_frameHeader header{};
        // Only looks at the buffer and consumes nothing, so the decoder still receives the header.
        // A result above 0 is the number of bytes zstd would need to read it.
        const std::size_t status = ZSTD_getFrameHeader(&header, input_.data(), input_.available());
        if (ZSTD_isError(status)) return fail(ZSTD_getErrorName(status));
        if (status != 0) return fail("Rahmenkopf ist abgeschnitten");
        if (header.windowSize > (std::uint64_t{1} << kZstdMaxWindowLog))
            return fail("Fenster überschreitet 64 MiB");
        return {};
    }
    Result<std::size_t> read_some(std::uint8_t* out, std::size_t size) override {
        // zstd may take in input without output, so the loop feeds it until bytes appear. It is
        // called even with an empty buffer, because it can still hold decoded bytes that did not
        // fit earlier.
        for (;;) {
            auto more = input_.refill();
            if (!more) return fail(more.error());
            ZSTD_inBuffer in{input_.data(), input_.available(), 0};
            ZSTD_outBuffer o{out, size, 0};
            const std::size_t status = ZSTD_decompressStream(z_.get(), &o, &in);
            input_.consume(in.pos);
            if (ZSTD_isError(status)) return fail(ZSTD_getErrorName(status));
            if (o.pos > 0) return o.pos;
            if (!*more) return status == 0 ? Result<std::size_t>(std::size_t{0}) : fail(kEnded);
        }
    }

private:
    struct Free {
        void operator()(ZSTD_DStream* z) const { ZSTD_freeDStream(z); }
    };
    Input input_;
    std::unique_ptr<ZSTD_DStream, Free> z_;
};

std::uint32_t u32(const std::uint8_t* p, bool big) {
    return big ? load_be32(p) : load_le32(p);
}

bool digit(std::uint8_t c) {
    return c >= '0' && c <= '9';
}

// How to read the block headers that follow: byte order, header size and whether the length has 64
// bits. position is the offset of the next block in the decompressed data.
struct Layout {
    bool big = false;
    std::size_t block_header = 0;
    bool long_header = false;
    std::uint64_t position = 0;
};

Result<Layout> parse_header(Stream& stream) {
    std::uint8_t h[64]{};
    if (auto r = stream.read_exact(h, 12); !r) return fail("BLEND-Kopf ist abgeschnitten: " + r.error());
    if (std::memcmp(h, "BLENDER", 7) != 0) return fail("Datei besitzt keinen gültigen BLENDER-Kopf.");
    // Without two digits here it is the 12-byte header: "BLENDER-v300" gives little-endian and
    // 24-byte block headers, "_" gives 20 because the pointer stored in each one is 4 bytes
    // shorter.
    if (!digit(h[7]) || !digit(h[8])) {
        if (h[7] != '-' && h[7] != '_') return fail("BLEND-Zeigerformat ist unbekannt.");
        if (h[8] != 'v' && h[8] != 'V') return fail("BLEND-Byte-Reihenfolge ist unbekannt.");
        return Layout{.big = h[8] == 'V', .block_header = h[7] == '_' ? 20u : 24u, .position = 12};
    }
    const std::size_t nn = static_cast<std::size_t>((h[7] - '0') * 10 + (h[8] - '0'));
    // The two digits give the length of the whole header, as in "BLENDER17-01v0500" with 17. The
    // lower bound ensures that h[12] below has been read, the upper one that the header fits into
    // h.
    if (nn < 17 || nn > 64) return fail("BLEND-Dateikopf verwendet eine unbekannte Länge.");
    if (auto r = stream.read_exact(h + 12, nn - 12); !r)
        return fail("BLEND-Dateikopf ist abgeschnitten: " + r.error());
    if (h[9] != '-' || h[10] != '0' || h[11] != '1' || h[12] != 'v')
        return fail("BLEND-5-Dateikopf wird noch nicht unterstützt.");
    return Layout{.big = false, .block_header = 32, .long_header = true, .position = nn};
}

struct Rgba {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

Result<std::optional<Rgba>> find_test_block(Stream& stream, Layout layout) {
    constexpr const char* kNone = "BLEND-Datei enthält keine eingebettete Dateivorschau.";
    std::array<std::uint8_t, 8192> discard{};
    for (int skipped = 0; skipped < kMaxBlocks;) {
        // Tested before the read, so a block whose header would cross the window counts as no
        // preview, not as a truncated file.
        if (layout.position + layout.block_header > kWalkWindow) return fail(kNone);
        std::uint8_t header[32];
        if (auto r = stream.read_exact(header, layout.block_header); !r)
            return fail("BLEND-Blockkopf ist abgeschnitten: " + r.error());
        const std::uint64_t length =
            layout.long_header ? load_le64(header + 16) : u32(header + 4, layout.big);
        if (std::memcmp(header, "ENDB", 4) == 0) return fail(kNone);
        if (std::memcmp(header, "TEST", 4) == 0) {
            // The block starts with two 4-byte sides. Testing for less than 8 first keeps the
            // subtraction from wrapping around.
            if (length < 8 || length - 8 > kMaxPreviewBytes)
                return fail("Eingebettete BLEND-Vorschau ist zu groß.");
            std::uint8_t size[8];
            if (auto r = stream.read_exact(size, 8); !r)
                return fail("BLEND-Vorschau ist abgeschnitten: " + r.error());
            const std::uint32_t width = u32(size, layout.big), height = u32(size + 4, layout.big);
            if (width < 1 || width > 4096 || height < 1 || height > 4096)
                return fail("Eingebettete BLEND-Vorschau hat ungültige Maße.");
            const std::uint64_t bytes = 4ull * width * height;
            // Must match exactly: 128 x 128 needs 65536 + 8 = 65544. The pixel memory is allocated
            // only after this, so its size is backed by both the sides and the block length.
            if (length != bytes + 8) return fail("Eingebettete BLEND-Vorschau hat eine ungültige Länge.");
            Rgba out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(bytes))};
            if (auto r = stream.read_exact(out.pixels.data(), out.pixels.size()); !r)
                return fail("BLEND-Vorschaudaten sind abgeschnitten: " + r.error());
            return std::optional<Rgba>(std::move(out));
        }
        // Moves to the next block and tests the window before the body is read: a 9 MiB block ends
        // the search without being decompressed.
        layout.position += layout.block_header + length;
        if (layout.position > kWalkWindow) return fail(kNone);
        // The streams cannot seek, so a block is skipped by reading it away in pieces: 20000 bytes
        // go as 8192, 8192 and 3616.
        for (std::uint64_t left = length; left > 0;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, discard.size()));
            if (auto r = stream.read_exact(discard.data(), piece); !r)
                return fail("BLEND-Block ist abgeschnitten: " + r.error());
            left -= piece;
        }
        // Counts blocks passed over, so the preview is found only among the first 64.
        ++skipped;
    }
    return fail(kNone);
}

// Bottom-up rows become top-down; alpha is blended onto the dark background in integers.
model_preview::RgbImage flatten(const Rgba& picture) {
    model_preview::RgbImage out{picture.width, picture.height,
                                std::vector<std::uint8_t>(std::size_t{picture.width} * picture.height * 3)};
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        // Output row 0 comes from the last stored row: with height 128, y = 0 reads row 127.
        const std::uint8_t* row =
            picture.pixels.data() + std::size_t{picture.height - 1 - y} * picture.width * 4;
        std::uint8_t* dst = out.pixels.data() + std::size_t{y} * picture.width * 3;
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            // Widened to 32 bits for the products. Alpha 255 keeps the colour and 0 gives the
            // background; alpha 128 with red 200 gives (25600 + 127 x 28) / 255 = 114.
            const std::uint32_t a = row[x * 4 + 3];
            for (int c = 0; c < 3; ++c)
                dst[x * 3 + c] =
                    static_cast<std::uint8_t>((a * row[x * 4 + c] + (255 - a) * kBackground[c]) / 255);
        }
    }
    return out;
}

// Both sides are scaled independently to side, so a picture that is not square is distorted: 256 x
// 128 at side 128 is halved in width only.
Result<model_preview::RgbImage> stretch(model_preview::RgbImage image, std::uint32_t side) {
    if (image.width == side && image.height == side) return image;
    vips_images::ensure_vips_started();
    vips_images::ProgramChain programs;
    // libvips gets its own copy of the pixels, so its image does not depend on the vector.
    vips_images::Image in(vips_image_new_from_memory_copy(
        image.pixels.data(), image.pixels.size(), static_cast<int>(image.width),
        static_cast<int>(image.height), 3, VIPS_FORMAT_UCHAR));
    vips_images::Image resized;
    if (!in || programs.make(resized.out(), [&](VipsImage** out) {
            return vips_resize(in.get(), out, static_cast<double>(side) / image.width, "vscale",
                               static_cast<double>(side) / image.height, "kernel", VIPS_KERNEL_LANCZOS3,
                               nullptr);
        }) != 0)
        return fail("BLEND-Vorschau kann nicht skaliert werden: " + vips_images::vips_error_text());
    // vips_resize only sets up the work; the pixels are computed here, so a failure in computing
    // them shows up here.
    auto memory = vips_images::copy_memory_here(resized.get());
    // The copy below takes side x side x 3 bytes from the buffer, so the size libvips arrived at
    // must be exactly that.
    if (!memory || vips_image_get_width(memory.get()) != static_cast<int>(side) ||
        vips_image_get_height(memory.get()) != static_cast<int>(side))
        return fail("BLEND-Vorschau kann nicht skaliert werden: " + vips_images::vips_error_text());
    const auto* data = static_cast<const std::uint8_t*>(vips_image_get_data(memory.get()));
    return model_preview::RgbImage{side, side,
                                   std::vector<std::uint8_t>(data, data + std::size_t{side} * side * 3)};
}

Result<model_preview::RgbImage> render(const std::filesystem::path& path, std::uint32_t side) {
    auto file = scene3d::open_model_file(path);
    if (!file) return fail("BLEND-Datei nicht lesbar: " + file.error());
    std::uint8_t magic[4]{};
    auto got = file->read_some(magic, 4);
    if (!got) return fail("BLEND-Kopf nicht lesbar: " + got.error());
    // The streams expect the file from byte 0, including the bytes just examined.
    if (auto back = file->seek(0); !back) return fail("BLEND-Datei nicht zurücksetzbar: " + back.error());
    // Holds a reference to *file, so it must be destroyed first; being declared later ensures
    // that.
    std::unique_ptr<Stream> stream;
    if (*got == 4 && magic[0] == 0x28 && magic[1] == 0xB5 && magic[2] == 0x2F && magic[3] == 0xFD) {
        auto zstd = std::make_unique<ZstdStream>(*file);
        if (auto header = zstd->check_header(); !header)
            return fail("Zstandard-BLEND nicht dekomprimierbar: " + header.error());
        stream = std::move(zstd);
    } else if (*got >= 2 && magic[0] == 0x1F && magic[1] == 0x8B) {
        stream = std::make_unique<GzipStream>(*file);
    } else {
        // Anything without a known compression mark is tried as plain data; parse_header rejects
        // what is not a BLEND file.
        stream = std::make_unique<PlainStream>(*file);
    }
    auto layout = parse_header(*stream);
    if (!layout) return fail(layout.error());
    auto picture = find_test_block(*stream, *layout);
    if (!picture) return fail(picture.error());
    return stretch(flatten(**picture), side);
}

} // namespace

Guarded<std::monostate>& BLEND_PREVIEW_LOCK() {
    // Created on the first call and then shared, so every thumbnail request goes through the same
    // guard.
    static Guarded<std::monostate> lock("BLEND-Vorschau-Renderer ist nicht verfügbar.");
    return lock;
}

Result<model_preview::RgbImage> render_blend_thumbnail(const std::filesystem::path& path,
                                                       std::uint32_t side) {
    // The requested side is put through effective_side first; render and stretch work only with
    // that result.
    auto locked = BLEND_PREVIEW_LOCK().with(
        [&](std::monostate&) { return render(path, model_preview::effective_side(side)); });
    if (!locked) return fail(locked.error());
    return std::move(*locked);
}

} // namespace kestrova::blend_preview
