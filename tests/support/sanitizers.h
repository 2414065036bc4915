#pragma once
// Whether the program is built with AddressSanitizer, whose shadow memory and quarantine make
// resident-memory figures meaningless; tests that measure memory check it only without.

namespace tally::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace tally::test
