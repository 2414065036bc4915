// The session forms' checks: trimming in place and the fields each one needs.
#include "forms/forms.h"

#include <gtest/gtest.h>

#include "forms/session.h"

namespace tally::forms {
namespace {

// Blanks inside the text stay: "\t\r\na b\v\f" gives "a b". The no-break space is two bytes in
// UTF-8, and neither is taken for a blank.
TEST(TrimSpace, BothEnds) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"", ""},     {"   ", ""},
        {" a ", "a"}, {"\t\r\na b\v\f", "a b"},
        {"a", "a"},   {"\xc2\xa0x", "\xc2\xa0x"},  // no-break space kept
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        TrimSpace(text);
        EXPECT_EQ(text, c.want) << c.in;
    }
}

// Both fields are trimmed first and then tested, so a password of two blanks counts as missing.
// The trimmed text stays in the form even when Check refuses it, which the third column pins.
TEST(SessionLogin, CheckTrimsAndNeedsBoth) {
    const struct {
        SessionLogin in;
        bool ok;
        SessionLogin after;
    } cases[] = {
        {{"admin", "pw"}, true, {"admin", "pw"}}, {{"  admin\t", " p w "}, true, {"admin", "p w"}},
        {{"admin", ""}, false, {"admin", ""}},    {{"admin", "  "}, false, {"admin", ""}},
        {{"", "pw"}, false, {"", "pw"}},          {{"\n", "\n"}, false, {"", ""}},
    };
    for (const auto& c : cases) {
        SessionLogin form = c.in;
        EXPECT_EQ(form.Check(), c.ok) << c.in.Username << "/" << c.in.Password;
        EXPECT_EQ(form.Username, c.after.Username);
        EXPECT_EQ(form.Password, c.after.Password);
    }
}

// Each refused case lacks exactly one of the three fields; the last holds blanks alone and becomes
// empty by trimming.
TEST(SessionEdit, CheckTrimsAndNeedsAllThree) {
    const struct {
        SessionEdit in;
        bool ok;
    } cases[] = {
        {{"boss", "old", "new"}, true}, {{" boss ", " old", "new "}, true},
        {{"boss", "old", ""}, false},   {{"boss", "", "new"}, false},
        {{"", "old", "new"}, false},    {{"boss", "old", " \t "}, false},
    };
    for (const auto& c : cases) {
        SessionEdit form = c.in;
        EXPECT_EQ(form.Check(), c.ok)
            << c.in.Username << "/" << c.in.Password << "/" << c.in.NewPassword;
        // Accepted cases differ only in their outer blanks, so one set of expected values serves
        // them all.
        if (c.ok) {
            EXPECT_EQ(form.Username, "boss");
            EXPECT_EQ(form.Password, "old");
            EXPECT_EQ(form.NewPassword, "new");
        }
    }
}

// Leading blanks are skipped and text after the first complete value is ignored, but an empty or
// unfinished value fails.
TEST(ParseFirstValue, OnlyTheFirstValueCounts) {
    const struct {
        const char* in;
        bool ok;
    } cases[] = {
        {R"({"a":1})", true}, {R"({"a":1} trailing)", true},
        {"", false},          {"{", false},
        {"nope", false},      {"  [1]", true},
    };
    for (const auto& c : cases) {
        json::Value v;
        // The result tests true on failure, hence the negation.
        EXPECT_EQ(!web::ParseFirstJSON(c.in, v), c.ok) << c.in;
    }
}

}  // namespace
}  // namespace tally::forms
