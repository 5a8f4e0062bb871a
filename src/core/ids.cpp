/*
 * Makes random UUID text, converts bytes to and from base64, and turns a digest into hex. The
 * public functions share no mutable state and do not call one another. Encoder and decoder depend
 * on the same alphabet in two forms, a table for encoding and character ranges for decoding, so a
 * change to one needs the same change in the other.
 */
#include "core/ids.hpp"

#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace kestrova::ids {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The kernel's random bytes, read whole; false when the call is missing or fails.
bool kernel_random(unsigned char* out, std::size_t size) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `done`.
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::getrandom(out + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string new_uuid_v4() {
    // One getrandom call: libuuid reseeds its own generator from process ids and the clock on every id,
    // about ten times the cost, which a write naming a temporary per file pays a thousand times.
    uuid_t id;
    if (kernel_random(id, sizeof id)) {
        // Only the high half changes: 0xAB becomes 0x4B, so the third group of the text starts
        // with 4.
        id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40); // version 4
        id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80); // RFC 4122 variant
    } else {
        uuid_generate_random(id);
    }
    // 36 characters and the terminating zero, which the returned string leaves out.
    std::array<char, 37> text{};
    uuid_unparse_lower(id, text.data());
    return std::string(text.data(), 36);
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Through unsigned char first: a byte from 0x80 up could otherwise be sign-extended and
    // overwrite its neighbours' bits.
    const auto at = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int shift : {18, 12, 6, 0})
            out += kAlphabet[(v >> shift) & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // A lone "M" is 0x4D0000: sextets 19 and 16, then padding, "TQ==".
        const std::uint32_t v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += kAlphabet[(v >> 6) & 0x3F];
        out += '=';
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    // Empty text passes and decodes to no bytes.
    if (text.size() % 4 != 0) return fail("Ungültige Base64-Länge");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the last group; any other '=' reaches
            // sextet and is refused. "TQ==" gives 0x4D0000 and decodes to "M", while "TR==" gives
            // 0x4D1000 and fails the check for leftover bits.
            if (c == '=' && last && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            const int s = sextet(c);
            // The `pad` test refuses a character after padding, as in "TQ=A".
            if (s < 0 || pad > 0) return fail("Ungültiges Base64-Zeichen");
            v = v << 6 | static_cast<std::uint32_t>(s);
        }
        // Bits below the last full byte must be zero, or two texts would decode to the same bytes.
        if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))
            return fail("Ungültiges Base64-Zeichen");
        out += static_cast<char>(v >> 16 & 0xFF);
        if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

} // namespace kestrova::ids
