#pragma once
// Random text for tokens and session keys, drawn from the operating system's secure
// generator. Every character comes from the 62 digits and Latin letters with equal
// probability. Safe to call from any number of threads at once.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tally::toolbox {

// "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
extern const std::string_view kRandAlphabet;

// Fills the whole buffer with random characters of kRandAlphabet. Throws
// std::system_error when the system's random source fails (it never falls back to a
// weaker one).
void RandBytesTo(std::span<char> buf);
void RandBytesTo(std::span<unsigned char> buf);

std::vector<unsigned char> RandBytes(size_t length);
std::string RandString(size_t length);

// True when the texts are equal; the time taken does not depend on where they differ
// (only on their lengths).
bool ConstantTimeCompareStrings(std::string_view a, std::string_view b);

}  // namespace tally::toolbox
