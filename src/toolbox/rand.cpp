/*
 * Produces random text by drawing operating-system bytes and mapping them onto a 62-character
 * alphabet, and compares strings in constant time. The allocating functions size their buffer
 * first and hand it to the in-place overloads, which share one template. No state is kept between
 * calls.
 */
#include "toolbox/rand.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace tally::toolbox {

const std::string_view kRandAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

namespace {

void osRandom(void* out, size_t len) {
    auto* p = static_cast<unsigned char*>(out);
    // getrandom may deliver fewer bytes than asked for, so the loop continues from where the last
    // call stopped.
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
}

// Random bits are taken six at a time; 62 and 63 are discarded so that every
// character of the alphabet is equally likely.
template <class Byte>
void fill(std::span<Byte> buf) {
    static_assert(sizeof(Byte) == 1);
    uint64_t pool[16];
    size_t i = 0;
    while (i < buf.size()) {
        osRandom(pool, sizeof pool);
        for (uint64_t word : pool) {
            // Ten draws use 60 of a word's 64 bits, so one refill yields at most 160 characters. A
            // value of 10 stores 'a'; 62 stores nothing and leaves i where it was.
            for (int k = 0; k < 10 && i < buf.size(); ++k, word >>= 6) {
                unsigned v = word & 63;
                if (v < kRandAlphabet.size()) buf[i++] = static_cast<Byte>(kRandAlphabet[v]);
            }
            if (i == buf.size()) break;
        }
    }
    // A plain memset here could be optimised away, since pool is not read again.
    OPENSSL_cleanse(pool, sizeof pool);
}

}  // namespace

void RandBytesTo(std::span<char> buf) {
    fill(buf);
}
void RandBytesTo(std::span<unsigned char> buf) {
    fill(buf);
}

std::vector<unsigned char> RandBytes(size_t length) {
    std::vector<unsigned char> out(length);
    RandBytesTo(std::span<unsigned char>(out));
    return out;
}

std::string RandString(size_t length) {
    std::string out(length, '\0');
    RandBytesTo(std::span<char>(out));
    return out;
}

bool ConstantTimeCompareStrings(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tally::toolbox
