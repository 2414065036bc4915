#include "password/password.h"

#include <sodium.h>

#include <array>
#include <atomic>
#include <stdexcept>

#include "toolbox/mutex.h"
#include "toolbox/rand.h"

namespace tally::password {
namespace {

void initSodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

std::array<unsigned char, crypto_generichash_BYTES> digest(std::string_view text) {
    std::array<unsigned char, crypto_generichash_BYTES> out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), nullptr, 0);
    return out;
}

// Each Argon2 computation holds 64 MiB. Logins are open to anyone, so they take turns:
// a crowd of attempts costs time (about ten a second), never memory to exhaustion.
constinit toolbox::Mutex argon2Turn;

// Computations waiting for their turn or running; bounds the queue TryVerifyPassword joins.
constinit std::atomic<int> hashesWaiting{0};

bool verifyHash(std::string_view stored, std::string_view password) {
    // crypto_pwhash_str_verify wants a terminated string.
    const std::string hash(stored);
    toolbox::Lock turn(argon2Turn);
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// A hash no password is checked against, only to spend the time of a verification.
const std::string& decoyHash() {
    static const std::string decoy = HashPassword(toolbox::RandString(32));
    return decoy;
}

}  // namespace

std::string HashPassword(std::string_view password) {
    initSodium();
    char out[crypto_pwhash_STRBYTES];
    toolbox::Lock turn(argon2Turn);
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("password hashing ran out of memory");
    return out;
}

bool IsPasswordHash(std::string_view stored) {
    return stored.starts_with("$argon2id$") || stored.starts_with("$argon2i$");
}

bool VerifyPassword(std::string_view stored, std::string_view password) {
    if (stored.empty()) return false;
    initSodium();
    if (IsPasswordHash(stored)) return verifyHash(stored, password);
    // A plain value read from the file and not yet written back as a hash: compare digests,
    // so neither the length nor the first differing byte shows in the time taken.
    const auto a = digest(stored), b = digest(password);
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<bool> TryVerifyPassword(std::string_view stored, std::string_view password) {
    initSodium();
    if (hashesWaiting.fetch_add(1) >= kMaxHashesWaiting) {
        hashesWaiting.fetch_sub(1);
        return std::nullopt;
    }
    struct Leave {
        ~Leave() { hashesWaiting.fetch_sub(1); }
    } leave;
    if (IsPasswordHash(stored)) return verifyHash(stored, password);
    (void)verifyHash(decoyHash(), password);  // only for its time
    return VerifyPassword(stored, password);
}

}  // namespace tally::password
