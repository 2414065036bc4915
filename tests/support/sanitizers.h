#pragma once
// Whether the program is built with a sanitizer whose shadow memory makes resident-memory
// figures meaningless (AddressSanitizer with its quarantine, ThreadSanitizer); tests that
// measure memory check it only without. g++ says so with __SANITIZE_*__, clang with
// __has_feature.

namespace tally::test {

#if defined(__has_feature)
#define TALLY_HAS_FEATURE(name) __has_feature(name)
#else
#define TALLY_HAS_FEATURE(name) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    TALLY_HAS_FEATURE(address_sanitizer) || TALLY_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kShadowMemory = true;
#else
inline constexpr bool kShadowMemory = false;
#endif

#undef TALLY_HAS_FEATURE

}  // namespace tally::test
