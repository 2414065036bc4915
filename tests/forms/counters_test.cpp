// The counter forms' checks: names trimmed and refused with the filter's separators,
// credentials taken as sent.
#include "forms/counters.h"

#include <gtest/gtest.h>

namespace tally::forms {
namespace {

// The name is trimmed before it is judged and stays trimmed after a refusal: " | " is refused and
// left as "|". A colon, comma or hyphen inside a name is accepted.
TEST(CounterRename, CheckTrimsAndRefusesSeparators) {
    const struct {
        const char* in;
        bool ok;
        const char* after;
    } cases[] = {
        {"Вход 1", true, "Вход 1"},   {" \tЗал\n", true, "Зал"}, {"", false, ""},
        {"   ", false, ""},           {"a;b", false, "a;b"},     {" | ", false, "|"},
        {"a:b,c-d", true, "a:b,c-d"}, {"a/b", false, "a/b"},     {" / ", false, "/"},
    };
    for (const auto& c : cases) {
        CounterRename form{c.in};
        // Check must run before Name is compared, since it does the trimming.
        EXPECT_EQ(form.Check(), c.ok) << c.in;
        EXPECT_EQ(form.Name, c.after) << c.in;
    }
}

// A single blank counts as a password here, so a form is refused just for a truly empty field.
TEST(CounterLogin, CheckNeedsBothAndTrimsNothing) {
    const struct {
        CounterLogin in;
        bool ok;
    } cases[] = {
        {{"admin", "pw"}, true}, {{" admin ", " "}, true}, {{"admin", ""}, false},
        {{"", "pw"}, false},     {{"", ""}, false},
    };
    for (const auto& c : cases) {
        // A copy goes through Check, which leaves c.in as the untouched text to compare with.
        CounterLogin form = c.in;
        EXPECT_EQ(form.Check(), c.ok) << c.in.User << "/" << c.in.Pass;
        EXPECT_EQ(form.User, c.in.User);
        EXPECT_EQ(form.Pass, c.in.Pass);
    }
}

}  // namespace
}  // namespace tally::forms
