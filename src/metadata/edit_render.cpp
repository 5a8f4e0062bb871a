/*
 * Renders an edited copy of a JPEG or PNG with rotation, perspective, crop and tone applied.
 * export_edited_image checks the request, plan_geometry fixes the sizes, and a Mapping then leads
 * output pixels back to the stored source. One thread decodes into SourceRows while render_rows
 * runs workers over bands of output rows and hands finished bands, in order, to the encoder on the
 * calling thread. The two sides pace each other through want and decoded, and stop has to come
 * before the decoding thread is joined. The encoded bytes stay in memory until with_metadata has
 * merged in the source's metadata and place has moved a complete file onto the free name.
 */
#include "metadata/edit_render.hpp"

#include "core/byte_order.hpp"
#include "core/fd.hpp"
#include "core/file_access.hpp"
#include "core/file_ops.hpp"
#include "core/ids.hpp"
#include "core/processors.hpp"
#include "core/text.hpp"
#include "metadata/exif_reader.hpp"
#include "platform/vips_image.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>

namespace kestrova::edit_render {
namespace {

namespace fs = std::filesystem;
using image_editing::ImageEditParameters;
using vips_images::Image;
using vips_images::PhotoFormat;

constexpr const char* kExists = "Die Zieldatei existiert bereits.";
constexpr const char* kNotSingle = "Die Bildbearbeitung unterstützt nur einzelne JPEG- und PNG-Bilder.";
constexpr const char* kNotDecodable = "Das Bild konnte nicht dekodiert werden.";
constexpr const char* kLimit = "Das Bild überschreitet das sichere Bearbeitungslimit von 200 Megapixeln.";
constexpr const char* kNotWritten = "Die bearbeitete Bildkopie konnte nicht geschrieben werden.";
// Edits at or below this size count as absent. plan_geometry and the exporter both test the
// rotation against it, so the planned size and the Mapping agree on whether the picture is turned.
constexpr double kMinMagnitude = 0.0001;

// A NaN comes out as 0, because std::max keeps its first argument when the comparison fails. tone
// relies on this range for its cube index.
float clampf(float x) {
    return std::min(1.0f, std::max(0.0f, x));
}
// The smoothstep curve for x in 0..1, flat at both ends: 0 gives 0, 0.5 gives 0.5, 1 gives 1.
// Callers clamp first, since the cubic leaves 0..1 further outside that range.
float smooth(float x) {
    return x * x * (3 - 2 * x);
}

std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// An animated PNG (acTL before the first IDAT) holds several images.
bool png_is_animated(int fd) {
    // The walk starts behind the 8-byte signature. The offset is 64 bits wide, so 64 chunks of the
    // largest 32-bit length cannot wrap it.
    std::uint64_t at = 8;
    for (int chunks = 0; chunks < 64; ++chunks) {
        auto header = file_access::read_at(fd, at, 8);
        if (!header || header->size() < 8) return false;
        const auto* b = reinterpret_cast<const std::uint8_t*>(header->data());
        const std::uint64_t length = load_be32(b);
        const std::string type = header->substr(4, 4);
        if (type == "acTL") return true;
        if (type == "IDAT" || type == "IEND") return false;
        // Length, type and CRC take 4 bytes each around the payload, so a 13-byte IHDR at offset 8
        // puts the next chunk at 8 + 12 + 13 = 33.
        at += 12 + length;
    }
    return false;
}

// Upright (ux, uy) to stored coordinates for a recorded orientation, in continuous pixel coordinates.
void to_stored(int orientation, double ws, double hs, double ux, double uy, double& sx, double& sy) {
    // No "- 1" is needed in the mirrored cases because the coordinates are continuous: with hs =
    // 300 the centre of the first row, 0.5, becomes 299.5, the centre of the last. Cases 5 to 8
    // also swap the axes. In case 6 the upright corner (0, 0) comes from (0, hs), the stored
    // bottom-left.
    switch (orientation) {
    case 2:
        sx = ws - ux, sy = uy;
        return;
    case 3:
        sx = ws - ux, sy = hs - uy;
        return;
    case 4:
        sx = ux, sy = hs - uy;
        return;
    case 5:
        sx = uy, sy = ux;
        return;
    case 6:
        sx = uy, sy = hs - ux;
        return;
    case 7:
        sx = ws - uy, sy = hs - ux;
        return;
    case 8:
        sx = ws - uy, sy = ux;
        return;
    default:
        sx = ux, sy = uy;
        return;
    }
}

// Maps (u, v) to ((a·u + b·v + c) / w, (d·u + e·v + f) / w) with w = g·u + h·v + 1. The ninth
// coefficient is fixed at 1, and the defaults are the identity.
struct Homography {
    double a = 1, b = 0, c = 0, d = 0, e = 1, f = 0, g = 0, h = 0;
};

// The projective map of the unit square onto the quad (p0 top-left, p1 top-right, p2 bottom-right,
// p3 bottom-left).
Homography square_to_quad(const double (&x)[4], const double (&y)[4]) {
    Homography m;
    const double dx1 = x[1] - x[2], dx2 = x[3] - x[2], dx3 = x[0] - x[1] + x[2] - x[3];
    const double dy1 = y[1] - y[2], dy2 = y[3] - y[2], dy3 = y[0] - y[1] + y[2] - y[3];
    // When both sums vanish the quad is a parallelogram and the map is affine, so g and h keep
    // their zero defaults and no division is made.
    if (dx3 == 0 && dy3 == 0) {
        m.a = x[1] - x[0], m.b = x[2] - x[1], m.c = x[0];
        m.d = y[1] - y[0], m.e = y[2] - y[1], m.f = y[0];
        return m;
    }
    // The divisor is zero only for a quad whose corners p1, p2 and p3 lie on one line. For x =
    // {10, 90, 100, 0}, y = {0, 0, 50, 50} it is -5000, which gives g = 0, h = -0.2, a = 80, b =
    // -10, c = 10 and e = 40. The corner (1, 1) then lands on (80 / 0.8, 40 / 0.8) = (100, 50),
    // which is p2.
    const double den = dx1 * dy2 - dx2 * dy1;
    m.g = (dx3 * dy2 - dx2 * dy3) / den;
    m.h = (dx1 * dy3 - dx3 * dy1) / den;
    m.a = x[1] - x[0] + m.g * x[1], m.b = x[3] - x[0] + m.h * x[3], m.c = x[0];
    m.d = y[1] - y[0] + m.g * y[1], m.e = y[3] - y[0] + m.h * y[3], m.f = y[0];
    return m;
}

// Everything a row needs to map its pixels back to the source.
struct Mapping {
    // Borrowed from SourceRows, as `cube` is from the exporter's vector; both must outlive the
    // rendering. Workers share one Mapping without a lock because it is only read once rendering
    // has begun.
    const std::uint8_t* pixels = nullptr;
    // The stored size is that of the file's pixel grid, the upright size that after the recorded
    // orientation. For orientations 5 to 8 the two have width and height exchanged.
    int stored_w = 0, stored_h = 0, bands = 3, orientation = 1;
    double upright_w = 0, upright_h = 0;
    Geometry geometry;
    bool rotate = false, perspective = false;
    double cos_t = 1, sin_t = 0;
    Homography quad;
    // Null means no tone change, and render_row_of then skips the lookup altogether.
    const std::vector<std::array<float, 4>>* cube = nullptr;
    // May be smaller than `bands`: a JPEG made from a four-band source is written with 3, which
    // drops the alpha.
    int out_bands = 3;
};

// Trilinear in the cube; the four lanes side by side so they run as one vector operation each.
void tone(const std::vector<std::array<float, 4>>& cube, float rgb[3]) {
    float f[3];
    int i0[3];
    for (int k = 0; k < 3; ++k) {
        const float v = clampf(rgb[k] / 255.0f) * (kCubeSize - 1);
        // The cell index stops one short of the last grid point so that its upper neighbour
        // exists. An input of 255 therefore uses the last cell with a fraction of 1, which yields
        // exactly the last grid point.
        i0[k] = std::min(kCubeSize - 2, static_cast<int>(v));
        f[k] = v - static_cast<float>(i0[k]);
    }
    const auto* c =
        &cube[static_cast<std::size_t>(i0[0] + kCubeSize * i0[1] + kCubeSize * kCubeSize * i0[2])];
    // Steps to the next grid point along red, green and blue. They have to match the order in
    // which create_tone_cube fills the table, with red running fastest.
    constexpr std::ptrdiff_t R = 1, G = kCubeSize, B = kCubeSize * kCubeSize;
    float out[4];
    for (int ch = 0; ch < 4; ++ch) {
        const float c00 = c[0][ch] * (1 - f[0]) + c[R][ch] * f[0];
        const float c10 = c[G][ch] * (1 - f[0]) + c[G + R][ch] * f[0];
        const float c01 = c[B][ch] * (1 - f[0]) + c[B + R][ch] * f[0];
        const float c11 = c[B + G][ch] * (1 - f[0]) + c[B + G + R][ch] * f[0];
        const float c0 = c00 * (1 - f[1]) + c10 * f[1], c1 = c01 * (1 - f[1]) + c11 * f[1];
        out[ch] = (c0 * (1 - f[2]) + c1 * f[2]) * 255.0f;
    }
    // Only three lanes go back. The caller's fourth value, an interpolated alpha, is left as it
    // was, and the cube's fourth lane is padding.
    for (int ch = 0; ch < 3; ++ch)
        rgb[ch] = out[ch];
}

// std::lround clamped to a byte, without the library call: the fraction of a non-negative float is exact.
inline std::uint8_t to_byte(float v) {
    // The negated test also sends a NaN to 0, which would otherwise reach the integer cast.
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    const int whole = static_cast<int>(v);
    // Adding 0.5 before truncating would be wrong just below a half: 0.49999997f + 0.5f rounds to
    // 1.0f in float. Comparing the fraction keeps that value at 0, while 127.5 still becomes 128.
    return static_cast<std::uint8_t>(v - static_cast<float>(whole) >= 0.5f ? whole + 1 : whole);
}

// Output pixel centre (ox, oy) to continuous stored coordinates.
inline void map_point(const Mapping& m, double qx, double qy, double& sx, double& sy) {
    const Geometry& g = m.geometry;
    // The steps run backwards through plan_geometry: from the corrected picture to the rotated
    // one, from there to the upright one, and last to the stored one. Swapping them would sample
    // the wrong place as soon as two edits are combined.
    if (m.perspective) {
        const double u = qx / g.corrected.width, v = qy / g.corrected.height;
        const double den = m.quad.g * u + m.quad.h * v + 1;
        qx = (m.quad.a * u + m.quad.b * v + m.quad.c) / den;
        qy = (m.quad.d * u + m.quad.e * v + m.quad.f) / den;
    }
    double ux = qx, uy = qy;
    if (m.rotate) {
        // The turn is taken about the centre of the rotated picture and put back at the centre of
        // the larger upright one, so the margin cut off by fine_rotation_size is equal on opposite
        // sides.
        const double rx = qx - g.rotated.width / 2.0, ry = qy - g.rotated.height / 2.0;
        ux = m.upright_w / 2 + m.cos_t * rx + m.sin_t * ry;
        uy = m.upright_h / 2 - m.sin_t * rx + m.cos_t * ry;
    }
    to_stored(m.orientation, m.stored_w, m.stored_h, ux, uy, sx, sy);
}

// Writes one output row and touches nothing shared except the read-only Mapping and source rows,
// so several workers can run it on different rows at once. The rows it samples must already be
// decoded; render_rows waits for them beforehand.
template <int Bands> void render_row_of(const Mapping& m, std::uint32_t oy, std::uint8_t* out) {
    const Geometry& g = m.geometry;
    // The half addresses the pixel's centre, and the crop offset may itself be fractional. Without
    // edits, column 3 maps to 3.5, fx becomes 3 and ax becomes 0, so the source pixel comes
    // through unchanged.
    const double Y = g.cropTop + oy + 0.5;
    for (std::uint32_t ox = 0; ox < g.output.width; ++ox) {
        double sx, sy;
        map_point(m, g.cropLeft + ox + 0.5, Y, sx, sy);
        // Bilinear between the four nearest pixel centres, the edge repeated outside.
        const double fx = std::clamp(sx - 0.5, 0.0, m.stored_w - 1.0);
        const double fy = std::clamp(sy - 0.5, 0.0, m.stored_h - 1.0);
        const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
        // On the last column or row both neighbours are the same pixel, which keeps the reads
        // inside the buffer.
        const int x1 = std::min(x0 + 1, m.stored_w - 1), y1 = std::min(y0 + 1, m.stored_h - 1);
        const float ax = static_cast<float>(fx - x0), ay = static_cast<float>(fy - y0);
        const std::size_t stride = static_cast<std::size_t>(m.stored_w) * Bands;
        const std::uint8_t* p00 = m.pixels + y0 * stride + static_cast<std::size_t>(x0) * Bands;
        const std::uint8_t* p10 = m.pixels + y0 * stride + static_cast<std::size_t>(x1) * Bands;
        const std::uint8_t* p01 = m.pixels + y1 * stride + static_cast<std::size_t>(x0) * Bands;
        const std::uint8_t* p11 = m.pixels + y1 * stride + static_cast<std::size_t>(x1) * Bands;
        float v[4];
        for (int ch = 0; ch < Bands; ++ch)
            v[ch] = (p00[ch] * (1 - ax) + p10[ch] * ax) * (1 - ay) + (p01[ch] * (1 - ax) + p11[ch] * ax) * ay;
        // Tone runs on the interpolated floats, before the rounding to bytes, so the values are
        // quantised only once.
        if (m.cube) tone(*m.cube, v);
        std::uint8_t* dst = out + static_cast<std::size_t>(ox) * m.out_bands;
        for (int ch = 0; ch < std::min(Bands, m.out_bands); ++ch)
            dst[ch] = to_byte(v[ch]);
    }
}

// The band count fixed at compile time lets the per-channel loops unroll.
void render_row(const Mapping& m, std::uint32_t oy, std::uint8_t* out) {
    // The exporter lets only 3 or 4 bands through before it fills in the Mapping, so the else
    // branch means exactly 3.
    if (m.bands == 4)
        render_row_of<4>(m, oy, out);
    else
        render_row_of<3>(m, oy, out);
}

// Work is handed out by single rows but passed on by bands. The output buffer holds 64 * 3 = 192
// rows, whatever the height of the picture.
constexpr std::uint32_t kRowsPerBand = 64;
constexpr std::uint32_t kBandsInFlight = 3;

// The stored rows [first, last) one band of output rows samples. The map is projective, so its extremes over
// the band lie at the band's corners; a row of margin covers rounding.
struct RowSpan {
    std::uint32_t first = 0, last = 0;
};
RowSpan source_span(const Mapping& m, std::uint32_t top, std::uint32_t rows) {
    const Geometry& g = m.geometry;
    // The starting values lie beyond any picture coordinate, so the first corner replaces both.
    // All four corners are needed because rotation, perspective or a mirrored orientation can put
    // either extreme at any of them.
    double lo = 1e300, hi = -1e300;
    for (const double qx : {g.cropLeft + 0.5, g.cropLeft + g.output.width - 0.5})
        for (const double qy : {g.cropTop + top + 0.5, g.cropTop + top + rows - 0.5}) {
            double sx, sy;
            map_point(m, qx, qy, sx, sy);
            lo = std::min(lo, sy), hi = std::max(hi, sy);
        }
    const double last_row = m.stored_h - 1.0;
    const double first = std::floor(std::clamp(lo - 0.5, 0.0, last_row)) - 1;
    // The end is exclusive: one row for the lower bilinear neighbour, one to step past it and one
    // of margin. Without edits the band at top 64 with 64 rows spans sy 64.5 to 127.5, which gives
    // [63, 130) although only rows 64 to 128 can be touched.
    const double last = std::floor(std::clamp(hi - 0.5, 0.0, last_row)) + 3;
    return {static_cast<std::uint32_t>(std::max(0.0, first)),
            static_cast<std::uint32_t>(std::min<double>(m.stored_h, last))};
}

// The decoded source, filled in order by a decoding thread while bands are rendered. Rows no later band
// samples are given back to the system, so a small rotation holds only a window of the picture.
class SourceRows {
public:
    // Anonymous mapped pages take up memory only once they are written, so reserving the full
    // picture costs little until decoding reaches them. The mapping also starts on a page
    // boundary, which release_below needs. At least one byte is requested because mmap refuses a
    // length of zero.
    SourceRows(std::size_t row_bytes, std::uint32_t height) : row_bytes_(row_bytes), height_(height) {
        bytes_ = std::max<std::size_t>(1, row_bytes * height);
        void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // A failed mapping leaves data() null. The caller has to check this before it starts the
        // decoding thread.
        data_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
    }
    ~SourceRows() {
        if (data_) ::munmap(data_, bytes_);
    }
    SourceRows(const SourceRows&) = delete;
    SourceRows& operator=(const SourceRows&) = delete;

    std::uint8_t* data() const { return data_; }
    std::uint8_t* row(std::uint32_t y) const { return data_ + y * row_bytes_; }
    std::uint32_t height() const { return height_; }

    // Waits until rows [0, count) are decoded; false when decoding failed or was stopped.
    bool wait_decoded(std::uint32_t count) {
        std::unique_lock lock(mutex_);
        // Both sides wait on the same condition variable for different things, which is why the
        // setters wake all waiters. A stop does not take back rows already decoded: a request they
        // satisfy still returns true.
        changed_.wait(lock, [&] { return decoded_ >= count || stopped_; });
        return decoded_ >= count;
    }
    // Waits until the renderer wants rows from `y` on; false when stopped.
    bool wait_wanted(std::uint32_t y) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return y < wanted_ || stopped_; });
        // Unlike wait_decoded, a stop wins here even when row `y` is wanted, so the decoder ends
        // at the next strip.
        return !stopped_;
    }
    void decoded(std::uint32_t count) {
        {
            std::lock_guard lock(mutex_);
            decoded_ = count;
        }
        changed_.notify_all();
    }
    void want(std::uint32_t count) {
        {
            std::lock_guard lock(mutex_);
            // The limit only grows, so a later and smaller request cannot hold the decoder back.
            wanted_ = std::max(wanted_, count);
        }
        changed_.notify_all();
    }
    void stop(bool failed = false) {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            // Once set, the failure stays. The exporter's closing stop() passes false and must not
            // hide an earlier decoding error, which picks the message shown.
            failed_ = failed_ || failed;
        }
        changed_.notify_all();
    }
    bool failed() {
        std::lock_guard lock(mutex_);
        return failed_;
    }
    // Rows below `y` are never read again.
    void release_below(std::uint32_t y) {
        {
            std::lock_guard lock(mutex_);
            // Rows still to be decoded are left out. If released_ moved past them, the decoder
            // would fill those pages afterwards and they would not be given back before the end.
            y = std::min(y, decoded_);
        }
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // Rounded down to a whole page, because the last one may also hold the start of rows still
        // needed. With 3000 bytes a row, y = 100 and 4096-byte pages, 300000 becomes 73 * 4096 =
        // 299008.
        const std::size_t end = std::min<std::size_t>(y, height_) * row_bytes_ / page * page;
        if (end > released_) {
            ::madvise(data_ + released_, end - released_, MADV_DONTNEED);
            released_ = end;
        }
    }

private:
    std::size_t row_bytes_, bytes_ = 0;
    std::uint32_t height_;
    std::uint8_t* data_ = nullptr;
    // Used without the lock: release_below is called only from the thread that runs render_rows'
    // delivery loop. The mutex below guards the two counters and the two flags.
    std::size_t released_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t decoded_ = 0, wanted_ = 0;
    bool stopped_ = false, failed_ = false;
};

// Pulls the image through libvips in strips of rows, in order, as the renderer asks for them.
void decode_rows(VipsImage* image, SourceRows& rows) {
    // A region belongs to the thread that uses it, so it is created and released here and not in
    // the exporter.
    VipsRegion* region = vips_region_new(image);
    const int width = vips_image_get_width(image);
    const std::size_t row_bytes = VIPS_IMAGE_SIZEOF_LINE(image);
    bool ok = region != nullptr;
    for (std::uint32_t y = 0; ok && y < rows.height(); y += 16) {
        // Leaving here keeps `ok` true: a stop from the renderer is not a decoding failure. The
        // strips run strictly downwards, as the sequentially opened image requires.
        if (!rows.wait_wanted(y)) break;
        const std::uint32_t count = std::min<std::uint32_t>(16, rows.height() - y);
        VipsRect strip{0, static_cast<int>(y), width, static_cast<int>(count)};
        if (vips_region_prepare(region, &strip) != 0) {
            ok = false;
            break;
        }
        // Copied row by row because a region's line spacing may differ from the packed rows of the
        // buffer. The row lengths agree, since the exporter sized the buffer from the checked
        // width and band count at one byte a sample.
        for (std::uint32_t r = 0; r < count; ++r)
            std::memcpy(rows.row(y + r), VIPS_REGION_ADDR(region, 0, static_cast<int>(y + r)), row_bytes);
        // Announced only after the whole strip is copied; the lock inside makes the bytes visible
        // to workers that then see the new count.
        rows.decoded(y + count);
    }
    if (region) g_object_unref(region);
    if (!ok) rows.stop(true);
    // libvips keeps per-thread state that a thread not started by libvips has to release itself
    // before it ends.
    vips_thread_shutdown();
}

// Renders bands of rows on a pool of threads, a few bands ahead of `sink`, which takes each finished band
// in order on the calling thread; asks `source` only for the rows the coming bands sample.
template <class Sink> bool render_rows(const Mapping& m, SourceRows& source, Sink&& sink) {
    const std::uint32_t height = m.geometry.output.height;
    // Rounded up, so the last band may be short: 1000 rows make 16 bands, the last with 1000 - 960
    // = 40 rows.
    const std::uint32_t bands = (height + kRowsPerBand - 1) / kRowsPerBand;
    std::vector<RowSpan> spans(bands);
    for (std::uint32_t b = 0; b < bands; ++b)
        spans[b] = source_span(m, b * kRowsPerBand, std::min(kRowsPerBand, height - b * kRowsPerBand));
    // The lowest row any band from b on samples; the rows decoding may run ahead to while band b is next.
    std::vector<std::uint32_t> lowest(bands + 1, source.height()), reach(bands);
    // A minimum taken from the end, because a mirrored or turned picture can need low rows late.
    // For orientation 3 the last band samples the first rows, so nothing can be released until the
    // end nears. The extra entry, the source height, lets everything go after the last band.
    for (std::uint32_t b = bands; b-- > 0;)
        lowest[b] = std::min(lowest[b + 1], spans[b].first);
    std::vector<std::uint32_t> furthest(bands);
    for (std::uint32_t b = 0; b < bands; ++b)
        furthest[b] = std::max(b > 0 ? furthest[b - 1] : 0u, spans[b].last);
    // Looks kBandsInFlight bands ahead. With band b next, workers may hold bands b to b + 2, and
    // their rows must be within reach or they would wait for rows nobody asked for. The further
    // band keeps the decoder ahead of them.
    for (std::uint32_t b = 0; b < bands; ++b)
        reach[b] = furthest[std::min(bands - 1, b + kBandsInFlight)];

    const std::size_t row_bytes = static_cast<std::size_t>(m.geometry.output.width) * m.out_bands;
    // Band b uses slot b % kBandsInFlight, so bands 0, 3 and 6 share the first one. A slot is
    // filled again only after the sink has taken its band.
    std::vector<std::uint8_t> ring(row_bytes * kRowsPerBand * kBandsInFlight);
    std::mutex mutex;
    std::condition_variable changed;
    std::uint32_t next_row = 0, consumed = 0;
    std::array<std::uint32_t, kBandsInFlight> done{};
    bool stopped = false;

    auto work = [&] {
        for (;;) {
            std::uint32_t row;
            {
                std::unique_lock lock(mutex);
                // Holds back rows whose band would need a slot still in use. With consumed = 2,
                // bands 2 to 4 may be claimed, and band 5, which shares band 2's slot, has to
                // wait.
                changed.wait(lock, [&] {
                    return stopped || next_row >= height ||
                           next_row / kRowsPerBand < consumed + kBandsInFlight;
                });
                if (stopped || next_row >= height) return;
                row = next_row++;
            }
            const std::uint32_t band = row / kRowsPerBand, slot = band % kBandsInFlight;
            // Waited for without holding the mutex, so other workers can finish rows and the
            // calling thread can deliver bands meanwhile.
            if (!source.wait_decoded(spans[band].last)) {
                {
                    std::lock_guard lock(mutex);
                    // Passes a stopped or failed source on to the calling thread, which would
                    // otherwise wait for a band that stays incomplete.
                    stopped = true;
                }
                changed.notify_all();
                return;
            }
            render_row(m, row, ring.data() + (slot * kRowsPerBand + row % kRowsPerBand) * row_bytes);
            bool full;
            {
                std::lock_guard lock(mutex);
                // Counted under the lock after the row is written, so the sink sees complete bytes
                // once the count matches. Only the worker that finishes the last row has to wake
                // the others.
                full = ++done[slot] == std::min(kRowsPerBand, height - band * kRowsPerBand);
            }
            if (full) changed.notify_all();
        }
    };
    const unsigned threads = std::clamp(available_processors(), 1u, 4u);
    bool ok = true;
    {
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back(work);
        // Workers and decoder both wait until this first request, and it has to come before the
        // first wait for a finished band.
        source.want(reach[0]);
        for (std::uint32_t b = 0; b < bands && ok; ++b) {
            const std::uint32_t rows = std::min(kRowsPerBand, height - b * kRowsPerBand);
            const std::uint32_t slot = b % kBandsInFlight;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopped || done[slot] == rows; });
                if (stopped) ok = false;
            }
            // Runs outside the lock on the calling thread, so encoding does not hold up the
            // workers. The slot cannot be reused meanwhile, because `consumed` has not moved yet.
            if (ok && !sink(ring.data() + slot * kRowsPerBand * row_bytes, rows, row_bytes)) ok = false;
            {
                std::lock_guard lock(mutex);
                if (ok) {
                    // The count is cleared in the same locked step that frees the slot. Otherwise
                    // a worker could add rows of the next band to the old count.
                    done[slot] = 0;
                    ++consumed;
                } else {
                    stopped = true;
                }
            }
            changed.notify_all();
            if (ok) {
                // Bands after b read nothing below this row, and the workers are done with band b,
                // so its rows can go.
                source.release_below(lowest[b + 1]);
                if (b + 1 < bands) source.want(reach[b + 1]);
            }
        }
        // Workers waiting for source rows are let go before they are joined.
        if (!ok) source.stop();
    }
    return ok;
}

// The manager must stay the first member: libjpeg hands back a pointer to it, which error_exit
// casts to the whole struct. JpegDestination depends on the same layout.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// Compressed bytes go straight onto the string, in chunks.
struct JpegDestination {
    jpeg_destination_mgr manager;
    std::string* out;
    std::array<JOCTET, 1 << 16> chunk;
};

void use_string_destination(jpeg_compress_struct& cinfo, JpegDestination& dest, std::string& out) {
    dest.out = &out;
    dest.manager.init_destination = [](j_compress_ptr c) {
        auto* d = reinterpret_cast<JpegDestination*>(c->dest);
        d->manager.next_output_byte = d->chunk.data();
        d->manager.free_in_buffer = d->chunk.size();
    };
    // libjpeg calls this with the whole chunk full and expects it to be taken whole, whatever the
    // current pointer and count say. Returning TRUE reports that space is free again.
    dest.manager.empty_output_buffer = [](j_compress_ptr c) -> boolean {
        auto* d = reinterpret_cast<JpegDestination*>(c->dest);
        d->out->append(reinterpret_cast<const char*>(d->chunk.data()), d->chunk.size());
        d->manager.next_output_byte = d->chunk.data();
        d->manager.free_in_buffer = d->chunk.size();
        return TRUE;
    };
    dest.manager.term_destination = [](j_compress_ptr c) {
        auto* d = reinterpret_cast<JpegDestination*>(c->dest);
        // Only the filled part is appended: with 60000 of the 65536 bytes still free, 5536 are
        // taken. jpeg_finish_compress calls this, so without it the string would lack the end of
        // the picture.
        d->out->append(reinterpret_cast<const char*>(d->chunk.data()),
                       d->chunk.size() - d->manager.free_in_buffer);
    };
    cinfo.dest = &dest.manager;
}

// libjpeg and libpng report errors by jumping back to a setjmp; each call into them sits in a frame of its
// own, so the jump never crosses C++ objects (the render threads, their locks).
bool jpeg_start(jpeg_compress_struct& cinfo, JpegErrors& errors, std::uint32_t width, std::uint32_t height) {
    if (setjmp(errors.jump)) return false;
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Derives its settings from the input colour space, which therefore has to be set before; the
    // quality then replaces the default tables.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 94, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    return true;
}
bool jpeg_rows(jpeg_compress_struct& cinfo, JpegErrors& errors, std::uint8_t* rows, std::uint32_t count,
               std::size_t row_bytes) {
    // Armed again on every call, because a jump into a function that has already returned is
    // undefined.
    if (setjmp(errors.jump)) return false;
    for (std::uint32_t r = 0; r < count; ++r) {
        JSAMPROW row = rows + r * row_bytes;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    return true;
}
bool jpeg_finish(jpeg_compress_struct& cinfo, JpegErrors& errors) {
    if (setjmp(errors.jump)) return false;
    jpeg_finish_compress(&cinfo);
    return true;
}

bool encode_jpeg(const Mapping& m, SourceRows& source, std::string& out) {
    jpeg_compress_struct cinfo{};
    JpegErrors errors{};
    cinfo.err = jpeg_std_error(&errors.manager);
    // libjpeg's own handler ends the process. This one jumps back, so the failing step returns
    // false.
    errors.manager.error_exit = [](j_common_ptr info) {
        std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
    };
    jpeg_create_compress(&cinfo);
    // Kept on the heap for its 64 KiB chunk. cinfo holds a plain pointer to it, so it must live
    // until the compressor is destroyed.
    auto dest = std::make_unique<JpegDestination>();
    use_string_destination(cinfo, *dest, out);
    // Each step runs only if the one before succeeded. jpeg_finish is not reached with rows
    // missing, which libjpeg would report as an error.
    const bool ok = jpeg_start(cinfo, errors, m.geometry.output.width, m.geometry.output.height) &&
                    render_rows(m, source,
                                [&](std::uint8_t* rows, std::uint32_t count, std::size_t row_bytes) {
                                    return jpeg_rows(cinfo, errors, rows, count, row_bytes);
                                }) &&
                    jpeg_finish(cinfo, errors);
    jpeg_destroy_compress(&cinfo);
    return ok;
}

bool png_start(png_structp png, png_infop info, const Mapping& m) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, m.geometry.output.width, m.geometry.output.height, 8,
                 m.out_bands == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    return true;
}
bool png_rows(png_structp png, std::uint8_t* rows, std::uint32_t count, std::size_t row_bytes) {
    if (setjmp(png_jmpbuf(png))) return false;
    for (std::uint32_t r = 0; r < count; ++r)
        png_write_row(png, rows + r * row_bytes);
    return true;
}
bool png_finish(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_end(png, info);
    return true;
}

bool encode_png(const Mapping& m, SourceRows& source, std::string& out) {
    // Without handlers of its own, libpng's default error routine jumps to png_jmpbuf, which the
    // three helpers below arm.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // The string must outlive `png`, which stores only its address. It grows as libpng emits data
    // and is incomplete if a later step fails.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
        },
        nullptr);
    const bool ok = png_start(png, info, m) &&
                    render_rows(m, source,
                                [&](std::uint8_t* rows, std::uint32_t count, std::size_t row_bytes) {
                                    return png_rows(png, rows, count, row_bytes);
                                }) &&
                    png_finish(png, info);
    png_destroy_write_struct(&png, &info);
    return ok;
}

// Updates a tag but does not add one, so the copy gains no size fields that the source lacked.
void set_if_present(Exiv2::ExifData& exif, const char* key, std::uint32_t value) {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it != exif.end()) it->setValue(std::to_string(value));
}

// The source's EXIF, IPTC and XMP on the encoded copy: upright, the new size, no embedded thumbnail (it
// would show the unedited picture); the ICC profile only when the pixels are still in it.
Result<std::string> with_metadata(int source_fd, const std::string& encoded, std::uint32_t w, std::uint32_t h,
                                  bool keep_icc) {
    try {
        metadata::init_exiv2_once();
        // Exiv2 opens by name. The descriptor's entry under /proc leads to the file already opened
        // and checked, even if its path now names another one.
        auto source = Exiv2::ImageFactory::open(fmt::format("/proc/self/fd/{}", source_fd));
        if (!source.get()) return fail(kNotWritten);
        source->readMetadata();
        auto target = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(encoded.data()),
                                                static_cast<long>(encoded.size()));
        if (!target.get()) return fail(kNotWritten);
        Exiv2::ExifData exif = source->exifData();
        if (!exif.empty()) {
            Exiv2::ExifThumb(exif).erase();
            // The renderer has already turned the pixels upright. Keeping the old value, 6 for
            // instance, would make viewers turn them a second time.
            exif["Exif.Image.Orientation"] = std::uint16_t{1};
            set_if_present(exif, "Exif.Photo.PixelXDimension", w);
            set_if_present(exif, "Exif.Photo.PixelYDimension", h);
            set_if_present(exif, "Exif.Image.ImageWidth", w);
            set_if_present(exif, "Exif.Image.ImageLength", h);
        }
        Exiv2::XmpData xmp = source->xmpData();
        if (xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation")) != xmp.end())
            xmp["Xmp.tiff.Orientation"] = "1";
        // The same rule as for EXIF: only properties that exist are brought to the new size.
        for (const auto& [key, value] : {std::pair{"Xmp.exif.PixelXDimension", w},
                                         {"Xmp.exif.PixelYDimension", h},
                                         {"Xmp.tiff.ImageWidth", w},
                                         {"Xmp.tiff.ImageLength", h}})
            if (xmp.findKey(Exiv2::XmpKey(key)) != xmp.end()) xmp[key] = std::to_string(value);
        target->setExifData(exif);
        target->setIptcData(source->iptcData());
        target->setXmpData(xmp);
        if (keep_icc && source->iccProfileDefined()) {
            Exiv2::DataBuf icc(source->iccProfile()->pData_, source->iccProfile()->size_);
            target->setIccProfile(icc, false);
        }
        // Rewrites the in-memory target, so the finished bytes are read back from its io object
        // and not from `encoded`.
        target->writeMetadata();
        Exiv2::BasicIo& io = target->io();
        if (io.open() != 0) return fail(kNotWritten);
        std::string bytes(static_cast<std::size_t>(io.size()), '\0');
        io.seek(0, Exiv2::BasicIo::beg);
        const long got =
            io.read(reinterpret_cast<Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
        io.close();
        if (got != static_cast<long>(bytes.size())) return fail(kNotWritten);
        return bytes;
    } catch (const std::exception&) {
        return fail(kNotWritten);
    }
}

// The copy goes to an exclusively created temporary sibling, synced and given the source's permission bits,
// and is then moved onto the free name without replacing anything that appeared there meanwhile.
Result<void> place(const file_access::Place& output, const std::string& bytes, mode_t mode) {
    // The temporary keeps the output's extension, so "photo.jpg" is written as
    // ".kestrova-edit-<UUID>.jpg", in the same folder so that the move is a plain rename.
    const fs::path name(output.name);
    const std::string ext = name.has_extension() ? name.extension().string().substr(1) : "tmp";
    std::string uuid = ids::new_uuid_v4();
    for (auto& c : uuid)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string temporary = fmt::format(".kestrova-edit-{}.{}", uuid, ext);
    const int dir = output.folder.fd.get();
    auto created = file_access::create_in(output, temporary, 0600);
    if (!created) return fail("Das Ausgabeformat konnte nicht erzeugt werden.");
    Fd file = std::move(*created);
    const int fd = file.get();
    // Closes and removes the temporary before reporting, so a failed export leaves no partial file
    // behind.
    auto discard = [&](std::string message) {
        file.reset();
        ::unlinkat(dir, temporary.c_str(), 0);
        return fail(std::move(message));
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        // An interrupted write is repeated, a short one goes on from where it ended, and a result
        // of 0 counts as failure so the loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return discard(kNotWritten);
        written += static_cast<std::size_t>(n);
    }
    // Synced before the move; otherwise the final name could show an empty or partial file after a
    // crash.
    if (::fsync(fd) != 0) return discard(kNotWritten);
    // Created as 0600 and widened only once the content is complete. The mask drops set-user-ID,
    // set-group-ID and sticky bits.
    if (::fchmod(fd, mode & 0777) != 0)
        return discard("Die Dateirechte der bearbeiteten Kopie konnten nicht gesetzt werden: " +
                       file_ops::os_error_text(errno));
    if (file.close() != 0) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return fail(kNotWritten);
    }
    if (auto moved = file_ops::move_no_replace_in(dir, temporary.c_str(), output.name.c_str()); !moved) {
        // Saved at once, because removing the temporary may overwrite errno.
        const int error = errno;
        ::unlinkat(dir, temporary.c_str(), 0);
        struct stat st;
        // The name may have been taken since the exporter's first check. The second test
        // recognises this even when the move reported another error.
        if (error == EEXIST || ::fstatat(dir, output.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return fail(kExists);
        return fail(moved.error().empty() ? "Die bearbeitete Kopie konnte nicht abgelegt werden."
                                          : moved.error());
    }
    (void)::fsync(dir);
    return {};
}

} // namespace

std::vector<std::array<float, 4>> create_tone_cube(double brightness, double contrast, double saturation,
                                                   double shadows, double highlights) {
    const float br = static_cast<float>(brightness), co = static_cast<float>(contrast);
    const float sa = static_cast<float>(saturation), sh = static_cast<float>(shadows);
    const float hi = static_cast<float>(highlights);
    const float A = br * 0.45f, C = co * 0.12f;
    // Saturation -1 gives a factor of 0, which is grey; +1 gives 1.75.
    const float S = sa >= 0 ? 1 + 0.75f * sa : 1 + sa;
    const float Us = sh * 0.24f, Ls = sh * 0.42f;
    const float Hl = hi >= 0 ? hi * 0.65f * 0.14f : hi * 0.65f * 0.2f;
    const float pi = static_cast<float>(M_PI);
    std::vector<std::array<float, 4>> cube(static_cast<std::size_t>(kCubeSize) * kCubeSize * kCubeSize);
    for (int k = 0; k < kCubeSize; ++k)
        for (int j = 0; j < kCubeSize; ++j)
            for (int i = 0; i < kCubeSize; ++i) {
                const float R = i / 31.0f, G = j / 31.0f, B = k / 31.0f;
                // All tone changes act on this Rec. 709 luma. Colour is kept aside as each
                // channel's offset from it and added back at the end.
                const float Y = 0.2126f * R + 0.7152f * G + 0.0722f * B;
                const float y = clampf(Y);
                // Lifting fades out towards white and darkening towards black, so the ends stay
                // put. With brightness 1, y = 0.2 gains 0.45 * 0.8 = 0.36, and y = 1 gains
                // nothing.
                const float bright = br >= 0 ? A * (1 - y) : A * y;
                // The window rises from 0 at black to 1 at y = 0.12, holds until 0.25 and is back
                // at 0 by 0.70. Pure black and bright tones are left alone.
                const float shadow = smooth(clampf(y / 0.12f)) * (1 - smooth(clampf((y - 0.25f) / 0.45f))) *
                                     (sh >= 0 ? Us * (1 - y) : Ls * y);
                float highlight = 0;
                if (y > 0.35f) {
                    // A smooth hump that is 0 at y = 0.35 and at white and peaks at 0.675, where a
                    // setting of 1 adds 0.091 and -1 takes away 0.13.
                    const float s = std::sin(clampf((y - 0.35f) / 0.65f) * pi);
                    highlight = Hl * s * s;
                }
                const float y1 = clampf(y + bright + shadow + highlight);
                // An S-curve that leaves 0, 0.5 and 1 in place. With contrast 1, 0.25 falls to
                // 0.13 and 0.75 rises to 0.87.
                const float y2 = clampf(y1 + C * std::sin(-2 * pi * y1));
                const float d[3] = {S * (R - Y), S * (G - Y), S * (B - Y)};
                // One common factor shrinks all three offsets until each channel fits 0..1, which
                // keeps their ratio and so the hue. With y2 = 0.9 and a largest offset of 0.3, m
                // is 0.1 / 0.3, about 0.33. Offsets near zero are skipped to avoid a huge
                // quotient.
                float m = 1;
                for (float offset : d) {
                    if (offset > 0.000001f)
                        m = std::min(m, (1 - y2) / offset);
                    else if (offset < -0.000001f)
                        m = std::min(m, y2 / -offset);
                }
                m = clampf(m);
                cube[static_cast<std::size_t>(i + kCubeSize * j + kCubeSize * kCubeSize * k)] = {
                    clampf(y2 + m * d[0]), clampf(y2 + m * d[1]), clampf(y2 + m * d[2]), 1.0f};
            }
    return cube;
}

// The largest upright rectangle of the same proportions that fits inside the turned picture, so no
// empty corners show. 4000 x 3000 at 5 degrees gives ratios of 0.942 and 0.899; the smaller one
// leads to 3596 x 2697. The sign of the angle does not matter.
Size fine_rotation_size(std::uint32_t width, std::uint32_t height, double degrees) {
    const double a = std::fabs(degrees);
    if (a < kMinMagnitude || width <= 1 || height <= 1) return {width, height};
    const double s = std::sin(a * M_PI / 180), c = std::cos(a * M_PI / 180);
    const double W = width, H = height;
    const double k = std::min(W / (c * W + s * H), H / (s * W + c * H));
    return {static_cast<std::uint32_t>(std::max(1.0, std::round(W * k))),
            static_cast<std::uint32_t>(std::max(1.0, std::round(H * k)))};
}

// Takes the upright size and applies rotation, perspective and crop in that order; map_point
// undoes them in reverse. It touches no pixels, so an impossible request fails before any picture
// memory is reserved. A size of zero is refused with the limit message.
Result<Geometry> plan_geometry(std::uint32_t width, std::uint32_t height, const ImageEditParameters& p) {
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    if (pixels < 1 || pixels > image_editing::kMaxEditPixels) return fail(kLimit);
    Geometry g;
    g.rotated = {width, height};
    if (std::fabs(p.rotationDegrees) > kMinMagnitude)
        g.rotated = fine_rotation_size(width, height, std::clamp(p.rotationDegrees, -10.0, 10.0));
    g.corrected = g.rotated;
    if (std::fabs(p.verticalPerspective) > kMinMagnitude) {
        // The share of the width cut from each end of the narrowed edge, at most 0.42, so the
        // divisor below stays at 0.58 or more. A setting of 0.5 gives about 0.165, which stretches
        // a height of 3000 to 3592.
        g.inset = 0.42 * std::pow(std::fabs(std::clamp(p.verticalPerspective, -1.0, 1.0)), 1.35);
        const double taller = std::round(g.rotated.height / (1 - g.inset));
        // Checked as a double, before the cast, so a height too large for 32 bits cannot wrap
        // around.
        if (!std::isfinite(taller) || taller < 1 ||
            static_cast<double>(g.rotated.width) * taller >
                static_cast<double>(image_editing::kMaxEditPixels))
            return fail(
                "Die Perspektivkorrektur überschreitet das sichere Bearbeitungslimit von 200 Megapixeln.");
        g.corrected.height = static_cast<std::uint32_t>(taller);
    }
    const double W = g.corrected.width, H = g.corrected.height;
    // The crop is given in fractions of the corrected picture and trimmed to its edges.
    const double x0 = std::max(0.0, p.cropX * W), y0 = std::max(0.0, p.cropY * H);
    const double x1 = std::min(W, (p.cropX + p.cropWidth) * W),
                 y1 = std::min(H, (p.cropY + p.cropHeight) * H);
    if (!(x1 - x0 >= 1) || !(y1 - y0 >= 1)) return fail("Der gewählte Bildausschnitt ist zu klein.");
    // The offsets stay fractional and only the output size is rounded. At a width of 1001, a crop
    // from 0.25 over 0.5 starts at 250.25 and is 500.5 wide, which gives 501 columns.
    g.cropLeft = x0, g.cropTop = y0, g.cropWidth = x1 - x0, g.cropHeight = y1 - y0;
    g.output = {static_cast<std::uint32_t>(std::round(g.cropWidth)),
                static_cast<std::uint32_t>(std::round(g.cropHeight))};
    return g;
}

Result<void> export_edited_image(const fs::path& source, const fs::path& output,
                                 const ImageEditParameters& p) {
    if (source.empty() || output.empty()) return fail("Bildbearbeitungspfad fehlt.");
    if (!text::is_valid_utf8(source.native()) || !text::is_valid_utf8(output.native()))
        return fail("Bildbearbeitungspfad ist kein gültiges UTF-8.");
    // An existing output name is refused by the export below, in the opened folder.
    auto opened = file_access::open_checked(source);
    if (!opened) return fail(kNotSingle);
    // A bare file name has no parent part, and its folder is then the working directory.
    const fs::path parent = output.has_parent_path() ? output.parent_path() : fs::path(".");
    auto folder = file_access::open_checked(parent, {.expect = file_access::Expect::Folder});
    if (!folder) return fail("Das Ausgabeformat konnte nicht erzeugt werden.");
    return export_edited_image(*opened, file_access::Place{std::move(*folder), output.filename().native()},
                               p);
}

Result<void> export_edited_image(const file_access::OpenedFile& source, const file_access::Place& output,
                                 const ImageEditParameters& p) {
    if (!text::is_valid_utf8(output.name)) return fail("Bildbearbeitungspfad ist kein gültiges UTF-8.");
    struct stat existing;
    // An early answer before the costly work. place makes the binding check when it moves the
    // file. Links are not followed, so a dangling one also counts as an existing name.
    if (::fstatat(output.folder.fd.get(), output.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return fail(kExists);
    const int fd = source.fd.get();
    auto head = file_access::read_at(fd, 0, 16);
    if (!head) return fail(kNotSingle);
    // The format comes from the content, not the name. The output's extension is then held to it,
    // because the copy is encoded in the source's format.
    const auto format = vips_images::sniff_photo_format(
        std::span(reinterpret_cast<const std::uint8_t*>(head->data()), head->size()));
    if (!format) return fail(kNotSingle);
    if (*format != PhotoFormat::Jpeg && *format != PhotoFormat::Png)
        return fail("Die einfache Bildbearbeitung unterstützt zunächst JPEG und PNG.");
    if (*format == PhotoFormat::Png && png_is_animated(fd)) return fail(kNotSingle);
    const fs::path output_name(output.name);
    const std::string ext =
        output_name.has_extension() ? lower_ascii(output_name.extension().string().substr(1)) : "";
    const bool matches = *format == PhotoFormat::Jpeg ? (ext == "jpg" || ext == "jpeg") : ext == "png";
    if (!matches) return fail("Dateiendung und tatsächliches Bildformat stimmen nicht überein.");

    vips_images::ensure_vips_started();
    Image header;
    if (vips_images::open_loader(fd, *format, 1, VIPS_ACCESS_SEQUENTIAL, header)) return fail(kNotDecodable);
    const auto sw = static_cast<std::uint32_t>(vips_image_get_width(header.get()));
    const auto sh = static_cast<std::uint32_t>(vips_image_get_height(header.get()));
    const int orientation = std::clamp(vips_image_get_orientation(header.get()), 1, 8);
    // Orientations 5 to 8 exchange the axes, so a stored 4000 x 3000 picture is planned as 3000 x
    // 4000.
    const bool swap = orientation >= 5;
    const std::uint32_t uw = swap ? sh : sw, uh = swap ? sw : sh;
    auto geometry = plan_geometry(uw, uh, p);
    if (!geometry) return fail(geometry.error());

    // The one full decode: 8-bit sRGB(A); other layouts are converted and then carry no ICC profile.
    Image work(static_cast<VipsImage*>(g_object_ref(header.get())));
    const bool native_layout =
        vips_image_get_interpretation(work.get()) == VIPS_INTERPRETATION_sRGB &&
        vips_image_get_format(work.get()) == VIPS_FORMAT_UCHAR &&
        (vips_image_get_bands(work.get()) == 3 || vips_image_get_bands(work.get()) == 4);
    if (!native_layout) {
        Image converted;
        if (vips_colourspace(work.get(), converted.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0)
            return fail(kNotDecodable);
        Image cast;
        if (vips_cast(converted.get(), cast.out(), VIPS_FORMAT_UCHAR, nullptr) != 0)
            return fail(kNotDecodable);
        work = std::move(cast);
        // Any bands beyond the fourth are dropped, since the renderer knows only three or four.
        if (vips_image_get_bands(work.get()) > 4) {
            Image four;
            if (vips_extract_band(work.get(), four.out(), 0, "n", 4, nullptr) != 0)
                return fail(kNotDecodable);
            work = std::move(four);
        }
    }
    const int bands = vips_image_get_bands(work.get());
    // The geometry was planned from the header, so a conversion that changed the size would make
    // the Mapping read outside the buffer.
    if (vips_image_get_width(work.get()) != static_cast<int>(sw) ||
        vips_image_get_height(work.get()) != static_cast<int>(sh) || (bands != 3 && bands != 4))
        return fail(kNotDecodable);
    SourceRows decoded(static_cast<std::size_t>(sw) * bands, sh);
    if (!decoded.data()) return fail(kNotDecodable);
    header = Image();

    Mapping m;
    m.pixels = decoded.data();
    m.stored_w = static_cast<int>(sw), m.stored_h = static_cast<int>(sh), m.bands = bands;
    m.orientation = orientation;
    m.upright_w = uw, m.upright_h = uh;
    m.geometry = *geometry;
    m.out_bands = *format == PhotoFormat::Jpeg ? 3 : bands;
    if (std::fabs(p.rotationDegrees) > kMinMagnitude) {
        // Clamped exactly as in plan_geometry; another limit here would turn the picture further
        // than its planned size allows for.
        const double theta = std::clamp(p.rotationDegrees, -10.0, 10.0) * M_PI / 180;
        m.rotate = true, m.cos_t = std::cos(theta), m.sin_t = std::sin(theta);
    }
    if (geometry->inset > 0) {
        m.perspective = true;
        const double W = geometry->rotated.width, H = geometry->rotated.height, d = geometry->inset * W;
        // A positive setting takes the top output edge from a shorter stretch of the source and so
        // widens the top; a negative one does this at the bottom. At a width of 1000 and an inset
        // of 0.165, the top runs from 165 to 835.
        const double t = p.verticalPerspective > 0 ? d : 0, b = p.verticalPerspective < 0 ? d : 0;
        const double xs[4] = {t, W - t, W - b, b}, ys[4] = {0, 0, H, H};
        m.quad = square_to_quad(xs, ys);
    }
    // Declared outside the branch because the Mapping keeps a pointer to it until encoding ends.
    std::vector<std::array<float, 4>> cube;
    if (std::max({std::fabs(p.brightness), std::fabs(p.contrast), std::fabs(p.saturation),
                  std::fabs(p.shadows), std::fabs(p.highlights)}) > kMinMagnitude) {
        cube = create_tone_cube(p.brightness, p.contrast, p.saturation, p.shadows, p.highlights);
        m.cube = &cube;
    }

    std::string encoded;
    bool ok;
    {
        // Starts at once but waits for the first request from render_rows.
        std::jthread decoder([&] { decode_rows(work.get(), decoded); });
        ok =
            *format == PhotoFormat::Jpeg ? encode_jpeg(m, decoded, encoded) : encode_png(m, decoded, encoded);
        // Needed on success as well: a crop may leave lower rows unrequested, and the decoder
        // would wait for them forever while the closing scope joins it.
        decoded.stop();
    }
    work = Image();
    // Looked at only after the join, so the decoder can no longer change the flag.
    if (!ok) return fail(decoded.failed() ? kNotDecodable : kNotWritten);
    auto complete =
        with_metadata(fd, encoded, geometry->output.width, geometry->output.height, native_layout);
    if (!complete) return fail(complete.error());
    // Gives the first encoding back before the write; `complete` holds its own copy.
    encoded.clear();
    encoded.shrink_to_fit();
    return place(output, *complete, source.st.st_mode);
}

} // namespace kestrova::edit_render
