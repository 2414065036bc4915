#pragma once
// Password hashes for the administrator's login: Argon2id through libsodium, stored in its
// self-describing text form ("$argon2id$v=19$m=65536,t=2,p=1$<salt>$<hash>"), with the
// library's interactive cost (2 passes over 64 MiB, about a tenth of a second). One
// computation runs at a time in the process, so concurrent logins cannot exhaust memory.
#include <optional>
#include <string>
#include <string_view>

namespace tally::password {

// A salted hash of `password`. Throws std::runtime_error when memory runs out.
std::string HashPassword(std::string_view password);

// True when `stored` is in the hash form HashPassword writes (or the older Argon2i form the
// library also verifies); any other text is a password written in by hand.
bool IsPasswordHash(std::string_view stored);

// True when `password` matches `stored`, either a hash or a plain value not yet hashed.
// An empty `stored` matches nothing. The comparison takes no less time for a near miss.
bool VerifyPassword(std::string_view stored, std::string_view password);

// How many hash computations may wait for their turn at once (the running one included).
inline constexpr int kMaxHashesWaiting = 8;

// VerifyPassword for requests from the network: always costs one hash verification, also
// when `stored` is empty or plain (so the time taken tells nothing about what is stored or
// which part of a login was wrong), and gives no value at once, without hashing, when
// kMaxHashesWaiting computations are already waiting for their turn.
std::optional<bool> TryVerifyPassword(std::string_view stored, std::string_view password);

}  // namespace tally::password
