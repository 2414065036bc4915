// The report and mail-settings forms: what each Check accepts, and what it changes in place.
#include "forms/reports.h"

#include <gtest/gtest.h>

#include "forms/smtp.h"

namespace tally::forms {
namespace {

// From must be above zero and To must be later than From. Reversed looks at the interval alone:
// 10..1 without a room is still reversed, while 5..5 is refused without being reversed.
TEST(ReportCreate, CheckNeedsAForwardIntervalAndARoom) {
    // The name is the one field set here; the others keep their defaults, and that is enough for
    // Check to see a room.
    db::ReportFilterRooms oneRoom{db::ReportFilterRoom{.Name = "Зал"}};
    const struct {
        int64_t from, to;
        bool withRoom;
        bool ok, reversed;
    } cases[] = {
        {1, 2, true, true, false},   {100, 99, true, false, true}, {5, 5, true, false, false},
        {0, 10, true, false, false}, {-5, 10, true, false, false}, {1, 2, false, false, false},
        {10, 1, false, false, true},
    };
    for (const auto& c : cases) {
        ReportCreate form{c.from, c.to, c.withRoom ? oneRoom : db::ReportFilterRooms{}};
        EXPECT_EQ(form.Check(), c.ok) << c.from << ".." << c.to << " room " << c.withRoom;
        EXPECT_EQ(form.Reversed(), c.reversed) << c.from << ".." << c.to;
    }
}

// Keys match whatever their case, also inside the nested filter entries.
TEST(ReportCreate, DecodesKeysInAnyCase) {
    ReportCreate form;
    json::Decode(R"({"FROM": 10, "To": 20, "filter": [{"name": "Зал", "check": true}]})", form);
    EXPECT_EQ(form.From, 10);
    EXPECT_EQ(form.To, 20);
    ASSERT_EQ(form.Filter.size(), 1u);
    EXPECT_EQ(form.Filter[0].Name, "Зал");
    // A number in quotes is an error, not converted.
    EXPECT_THROW(json::Decode(R"({"from": "10"})", form), json::Error);
}

// The pattern needs a non-blank before "@", then non-blanks with a point among them and something
// after that point. It may match anywhere in the text, so a list of addresses or a display name
// passes too.
TEST(HasEmailAddress, UnanchoredAddressPattern) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"a@b.c", true},
        {"boss@mail.example.org", true},
        {"Босс <boss@mail.ru>", true},  // text around the match is allowed
        {"a@b.c, d@e.f", true},
        {"x a@b.c y", true},
        {"a@@b.c", true},   // \S+ takes the second "@"
        {"\va@b.c", true},  // \v is not one of the pattern's blanks
        {"a@bc", false},    // no point after "@"
        {"a@.c", false},    // nothing between "@" and the point
        {"a@b.", false},    // nothing after the point
        {"@b.c", false},    // nothing before "@"
        {"a @b.c", false},
        {"a@ b.c", false},
        {"a@b .c", false},
        {"a@b.\tc", false},
        {"", false},
        {"abc.d", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HasEmailAddress(c.text), c.ok) << c.text;
}

// Formats are lowered but not trimmed: " txt" keeps its blank and Check still accepts the form.
TEST(ReportSend, CheckTrimsTheAddressAndLowersFormats) {
    ReportSend form{"  boss@mail.ru \n", {"PDF", "Csv", " txt", "xlsx"}};
    ASSERT_TRUE(form.Check());
    EXPECT_EQ(form.Email, "boss@mail.ru");
    EXPECT_EQ(form.Formats, (std::vector<std::string>{"pdf", "csv", " txt", "xlsx"}));

    // Each entry breaks one rule: no formats, a blank address, no point after "@", no "@" at all.
    const ReportSend refused[] = {
        {"boss@mail.ru", {}},
        {"   ", {"pdf"}},
        {"boss@mailru", {"pdf"}},
        {"boss", {"pdf"}},
    };
    // Taken by value because Check changes the form and the array is const.
    for (ReportSend f : refused) EXPECT_FALSE(f.Check()) << f.Email;
}

// The JSON array is decoded straight into the form. Its middle entry has a blank address and is
// dropped by Check, so three entries become two and index 1 is the "Month" one.
TEST(ReportsAuto, CheckTrimsDropsBlankAddressesAndRefusesBlankIntervals) {
    ReportsAuto form;
    json::Decode(R"([
        {"prev_time": "2021-03-05T09:07:42+03:00", "interval": " day ", "email": " a@b.c "},
        {"interval": "week", "email": "  "},
        {"interval": "Month", "email": "c@d.e"}
    ])",
                 form);
    // Taken ahead of Check, so the time that Check fills in cannot be earlier.
    auto before = config::ZonedTime::Now();
    ASSERT_TRUE(form.Check());
    ASSERT_EQ(form.Reports.size(), 2u);
    EXPECT_EQ(form.Reports[0].Interval, "day");
    EXPECT_EQ(form.Reports[0].Email, "a@b.c");
    // A given time keeps its own offset, +03:00, and is not replaced by the current one.
    EXPECT_EQ(form.Reports[0].PrevTime->Format(), "2021-03-05T09:07:42+03:00");
    EXPECT_EQ(form.Reports[1].Interval, "Month");  // not compared with the known names
    ASSERT_TRUE(form.Reports[1].PrevTime);         // none given: the moment of the check
    EXPECT_GE(form.Reports[1].PrevTime->Moment.Unix(), before.Moment.Unix());

    // One blank interval beside a filled address refuses the whole form, although the first entry
    // is good.
    ReportsAuto blank;
    json::Decode(R"([{"interval": "day", "email": "a@b.c"}, {"interval": " ", "email": "a@b.c"}])",
                 blank);
    EXPECT_FALSE(blank.Check());

    // An empty list is a valid form.
    ReportsAuto empty;
    json::Decode("[]", empty);
    EXPECT_TRUE(empty.Check());
    EXPECT_TRUE(empty.Reports.empty());

    // An object instead of a list, an unreadable time and a numeric interval all fail in Decode,
    // before Check is reached.
    for (const char* wrong :
         {R"({"interval": "day"})", R"([{"prev_time": "yesterday"}])", R"([{"interval": 5}])"}) {
        ReportsAuto bad;
        EXPECT_THROW(json::Decode(wrong, bad), json::Error) << wrong;
    }
}

// The first "@" must have text after it, but none is needed before it. In "a@b@" it stands at
// index 1 of four characters, so the name passes; "robot@  " shrinks to "robot@" and fails.
TEST(SMTPData, CheckTrimsAndNeedsAnAtBeforeTheEnd) {
    const struct {
        SMTPData in;
        bool ok;
    } cases[] = {
        {{"robot@mail.ru", "pw", "smtp.mail.ru:587"}, true},
        {{" robot@mail.ru ", "", ""}, true},  // password and server are not tested
        {{"@mail.ru", "", ""}, true},
        {{"a@b@", "", ""}, true},  // the first "@" counts
        {{"robot", "pw", "smtp"}, false},
        {{"robot@", "pw", "smtp"}, false},
        {{"robot@  ", "pw", "smtp"}, false},  // trimmed first
        {{"", "", ""}, false},
        // Control characters would reach the mail dialogue as commands of their own.
        {{"robot@mail.ru\r\nRCPT TO:<x@y.z>", "pw", "smtp"}, false},
        {{"robot@mail.ru", "pw", "smtp:25\r\nQUIT"}, false},
        {{"robot@mail\tru", "pw", "smtp"}, false},
        {{"robot@mail.ru", "pw", std::string("smtp\0x", 6)}, false},
        {{"robot@mail.ru", "pw", "smtp\x7f"}, false},
        {{"robot@mail.ru", "p\tw", "smtp"}, true},  // the password travels encoded
    };
    for (const auto& c : cases) {
        SMTPData form = c.in;
        EXPECT_EQ(form.Check(), c.ok) << c.in.Username;
    }
    // All three fields are trimmed, the password included.
    SMTPData form{" r@m.ru\t", " pw ", " smtp:25 "};
    ASSERT_TRUE(form.Check());
    EXPECT_EQ(form.Username, "r@m.ru");
    EXPECT_EQ(form.Password, "pw");
    EXPECT_EQ(form.Server, "smtp:25");
}

}  // namespace
}  // namespace tally::forms
