/*
 * Checks the random strings and the constant-time comparison. The strings must have the exact
 * length asked for, use only kRandAlphabet, favour no character and not repeat across threads. The
 * comparison must give the same answer as plain equality, also for unequal lengths and embedded
 * zero bytes.
 */
#include "toolbox/rand.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <set>
#include <thread>

namespace tally::toolbox {
namespace {

TEST(Rand, FillsWholeBufferFromAlphabetOnly) {
    for (size_t len : {0, 1, 9, 10, 11, 32, 161, 4096}) {
        std::string s = RandString(len);
        ASSERT_EQ(s.size(), len);
        EXPECT_EQ(s.find_first_not_of(kRandAlphabet), std::string::npos) << s;
    }
    auto bytes = RandBytes(100);
    ASSERT_EQ(bytes.size(), 100u);
    // RandBytes also draws from the alphabet; it doesn't return arbitrary byte values.
    for (unsigned char c : bytes) EXPECT_NE(kRandAlphabet.find(char(c)), std::string::npos);
}

TEST(Rand, EveryCharacterEquallyLikely) {
    // 62 * 2000 draws: each count is about 2000 with a standard deviation near 45,
    // so a skew towards the first letters (e.g. a modulo bias) stands out, while
    // honest noise stays far inside the bounds.
    std::array<int, 256> counts{};
    std::string s = RandString(62 * 2000);
    // Indexing by unsigned char keeps the index within 0 to 255 even where char is signed.
    for (unsigned char c : s) counts[c]++;
    for (char c : kRandAlphabet) {
        EXPECT_GT(counts[(unsigned char)c], 1700) << c;
        EXPECT_LT(counts[(unsigned char)c], 2300) << c;
    }
}

TEST(Rand, TokensDifferAcrossThreads) {
    std::set<std::string> seen;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The lambda captures locals by reference, which holds because the threads are joined
        // before those locals go out of scope.
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                std::string s = RandString(32);
                // Locked only for the insert, so the RandString calls can overlap between threads.
                std::lock_guard lock(mu);
                seen.insert(s);
            }
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads of 250 strings each; a single repeat would make the set smaller than 1000.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(ConstantTimeCompare, Cases) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // The explicit length 3 keeps the bytes after the zero; a comparison that stopped at the zero
    // would call the last pair equal.
    for (auto c : {Case{"", "", true}, Case{"abc", "abc", true}, Case{"abc", "abd", false},
                   Case{"abc", "ab", false}, Case{"", "a", false},
                   Case{std::string_view("a\0b", 3), std::string_view("a\0c", 3), false}}) {
        EXPECT_EQ(ConstantTimeCompareStrings(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

}  // namespace
}  // namespace tally::toolbox
