// The helper process: turns one foreign file into a JPEG work file. It runs in its own process under
// memory, CPU and time limits, because the libraries it drives parse hostile formats.
#include <archive.h>
#include <archive_entry.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <fcntl.h>
#include <libraw/libraw.h>
#include <malloc.h>
#include <poppler.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <vips/vips8>

#include "core/byte_order.hpp"
#include "core/text.hpp"
#include "platform/helper_process.hpp"
#include "thumbnails/cards.hpp"
#include "thumbnails/representation.hpp"

namespace kestrova::thumbnails {

namespace {

// Checks the command line, picks a renderer by the file name's back end, reads the bytes through
// the inherited descriptor and saves the result as a JPEG. A renderer returns a Picture, either a
// libvips image or a message; a failure travels up to run_representation_helper, which prints it
// and answers 1. Buffers from the format libraries become pictures through picture_from_encoded or
// picture_from_rgb, whose results no longer depend on their input, so renderers can free their
// buffers before returning. write_work_file then settles size, colour space and bands. libvips has
// to be started before a renderer runs.
constexpr Colour kBackground = hex(0xF6F4EF);
// Embedded pictures larger than this are not thumbnails; refusing them bounds the helper's memory.
constexpr la_int64_t kMaxEmbeddedBytes = 32 << 20;

using Picture = Result<vips::VImage>;

// libvips ends its error lines with a newline; stripping it lets the text sit at the end of a
// formatted message.
std::string vips_message(const vips::VError& e) {
    std::string message = e.what();
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    return message;
}

// Encoded JPEG or PNG bytes, shrunk on load to the side.
Picture picture_from_encoded(const std::string& bytes, uint32_t side) {
    // The blob only points at the bytes: with no free function given, libvips neither copies nor
    // releases them.
    VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
    try {
        // Rendered to memory here: the pipeline reads the bytes lazily and they die with the caller.
        vips::VImage image =
            vips::VImage::thumbnail_buffer(
                blob, static_cast<int>(side),
                vips::VImage::option()->set("height", static_cast<int>(side))->set("size", VIPS_SIZE_DOWN))
                .copy_memory();
        // Both the normal path and the catch drop the blob's reference, since it is a plain C
        // object that no destructor releases.
        vips_area_unref(VIPS_AREA(blob));
        return image;
    } catch (const vips::VError& e) {
        vips_area_unref(VIPS_AREA(blob));
        return fail(fmt::format("Eingebettete Vorschau konnte nicht gelesen werden: {}", vips_message(e)));
    }
}

// Expects tightly packed 8-bit rows without padding, width * height * bands bytes in total.
// Callers with padded rows have to repack them first.
Picture picture_from_rgb(const uint8_t* data, int width, int height, int bands) {
    // A copy: the caller's buffer is gone before the lazy pipeline reads it.
    VipsImage* copy = vips_image_new_from_memory_copy(data, size_t(width) * height * bands, width, height,
                                                      bands, VIPS_FORMAT_UCHAR);
    if (!copy) return fail("Bild konnte nicht übernommen werden.");
    // The VImage takes over the reference to the copy, so no unref follows.
    return vips::VImage(copy);
}

// ---- RAW: the embedded preview, else a half-size decode.
Picture render_raw(const std::filesystem::path& source, uint32_t side) {
    auto raw = std::make_unique<LibRaw>();
    // The path is a descriptor link without a file extension; LibRaw recognises the format from
    // the content.
    if (const int rc = raw->open_file(source.c_str()); rc != LIBRAW_SUCCESS)
        return fail(fmt::format("RAW-Datei konnte nicht geöffnet werden: {}", libraw_strerror(rc)));
    // Read once here for the embedded preview. The full decode further down needs no turn of its
    // own, because LibRaw applies the orientation to its processed image.
    const int flip = raw->imgdata.sizes.flip;
    if (raw->unpack_thumb() == LIBRAW_SUCCESS) {
        int rc = 0;
        libraw_processed_image_t* thumb = raw->dcraw_make_mem_thumb(&rc);
        if (thumb) {
            // Stays a failure when the preview is neither JPEG nor 8-bit RGB, or cannot be
            // decoded; control then falls through to the decode of the sensor data.
            Picture picture = fail("");
            if (thumb->type == LIBRAW_IMAGE_JPEG)
                picture = picture_from_encoded(
                    std::string(reinterpret_cast<char*>(thumb->data), thumb->data_size), side);
            else if (thumb->type == LIBRAW_IMAGE_BITMAP && thumb->bits == 8 && thumb->colors == 3)
                picture = picture_from_rgb(thumb->data, thumb->width, thumb->height, 3);
            // Can be released before the picture is used, because both conversion functions have
            // detached it from this buffer.
            LibRaw::dcraw_clear_mem(thumb);
            if (picture) {
                // Embedded previews are stored unrotated; the raw's own orientation applies.
                if (flip == 3) return picture->rot(VIPS_ANGLE_D180);
                // LibRaw's 5 means a quarter turn counter-clockwise and 6 one clockwise. libvips
                // counts clockwise, so 5 becomes 270 degrees and 6 becomes 90.
                if (flip == 5) return picture->rot(VIPS_ANGLE_D270);
                if (flip == 6) return picture->rot(VIPS_ANGLE_D90);
                return picture;
            }
        }
    }
    // Has to be set before unpack and dcraw_process. Half size makes one pixel from each 2 x 2
    // sensor block, so 6000 x 4000 comes out as about 3000 x 2000, with much less memory and time.
    raw->imgdata.params.half_size = 1;
    // Eight bits per sample is what the check on image->bits below and picture_from_rgb require.
    raw->imgdata.params.output_bps = 8;
    if (const int rc = raw->unpack(); rc != LIBRAW_SUCCESS)
        return fail(fmt::format("RAW-Datei konnte nicht gelesen werden: {}", libraw_strerror(rc)));
    if (const int rc = raw->dcraw_process(); rc != LIBRAW_SUCCESS)
        return fail(fmt::format("RAW-Datei konnte nicht entwickelt werden: {}", libraw_strerror(rc)));
    int rc = 0;
    libraw_processed_image_t* image = raw->dcraw_make_mem_image(&rc);
    if (!image) return fail(fmt::format("RAW-Datei konnte nicht entwickelt werden: {}", libraw_strerror(rc)));
    Picture picture = fail("RAW-Datei lieferte kein darstellbares Bild.");
    // One band is accepted as well, for monochrome sensors; write_work_file converts the result to
    // sRGB later.
    if (image->type == LIBRAW_IMAGE_BITMAP && image->bits == 8 && (image->colors == 3 || image->colors == 1))
        picture = picture_from_rgb(image->data, image->width, image->height, image->colors);
    LibRaw::dcraw_clear_mem(image);
    return picture;
}

// ---- Video: one frame near 10 % of the running time, with a deadline on every blocking read.
struct Deadline {
    // A fixed point on the steady clock, so changes to the system time neither shorten nor extend
    // it.
    std::chrono::steady_clock::time_point until;
};

// FFmpeg polls this during blocking input; a nonzero answer aborts the operation with an error.
int interrupt_when_late(void* opaque) {
    return std::chrono::steady_clock::now() > static_cast<Deadline*>(opaque)->until ? 1 : 0;
}

std::string av_message(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

Picture render_video(const std::filesystem::path& source, uint32_t side) {
    av_log_set_level(AV_LOG_QUIET);
    // Twelve seconds lie below the 15-second default of RepresentationHelper::time_limit, which
    // leaves time to deliver a frame already decoded or a message. Declared before the format
    // guard, so it outlives the context whose callback points at it.
    Deadline deadline{std::chrono::steady_clock::now() + std::chrono::seconds(12)};
    // Allocated by hand because the callback must be in place before the open, which may already
    // block.
    AVFormatContext* format = avformat_alloc_context();
    if (!format) return fail("Video konnte nicht geöffnet werden.");
    format->interrupt_callback = {interrupt_when_late, &deadline};
    // On failure avformat_open_input frees the context itself, which is why the guard is set up
    // only afterwards.
    if (const int rc = avformat_open_input(&format, source.c_str(), nullptr, nullptr); rc < 0)
        return fail(fmt::format("Video konnte nicht geöffnet werden: {}", av_message(rc)));
    std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> format_guard(&format,
                                                                                avformat_close_input);
    if (const int rc = avformat_find_stream_info(format, nullptr); rc < 0)
        return fail(fmt::format("Video konnte nicht gelesen werden: {}", av_message(rc)));
    const AVCodec* codec = nullptr;
    // Also picks the decoder; a video stream for which this FFmpeg build has none ends in the
    // failure below.
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || !codec) return fail("Video enthält keine lesbare Bildspur.");
    AVStream* stream = format->streams[index];
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    std::unique_ptr<AVCodecContext*, void (*)(AVCodecContext**)> decoder_guard(&decoder,
                                                                               avcodec_free_context);
    if (!decoder || avcodec_parameters_to_context(decoder, stream->codecpar) < 0)
        return fail("Video-Decoder konnte nicht vorbereitet werden.");
    // Further decoder threads would each cost address space for stacks and frames, and one frame
    // is all that is needed.
    decoder->thread_count = 1;
    if (const int rc = avcodec_open2(decoder, codec, nullptr); rc < 0)
        return fail(fmt::format("Video-Decoder konnte nicht geöffnet werden: {}", av_message(rc)));

    // Without a target, because the duration is unknown or the seek failed, the first decoded
    // frame is taken.
    int64_t target = AV_NOPTS_VALUE;
    if (format->duration > 0) {
        const int64_t at = format->duration / 10;
        // The seek counts in microseconds, and BACKWARD lands on a keyframe at or before the
        // point, from which decoding can start. An unknown start_time is a large negative number,
        // so the test for > 0 leaves it out.
        if (av_seek_frame(format, -1, at + (format->start_time > 0 ? format->start_time : 0),
                          AVSEEK_FLAG_BACKWARD) >= 0) {
            avcodec_flush_buffers(decoder);
            // Frame timestamps count in the stream's own time base, so the target is converted. A
            // 60-second video gives at = 6,000,000; with a time base of 1/90000 the target is
            // 540,000 plus the stream's start.
            target = av_rescale_q(at, AV_TIME_BASE_Q, stream->time_base) +
                     (stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0);
        }
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Holds the latest decoded frame while `frame` receives the next, so an early end still has
    // something to show.
    AVFrame* kept = av_frame_alloc();
    std::unique_ptr<AVPacket*, void (*)(AVPacket**)> packet_guard(&packet, av_packet_free);
    std::unique_ptr<AVFrame*, void (*)(AVFrame**)> frame_guard(&frame, av_frame_free);
    std::unique_ptr<AVFrame*, void (*)(AVFrame**)> kept_guard(&kept, av_frame_free);
    if (!packet || !frame || !kept) return fail("Video konnte nicht gelesen werden: kein Speicher.");
    bool have = false, done = false, draining = false;
    // Bounded: a stream whose timestamps never reach the target still ends with the last frame seen.
    for (int frames = 0; !done && frames < 600;) {
        if (!draining) {
            const int rc = av_read_frame(format, packet);
            if (rc < 0) {
                draining = true;
                // A null packet tells the decoder that no more input follows; it then hands out
                // the frames it held back for reordering.
                avcodec_send_packet(decoder, nullptr);
            } else {
                // Packets of sound and other streams are dropped, but their data must be released
                // all the same.
                if (packet->stream_index == index) avcodec_send_packet(decoder, packet);
                av_packet_unref(packet);
            }
        }
        // One packet may yield no frame or several, so the decoder is emptied before the next
        // packet is read.
        for (;;) {
            const int rc = avcodec_receive_frame(decoder, frame);
            if (rc == AVERROR(EAGAIN)) break;
            // Covers the end of the stream after draining as well as decoding errors; the last
            // kept frame is used in both cases.
            if (rc < 0) {
                done = true;
                break;
            }
            ++frames;
            // av_frame_move_ref overwrites its destination without releasing it, so the previous
            // frame has to go first.
            av_frame_unref(kept);
            av_frame_move_ref(kept, frame);
            have = true;
            // The seek may land well before the target, so earlier frames are decoded and passed
            // over. A frame without a timestamp cannot be compared and is accepted at once.
            if (target == AV_NOPTS_VALUE || kept->best_effort_timestamp == AV_NOPTS_VALUE ||
                kept->best_effort_timestamp >= target) {
                done = true;
                break;
            }
        }
        // The interrupt callback covers waiting for input, not time spent decoding, so the
        // deadline is checked here too.
        if (std::chrono::steady_clock::now() > deadline.until) break;
    }
    if (!have) return fail("Video lieferte kein Bild.");

    double width = kept->width;
    // Pixels need not be square: 1440 x 1080 with a ratio of 4:3 is shown as 1920 x 1080, which
    // fits a side of 512 as 512 x 288. An unset ratio leaves the width alone.
    if (kept->sample_aspect_ratio.num > 0 && kept->sample_aspect_ratio.den > 0)
        width = width * kept->sample_aspect_ratio.num / kept->sample_aspect_ratio.den;
    PixelSize out =
        fit_within({static_cast<uint32_t>(std::max(1.0, width)), static_cast<uint32_t>(kept->height)}, side);
    SwsContext* scaler =
        sws_getContext(kept->width, kept->height, static_cast<AVPixelFormat>(kept->format), int(out.width),
                       int(out.height), AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
    if (!scaler) return fail("Videobild konnte nicht umgerechnet werden.");
    // Packed rows without padding, the layout picture_from_rgb reads.
    std::vector<uint8_t> rgb(size_t(out.width) * out.height * 3);
    uint8_t* planes[1] = {rgb.data()};
    int strides[1] = {int(out.width) * 3};
    sws_scale(scaler, kept->data, kept->linesize, 0, kept->height, planes, strides);
    sws_freeContext(scaler);
    Picture picture = picture_from_rgb(rgb.data(), int(out.width), int(out.height), 3);
    // Phone videos are stored sideways with a display matrix; turn the frame as players do.
    const auto* matrix =
        reinterpret_cast<const int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!picture || !matrix) return picture;
    // FFmpeg reports the angle counter-clockwise, libvips turns clockwise, hence the minus sign. A
    // matrix without a usable rotation gives NaN, which fails the comparisons below and leaves the
    // frame unturned.
    double theta = -std::round(av_display_rotation_get(matrix));
    // Brings the angle into 0 to 360: -90 becomes 270 and 90 stays. The added 0.9 lets values just
    // under a full turn count as zero.
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    if (std::fabs(theta - 90) < 1) return picture->rot(VIPS_ANGLE_D90);
    if (std::fabs(theta - 180) < 1) return picture->rot(VIPS_ANGLE_D180);
    if (std::fabs(theta - 270) < 1) return picture->rot(VIPS_ANGLE_D270);
    return picture;
}

// ---- PDF and AI: page 1 on white paper.
Picture render_pdf(const std::filesystem::path& source, uint32_t side) {
    GError* error = nullptr;
    // Needs an absolute path, which the /proc/self/fd path of the caller is.
    gchar* uri = g_filename_to_uri(source.c_str(), nullptr, &error);
    if (!uri) {
        std::string message = error ? error->message : "";
        g_clear_error(&error);
        return fail(fmt::format("PDF konnte nicht geöffnet werden: {}", message));
    }
    PopplerDocument* document = poppler_document_new_from_file(uri, nullptr, &error);
    g_free(uri);
    if (!document) {
        std::string message = error ? error->message : "";
        g_clear_error(&error);
        return fail(fmt::format("PDF konnte nicht geöffnet werden: {}", message));
    }
    PopplerPage* page =
        poppler_document_get_n_pages(document) > 0 ? poppler_document_get_page(document, 0) : nullptr;
    if (!page) {
        g_object_unref(document);
        return fail("PDF enthält keine Seite.");
    }
    double w = 0, h = 0;
    poppler_page_get_size(page, &w, &h);
    // Written as a negated "greater than zero" so that NaN is refused too.
    if (!(w > 0 && h > 0)) {
        g_object_unref(page);
        g_object_unref(document);
        return fail("PDF-Seite hat keine Ausdehnung.");
    }
    // The clamp keeps the conversion to an integer in range. A page of 600 x 800 points with a
    // side of 512 becomes 384 x 512 pixels.
    const PixelSize out = fit_within(
        {static_cast<uint32_t>(std::clamp(w, 1.0, 1e6)), static_cast<uint32_t>(std::clamp(h, 1.0, 1e6))},
        side);
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(out.width), int(out.height));
    cairo_t* cr = cairo_create(surface);
    // A page draws only its own marks, and a new RGB24 surface starts out black, so the paper is
    // painted first.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // Each axis has its own factor so the page fills the whole-number pixel size exactly. For 600
    // x 800 points on 384 x 512 pixels both are 0.64.
    cairo_scale(cr, out.width / w, out.height / h);
    poppler_page_render(page, cr);
    cairo_destroy(cr);
    // Cairo requires a flush before the pixels are read directly.
    cairo_surface_flush(surface);
    g_object_unref(page);
    g_object_unref(document);
    const uint8_t* data = cairo_image_surface_get_data(surface);
    // Cairo may pad its rows, so they are addressed by stride rather than by width.
    const int stride = cairo_image_surface_get_stride(surface);
    std::vector<uint8_t> rgb(size_t(out.width) * out.height * 3);
    for (uint32_t y = 0; y < out.height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
        for (uint32_t x = 0; x < out.width; ++x) {
            uint8_t* p = rgb.data() + (size_t(y) * out.width + x) * 3;
            // RGB24 keeps a pixel in a native 32-bit word with red in bits 16 to 23 and the top
            // byte unused. Shifting works for either byte order: 0x00336699 gives 0x33, 0x66,
            // 0x99.
            p[0] = static_cast<uint8_t>(row[x] >> 16);
            p[1] = static_cast<uint8_t>(row[x] >> 8);
            p[2] = static_cast<uint8_t>(row[x]);
        }
    }
    cairo_surface_destroy(surface);
    return picture_from_rgb(rgb.data(), int(out.width), int(out.height), 3);
}

// ---- Fonts: a specimen of the face itself.
Picture render_font(const std::filesystem::path& source, uint32_t side) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return fail("Schriftbibliothek konnte nicht geladen werden.");
    // Declared before the face guard, so the face is released first and the library last.
    std::unique_ptr<FT_LibraryRec_, decltype(&FT_Done_FreeType)> library_guard(library, FT_Done_FreeType);
    FT_Face face = nullptr;
    if (FT_New_Face(library, source.c_str(), 0, &face) != 0)
        return fail("Schriftdatei konnte nicht gelesen werden.");
    std::unique_ptr<FT_FaceRec_, decltype(&FT_Done_Face)> face_guard(face, FT_Done_Face);
    // Fonts made only of fixed-size bitmaps are refused, because the specimen asks for sizes
    // derived from the side.
    if (!FT_IS_SCALABLE(face)) return fail("Schriftdatei enthält keine skalierbare Schrift.");

    RgbCanvas canvas(side);
    fill_rect(canvas, 0, 0, side, side, kBackground);
    // Draws one line from the left margin, with `baseline` measured from the top edge. Pixels
    // outside the canvas are skipped, so wide faces are cut off at the edge, not wrapped or
    // shrunk.
    const auto draw = [&](std::string_view text, uint32_t pixels, uint32_t baseline) {
        FT_Set_Pixel_Sizes(face, 0, pixels);
        int64_t pen = side / 12;
        for (char32_t ch : text::decode_utf8(text)) {
            if (FT_Load_Char(face, ch, FT_LOAD_RENDER) != 0) continue;
            const FT_GlyphSlot g = face->glyph;
            for (unsigned row = 0; row < g->bitmap.rows; ++row) {
                // bitmap_top is the distance from the baseline up to the bitmap's first row. The
                // sum is signed because tall glyphs can reach above the canvas.
                const int64_t y = int64_t{baseline} - g->bitmap_top + row;
                if (y < 0 || y >= int64_t{side}) continue;
                for (unsigned col = 0; col < g->bitmap.width; ++col) {
                    const int64_t x = pen + g->bitmap_left + col;
                    if (x < 0 || x >= int64_t{side}) continue;
                    const unsigned a = g->bitmap.buffer[row * g->bitmap.pitch + col];
                    uint8_t* p = canvas.pixels.data() + (size_t(y) * side + size_t(x)) * 3;
                    // Mixes the ink value 0x26 over the canvas by the glyph's coverage a; 127
                    // rounds to nearest. Red 246 at a = 128 gives (246 * 127 + 38 * 128 + 127) /
                    // 255 = 142, and a = 255 gives 38.
                    for (int c = 0; c < 3; ++c)
                        p[c] = static_cast<uint8_t>((p[c] * (255 - a) + 0x26 * a + 127) / 255);
                }
            }
            // Advances are in 1/64 pixel: 1600 moves the pen 25 pixels.
            pen += g->advance.x >> 6;
            if (pen >= int64_t{side}) break;
        }
    };
    // The layout scales with the side. At 512 the sample is 204 pixels high on baseline 256, and
    // the three 46-pixel lines stand on 366, 422 and 478.
    draw("Aa", side * 2 / 5, side / 2);
    draw("ABCDEFGHIJKLM", side / 11, side * 2 / 3 + side / 20);
    draw("abcdefghijklm", side / 11, side * 2 / 3 + side / 20 + side / 9);
    draw("0123456789", side / 11, side * 2 / 3 + side / 20 + 2 * (side / 9));
    return picture_from_rgb(canvas.pixels.data(), int(side), int(side), 3);
}

// ---- Zip containers: the thumbnail a document program stored inside.
Picture render_zip_thumbnail(const std::filesystem::path& source, uint32_t side, const std::string& ext) {
    // Compares without regard to ASCII case. Office and iWork names must match the whole path
    // inside the archive, while covers match by file name in any folder: "OEBPS/Images/Cover.JPG"
    // is taken, "cover.xhtml" is not.
    const auto wanted = [&](const std::string& name) {
        const std::string lower = text::ascii_lower(name);
        if (ext == "docx" || ext == "xlsx" || ext == "pptx")
            return lower == "docprops/thumbnail.jpeg" || lower == "docprops/thumbnail.jpg" ||
                   lower == "docprops/thumbnail.png";
        if (ext == "odt" || ext == "ods" || ext == "odp") return lower == "thumbnails/thumbnail.png";
        if (ext == "pages" || ext == "numbers" || ext == "key")
            return lower == "quicklook/thumbnail.jpg" || lower == "quicklook/thumbnail.png" ||
                   lower == "preview.jpg" || lower == "preview-web.jpg";
        // EPUB: the cover picture by its conventional name.
        const std::string base =
            lower.substr(lower.rfind('/') == std::string::npos ? 0 : lower.rfind('/') + 1);
        return base.starts_with("cover") &&
               (base.ends_with(".jpg") || base.ends_with(".jpeg") || base.ends_with(".png"));
    };
    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    std::unique_ptr<archive, decltype(&archive_read_free)> guard(reader, archive_read_free);
    if (archive_read_open_filename(reader, source.c_str(), 64 * 1024) != ARCHIVE_OK)
        return fail(fmt::format("Dokument konnte nicht geöffnet werden: {}",
                                archive_error_string(reader) ? archive_error_string(reader) : ""));
    archive_entry* entry = nullptr;
    // The first matching entry in archive order wins. The cap of 10000 bounds the search in
    // archives with very many entries.
    for (int entries = 0; entries < 10000 && archive_read_next_header(reader, &entry) == ARCHIVE_OK;
         ++entries) {
        const char* name = archive_entry_pathname(entry);
        if (!name || !wanted(name)) continue;
        std::string bytes;
        char chunk[64 * 1024];
        for (la_ssize_t n; (n = archive_read_data(reader, chunk, sizeof chunk)) > 0;) {
            bytes.append(chunk, size_t(n));
            // Counts the bytes actually unpacked instead of relying on a size stated in the
            // archive, so at most one 64 KiB chunk goes past the limit.
            if (la_int64_t(bytes.size()) > kMaxEmbeddedBytes)
                return fail("Eingebettete Vorschau ist zu groß.");
        }
        return picture_from_encoded(bytes, side);
    }
    return fail("Dokument enthält keine eingebettete Vorschau.");
}

// ---- PSD: the JPEG thumbnail resource of the image resources section.
Picture render_psd_thumbnail(const std::filesystem::path& source, uint32_t side) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(source.c_str(), "rb"), std::fclose);
    if (!file) return fail(fmt::format("PSD-Datei konnte nicht geöffnet werden: {}", std::strerror(errno)));
    const auto read = [&](void* into, size_t n) { return std::fread(into, 1, n, file.get()) == n; };
    uint8_t header[26];
    if (!read(header, sizeof header) || std::memcmp(header, "8BPS", 4) != 0)
        return fail("PSD-Datei hat keinen gültigen Kopf.");
    uint8_t length[4];
    // Two sections follow the header, each led by its length. The first, colour mode data, is
    // skipped; the second length is that of the image resources.
    if (!read(length, 4) || std::fseek(file.get(), long(load_be32(length)), SEEK_CUR) != 0 ||
        !read(length, 4))
        return fail("PSD-Datei ist abgeschnitten.");
    int64_t remaining = load_be32(length);
    // Twelve bytes is the smallest resource: signature 4, id 2, empty padded name 2, size 4.
    while (remaining >= 12) {
        uint8_t head[6];
        if (!read(head, 6) || std::memcmp(head, "8BIM", 4) != 0) break;
        const unsigned id = load_be16(head + 4);
        uint8_t name_length = 0;
        if (!read(&name_length, 1)) break;
        // The name and its length byte together take an even number of bytes. Length 0 skips 1,
        // length 3 skips 3, length 4 skips 5.
        const long name_skip = (name_length + 1) % 2 == 0 ? name_length : name_length + 1;
        if (std::fseek(file.get(), name_skip, SEEK_CUR) != 0 || !read(length, 4)) break;
        const uint32_t size = load_be32(length);
        // Data is padded to an even length too, but the padding is not counted in the size field.
        const uint32_t padded = size + (size & 1);
        // Charges the whole resource at once. With an empty name and 5001 bytes of data that is 6
        // + 1 + 1 + 4 + 5002 = 5014.
        remaining -= 6 + 1 + name_skip + 4 + int64_t{padded};
        // More than 28 bytes are needed for anything to remain after the thumbnail's own header.
        // Other resources, and thumbnails outside the limits, are skipped by the seek below.
        if ((id == 0x040C || id == 0x0409) && size > 28 && size <= uint32_t(kMaxEmbeddedBytes)) {
            std::string data(size, '\0');
            if (!read(data.data(), size)) break;
            // 28 bytes of format, sizes and depth, then a JFIF stream; the old 0x0409 form is BGR.
            Picture picture = picture_from_encoded(data.substr(28), side);
            // The JPEG decoder takes the first band for red, so the bands are put back together in
            // the order 2, 1, 0.
            if (picture && id == 0x0409 && picture->bands() >= 3)
                return picture->extract_band(2).bandjoin(
                    {picture->extract_band(1), picture->extract_band(0)});
            return picture;
        }
        if (std::fseek(file.get(), long(padded), SEEK_CUR) != 0) break;
    }
    return fail("PSD-Datei enthält keine eingebettete Vorschau.");
}

// `name` chooses the back end; `source` names the inherited descriptor the bytes are read from.
Picture render_any(const std::filesystem::path& name, const std::filesystem::path& source, uint32_t side) {
    switch (representation_backend(name)) {
    case RepresentationBackend::Raw:
        return render_raw(source, side);
    case RepresentationBackend::Video:
        return render_video(source, side);
    case RepresentationBackend::Font:
        return render_font(source, side);
    case RepresentationBackend::Pdf:
        return render_pdf(source, side);
    case RepresentationBackend::Psd:
        return render_psd_thumbnail(source, side);
    case RepresentationBackend::ZipThumbnail:
        // The extension comes from `name`, since the descriptor path in `source` has none.
        return render_zip_thumbnail(source, side, card_extension(name).value_or(""));
    case RepresentationBackend::None:
        break;
    }
    return fail("Native Quick-Look-Vorschau lieferte keine Datei.");
}

Result<void> write_work_file(vips::VImage image, const std::filesystem::path& work, uint32_t side) {
    try {
        // Still needed after rendering: uncompressed RAW previews and half-size decodes arrive at
        // their own size. Smaller pictures are not enlarged.
        if (image.width() > int(side) || image.height() > int(side))
            image = image.thumbnail_image(
                int(side), vips::VImage::option()->set("height", int(side))->set("size", VIPS_SIZE_DOWN));
        // Comes before flattening because the background colour is given in sRGB values.
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        // JPEG has no transparency, so transparent parts are laid over the card background.
        if (image.has_alpha())
            image = image.flatten(vips::VImage::option()->set(
                "background", std::vector<double>{kBackground.r, kBackground.g, kBackground.b}));
        if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
        // libvips works lazily, so errors from the steps above can surface only during this save;
        // the try block therefore spans them all.
        image.cast(VIPS_FORMAT_UCHAR).jpegsave(work.c_str(), vips::VImage::option()->set("Q", 92));
        return {};
    } catch (const vips::VError& e) {
        return fail(fmt::format("Vorschau konnte nicht geschrieben werden: {}", vips_message(e)));
    }
}

// The text goes to stdout without a trailing newline, and the returned 1 becomes the exit code
// through run_representation_helper.
int fail_with(const std::string& message) {
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fflush(stdout);
    return 1;
}

} // namespace

int run_representation_helper(int argc, char** argv) {
    if (argc != 5 || argv[1] != kRepresentationHelperSwitch)
        return fail_with("Aufruf des Vorschau-Hilfsprozesses ist ungültig.");
    const std::filesystem::path name = argv[2], work = argv[3];
    // Fails when the descriptor is not open, which catches a start without the inherited input
    // before a library touches it.
    if (::fcntl(platform::kHelperInputDescriptor, F_GETFD) < 0)
        return fail_with("Aufruf des Vorschau-Hilfsprozesses ist ungültig.");
    // The libraries used here want a path. On Linux, opening this link opens the inherited file
    // itself, and for a regular file reading starts at the beginning.
    const std::filesystem::path source = fmt::format("/proc/self/fd/{}", platform::kHelperInputDescriptor);
    char* end = nullptr;
    const unsigned long side = std::strtoul(argv[4], &end, 10);
    // Refuses trailing characters such as "512px". Text without digits gives 0, and an overflowing
    // number gives the largest value, so both fail the range check.
    if (!end || *end != '\0' || side < 1 || side > 1024)
        return fail_with("Aufruf des Vorschau-Hilfsprozesses ist ungültig.");
    // Few arenas and one worker thread: each reserves address space, and the helper runs under an
    // address-space limit. One picture needs no parallelism.
    ::mallopt(M_ARENA_MAX, 2);
    if (VIPS_INIT(argv[0]) != 0) return fail_with("Bildbibliothek konnte nicht gestartet werden.");
    // Works on the operations registered by VIPS_INIT, so it has to follow it. Loaders that
    // libvips itself marks as untrusted are then refused, whatever format embedded bytes turn out
    // to have.
    vips_block_untrusted_set(TRUE);
    // The process makes one picture and ends, so cached operations would only hold memory.
    vips_cache_set_max(0);
    vips_concurrency_set(1);
    Picture picture = render_any(name, source, uint32_t(side));
    if (!picture) return fail_with(picture.error());
    if (auto written = write_work_file(*picture, work, uint32_t(side)); !written)
        return fail_with(written.error());
    return 0;
}

} // namespace kestrova::thumbnails
