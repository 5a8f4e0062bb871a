/*
 * Turns an RGB buffer into a JPEG on an already open descriptor, using libjpeg with a custom
 * destination and error manager. encode_jpeg checks the sizes, then encode drives the compressor,
 * which calls back into the destination functions whenever the buffer fills and once more at the
 * end. Failures leave libjpeg through longjmp back into encode, and encode_jpeg then reads the
 * cause from the two structs it owns. The descriptor is written from its current position and is
 * not closed here.
 */
#include "thumbnails/jpeg_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <jerror.h>
#include <jpeglib.h>

namespace kestrova::thumbnails {
namespace {

constexpr std::size_t kBufferSize = 8192;

// mgr must stay the first member: libjpeg holds only a pointer to it, and the callbacks cast that
// pointer back to the whole struct.
struct Destination {
    jpeg_destination_mgr mgr;
    int fd;
    JOCTET buffer[kBufferSize];
    int write_errno; // set when a write failed; the encoder is then stopped through error_exit
};

// As with Destination, the cast in error_exit relies on mgr being the first member.
struct ErrorManager {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// write may take fewer bytes than asked, so the loop advances and goes on: 8192 bytes with 5000
// accepted leaves 3192 for the next call. A signal interruption is retried, and other errors are
// handed back through error.
bool write_all(int fd, const JOCTET* data, std::size_t length, int& error) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void init_destination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    dest->mgr.next_output_byte = dest->buffer;
    dest->mgr.free_in_buffer = kBufferSize;
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    // libjpeg expects the full buffer to be written here, whatever free_in_buffer says at this
    // moment.
    if (!write_all(dest->fd, dest->buffer, kBufferSize, dest->write_errno)) ERREXIT(cinfo, JERR_FILE_WRITE);
    dest->mgr.next_output_byte = dest->buffer;
    dest->mgr.free_in_buffer = kBufferSize;
    return TRUE;
}

// The buffered tail must reach the file too, or the JPEG lacks its end marker.
void term_destination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    std::size_t used = kBufferSize - dest->mgr.free_in_buffer;
    if (used > 0 && !write_all(dest->fd, dest->buffer, used, dest->write_errno))
        ERREXIT(cinfo, JERR_FILE_WRITE);
}

// libjpeg requires that this handler does not return. The text is formatted before the jump, while
// cinfo still describes the error.
void error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void no_output(j_common_ptr) {}

// Only plain C objects live in this frame: longjmp must not skip destructors.
bool encode(int fd, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, ErrorManager& err,
            Destination& dest) {
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&err.mgr);
    // The handlers are replaced after jpeg_std_error, which fills in the defaults, and before
    // jpeg_create_compress, which can already report an error.
    err.mgr.error_exit = error_exit;
    err.mgr.output_message = no_output;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    dest.fd = fd;
    dest.write_errno = 0;
    dest.mgr.init_destination = init_destination;
    dest.mgr.empty_output_buffer = empty_output_buffer;
    dest.mgr.term_destination = term_destination;
    cinfo.dest = &dest.mgr;

    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // force_baseline keeps every scaled table entry within 1..255.
    jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
    // jpeg_set_defaults subsamples the chroma, so the 1x1 factors have to be set after it.
    for (int i = 0; i < cinfo.num_components; ++i) {
        cinfo.comp_info[i].h_samp_factor = 1;
        cinfo.comp_info[i].v_samp_factor = 1;
    }
    cinfo.optimize_coding = FALSE;
    cinfo.write_JFIF_header = TRUE;
    cinfo.density_unit = 0;
    cinfo.X_density = 1;
    cinfo.Y_density = 1;

    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        // The cast only satisfies libjpeg's non-const row type; the compressor reads the row.
        JSAMPROW row = const_cast<JSAMPROW>(rgb + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

} // namespace

Result<void> encode_jpeg(int fd, std::span<const std::uint8_t> rgb, std::uint32_t width,
                         std::uint32_t height) {
    if (width < 1 || width > 65535 || height < 1 || height > 65535)
        return fail("Image dimensions (" + std::to_string(width) + " x " + std::to_string(height) +
                    ") are outside the JPEG limits");
    // The cast widens the product first: 65535 x 65535 x 3 does not fit in 32 bits. A 100 x 50
    // picture needs exactly 15000 bytes.
    if (rgb.size() != static_cast<std::size_t>(width) * height * 3)
        return fail("The pixel buffer does not match the image dimensions");
    // Owned by this frame rather than encode's, so the jump skips no destructor and the error
    // details can still be read afterwards.
    auto err = std::make_unique<ErrorManager>();
    auto dest = std::make_unique<Destination>();
    if (!encode(fd, rgb.data(), width, height, *err, *dest)) {
        // The system's reason for a failed write says more than libjpeg's general write error, so
        // it takes precedence.
        if (dest->write_errno != 0) return fail(std::strerror(dest->write_errno));
        return fail(err->message);
    }
    return {};
}

} // namespace kestrova::thumbnails
