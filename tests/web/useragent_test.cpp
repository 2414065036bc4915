/*
 * Runs a table of User-Agent headers through one parser object and checks the name, version,
 * system and kind of device read from each. Every row is parsed by the same object, so a field
 * left over from the row before shows up as a wrong value in the next. The rows go from desktop
 * browsers through phones and tablets to bots, command-line clients, an empty header and a broken
 * one.
 */
#include "web/useragent.h"

#include <gtest/gtest.h>

namespace tally::web {
namespace {

TEST(UserAgent, KnownAgents) {
    struct Case {
        std::string_view header, name, version, os, osVersion;
        char kind;  // d: desktop, m: mobile, t: tablet, b: bot, '-': none of them
    };
    // Many headers name several browsers, and the more specific one has to win: the Edge row also
    // contains Chrome and Safari. System versions are translated, so "Windows NT 6.1" becomes "7"
    // and "10_15_7" becomes "10.15.7". On Android the word Mobile separates a phone from a tablet,
    // while the iPad row is a tablet although it says "Mobile/15E148". Linux and ChromeOS give no
    // version. Keep the empty header after a full one, since that order is what reveals stale
    // fields.
    const Case cases[] = {
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.0.0 Safari/537.36",
         "Chrome", "120.0.0.0", "Windows", "10", 'd'},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91",
         "Edge", "120.0.2210.91", "Windows", "10", 'd'},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/118.0.0.0 YaBrowser/23.11.0.0 Safari/537.36",
         "Yandex Browser", "23.11.0.0", "Windows", "10", 'd'},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox",
         "121.0", "Linux", "", 'd'},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "Version/17.1 Safari/605.1.15",
         "Safari", "17.1", "macOS", "10.15.7", 'd'},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
         "like Gecko) "
         "Version/17.1.2 Mobile/15E148 Safari/604.1",
         "Safari", "17.1.2", "iOS", "17.1.2", 'm'},
        {"Mozilla/5.0 (iPad; CPU OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "CriOS/120.0.6099.119 Mobile/15E148 Safari/604.1",
         "Chrome", "120.0.6099.119", "iOS", "16.6", 't'},
        {"Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.6099.144 Mobile Safari/537.36",
         "Chrome", "120.0.6099.144", "Android", "14", 'm'},
        {"Mozilla/5.0 (Linux; Android 13; SM-X700) AppleWebKit/537.36 (KHTML, like Gecko) "
         "SamsungBrowser/23.0 Chrome/115.0.0.0 Safari/537.36",
         "Samsung Browser", "23.0", "Android", "13", 't'},
        {"Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko", "Internet Explorer",
         "11.0", "Windows", "7", 'd'},
        {"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.2; Trident/6.0)", "Internet Explorer",
         "10.0", "Windows", "8", 'd'},
        {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "Googlebot",
         "2.1", "", "", 'b'},
        {"Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)", "YandexBot", "3.0", "",
         "", 'b'},
        {"curl/8.5.0", "curl", "8.5.0", "", "", '-'},
        {"python-requests/2.31.0", "python-requests", "2.31.0", "", "", '-'},
        {"", "", "", "", "", '-'},
        {"((((", "", "", "", "", '-'},
        {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.0.0 "
         "Safari/537.36",
         "Chrome", "120.0.0.0", "ChromeOS", "", 'd'},
    };
    UserAgent ua;  // one object for all: a parse must leave nothing of the one before
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        ua.Parse(c.header);
        // The header must come back unchanged, even when nothing in it was recognised.
        EXPECT_EQ(ua.String(), c.header);
        EXPECT_EQ(ua.Name(), c.name);
        EXPECT_EQ(ua.Version(), c.version);
        EXPECT_EQ(ua.OS(), c.os);
        EXPECT_EQ(ua.OSVersion(), c.osVersion);
        // The four flags exclude each other: a row sets the one named by its kind, and '-'
        // requires all four to be false.
        EXPECT_EQ(ua.Desktop(), c.kind == 'd');
        EXPECT_EQ(ua.Mobile(), c.kind == 'm');
        EXPECT_EQ(ua.Tablet(), c.kind == 't');
        EXPECT_EQ(ua.Bot(), c.kind == 'b');
    }
}

}  // namespace
}  // namespace tally::web
