/*
 * Takes the configuration through its life on disk: text is written to a temporary file, loaded,
 * completed with defaults and saved again, and the result is compared with what was expected. The
 * record, the counter table, the file path, the save mark and the write hook are shared by the
 * process, so the fixture resets them before each test. Loading comes before preparing, and
 * preparing before saving. Saves are triggered by calling SaveTick directly, so no test waits for
 * a timer. Password hashing, zoned times and month arithmetic are checked on their own, without
 * the fixture.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "config/zoned_time.h"
#include "counters/table.h"
#include "password/password.h"
#include "support/local_time.h"
#include "support/temp_dir.h"

namespace tally::config {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as they are for byte-for-byte comparisons. A file that cannot be
// opened reads as an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the old content. The temporary stream closes at the end of the statement, so the text
// is complete before the next load.
void writeFile(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Each test gets an empty working directory of its own and an empty record.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = tmp_.dir;
        file_ = dir_ / "config_server.json";
        // The path moves first, so a write still pending from an earlier test lands in this test's
        // directory and not in an older one.
        SetPath(file_.string());
        SetWriteHook(nullptr);
        SaveTick();  // drop a mark left by an earlier test
        // The tick above may just have written the earlier test's record here; each test has to
        // begin without a file.
        fs::remove(file_);
        *Locked() = config{};
        // Counters live in a table apart from the record, so clearing the record alone would leave
        // them behind.
        counters::Table().Load({});
    }
    // Hooks set by a test capture its local variables by reference and must not outlive it.
    void TearDown() override { SetWriteHook(nullptr); }

    // Start without the saver thread.
    void start() {
        // The order matters: Prepare completes what Load has read, and the save then writes the
        // completed record. A failed assertion leaves this helper only, not the calling test.
        Load();
        Prepare();
        ASSERT_TRUE(save());
    }
    // Returns the file as rewritten by the start, parsed, so callers see the effect of defaults
    // and clean-up on their input.
    json::Value startWith(std::string_view text) {
        writeFile(file_, text);
        start();
        return json::Parse(readFile(file_));
    }

    tally::test::TempDir tmp_;
    fs::path dir_, file_;
};

TEST_F(ConfigTest, FirstStartWritesEveryDefaultExactly) {
    start();
    // Fixtures are found through this variable. Without it the test fails here instead of
    // comparing with an empty text.
    const char* source = std::getenv("TALLY_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(readFile(file_), readFile(fs::path(source) / "tests/fixtures/config_default.json"));

    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // The mask drops the file type bits. The file holds credentials, so its owner alone may read
    // or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
        << "no temporary file is left behind";
}

TEST_F(ConfigTest, ALinkedFileStaysLinkedAndItsTargetIsRewritten) {
    // A configuration kept elsewhere and linked into the working directory.
    const fs::path kept = dir_ / "etc" / "tallyd.json";
    fs::create_directory(kept.parent_path());
    writeFile(kept, R"({"HTTPPort": "8080"})");
    fs::create_symlink(kept, file_);
    start();
    ASSERT_TRUE(fs::is_symlink(file_)) << "the link was replaced by a file";
    EXPECT_EQ(json::Parse(readFile(kept))["HTTPPort"], "8080");
    // The input has no CounterPort, so finding the key proves that the defaults were written
    // through the link.
    EXPECT_TRUE(json::Parse(readFile(kept)).contains("CounterPort"))
        << "the target was not rewritten";
    // The target's own directory must not keep a temporary file either.
    EXPECT_EQ(std::distance(fs::directory_iterator(kept.parent_path()), fs::directory_iterator()),
              1);
}

// Empty, null and missing values take the default, and so do numbers below their bound: a width of
// 319 becomes 640 while 320 stays, a radius of 2 becomes 10 while 3 stays, a timeout of 999
// becomes 3000 while 1000 stays. For Days and CounterCollectPage zero alone means unset, so -1 is
// kept.
TEST_F(ConfigTest, DefaultsAndBounds) {
    struct Case {
        const char* file;
        const char* pointer;
        json::Value expected;
    };
    const Case cases[] = {
        {R"({"DB": {"Name": ""}})", "/DB/Name", "database"},
        {R"({"DB": {"Name": "prod"}})", "/DB/Name", "prod"},
        {R"({"HTTPPort": ""})", "/HTTPPort", "5000"},
        {R"({"HTTPPort": null})", "/HTTPPort", "5000"},
        {R"({"HTTPPort": "8080"})", "/HTTPPort", "8080"},
        {R"({"Dir": {"Public": "/srv/p"}})",
         "/Dir",
         {{"Static", "./static"}, {"Public", "/srv/p"}, {"Fonts", "./fonts"}}},
        {R"({"SessionCookie": {"Name": "", "Days": 0}})",
         "/SessionCookie",
         {{"Name", "session_id"}, {"Days", 3}}},
        {R"({"SessionCookie": {"Days": -1}})", "/SessionCookie/Days", -1},
        {R"({"Auth": {"Username": ""}})", "/Auth/Username", "admin"},
        {R"({"SMTP": {"Server": "mail:25"}})",
         "/SMTP",
         {{"Username", ""}, {"Password", ""}, {"Server", "mail:25"}}},
        {R"({"Reports": null})", "/Reports", json::Value::array()},
        {R"({"Heatmap": {"Width": 320, "Height": 240, "Radius": 3}})",
         "/Heatmap",
         {{"Width", 320}, {"Height", 240}, {"Radius", 3}}},
        {R"({"Heatmap": {"Width": 319, "Height": 480, "Radius": 2}})",
         "/Heatmap",
         {{"Width", 640}, {"Height", 480}, {"Radius", 10}}},
        {R"({"Heatmap": {"Width": 640, "Height": 239, "Radius": 0}})",
         "/Heatmap",
         {{"Width", 640}, {"Height", 480}, {"Radius", 10}}},
        {R"({"Heatmap": {"Width": 1000, "Height": 800, "Radius": -4}})",
         "/Heatmap",
         {{"Width", 1000}, {"Height", 800}, {"Radius", 10}}},
        {R"({"CounterCollectTimeout": 999})", "/CounterCollectTimeout", 3000},
        {R"({"CounterCollectTimeout": 1000})", "/CounterCollectTimeout", 1000},
        {R"({"CounterCollectTimeout": -5})", "/CounterCollectTimeout", 3000},
        {R"({"CounterCollectPage": 0})", "/CounterCollectPage", 50},
        {R"({"CounterCollectPage": -1})", "/CounterCollectPage", -1},
        {R"({"Counters": null})", "/Counters", json::Value::object()},
        {R"({"CounterPort": ""})", "/CounterPort", "3000"},
        {R"({"ShowTracks": true})", "/ShowTracks", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        *Locked() = config{};
        const json::Value written = startWith(c.file);
        // The pointer picks out the part under test, so a row need not repeat the other defaults.
        // A missing path throws and fails the test.
        EXPECT_EQ(written.at(json::Value::json_pointer(c.pointer)), c.expected);
    }
}

// Matching ignores case inside nested objects as well, and the file comes back with the record's
// own spelling, which leaves no second copy of a key under its old name.
TEST_F(ConfigTest, KeysMatchWithoutLetterCaseAndUnknownKeysAreDropped) {
    const json::Value written = startWith(R"({
        "httpport": "8080", "dir": {"STATIC": "/srv/static"}, "Bogus": 1,
        "counters": {"A1": {"serialnumber": "A1", "auth": {"check": true}, "extra": 2}}})");
    EXPECT_EQ(written["HTTPPort"], "8080");
    EXPECT_EQ(written["Dir"]["Static"], "/srv/static");
    EXPECT_FALSE(written.contains("Bogus"));
    EXPECT_FALSE(written.contains("httpport"));
    const json::Value& counter = written["Counters"]["A1"];
    EXPECT_EQ(counter["SerialNumber"], "A1");
    EXPECT_EQ(counter["Auth"]["Check"], true);
    EXPECT_FALSE(counter.contains("extra"));
}

TEST_F(ConfigTest, CountersGetLineTablesAndKeepTheirPositions) {
    writeFile(file_, R"({"Counters": {
        "b2": {"SerialNumber": "b2", "Lines": {"вход": "gate"}},
        "B1": {"SerialNumber": "B1", "LastTrackTime": 1614924462, "LastIntersectTime": 1614924000, "Lines": null},
        "A3": {"SerialNumber": "A3", "Room": "Зал <1>"}}})");
    start();
    // Order, indentation and escapes are lost by parsing, so these checks work on the raw text.
    const std::string text = readFile(file_);
    // Keys in ascending byte order, every table present, integers as integers.
    EXPECT_LT(text.find("\"A3\""), text.find("\"B1\""));
    // Capitals sort before small letters in byte order, so B1 precedes b2 although the input lists
    // them the other way round.
    EXPECT_LT(text.find("\"B1\""), text.find("\"b2\""));
    EXPECT_NE(text.find("\t\t\t\"Room\": \"Зал \\u003c1\\u003e\""), std::string::npos);
    EXPECT_NE(text.find("\"LastTrackTime\": 1614924462,"), std::string::npos);

    const json::Value written = json::Parse(text);
    EXPECT_EQ(written["Counters"]["B1"]["Lines"], json::Value::object());
    EXPECT_EQ(written["Counters"]["A3"]["Lines"], json::Value::object());
    EXPECT_EQ(written["Counters"]["b2"]["Lines"], (json::Value{{"вход", "gate"}}));

    // A counter added after start-up has no table until its lines are fetched.
    counters::Table().Put("C9", counters::Counter{.SerialNumber = "C9"});
    ASSERT_TRUE(save());
    EXPECT_TRUE(json::Parse(readFile(file_))["Counters"]["C9"]["Lines"].is_null());
}

TEST_F(ConfigTest, ReportSchedulesKeepTheirTimeAndZone) {
    // A time keeps the offset it was written with, fractions of a second are dropped, and a null
    // time stays null. The interval text is not normalised: "Day" stays "Day".
    const json::Value written = startWith(R"({"Reports": [
        {"prev_time": "2021-03-05T09:07:42+05:00", "interval": "day", "email": "a@b.c"},
        {"prev_time": "2021-03-05T09:07:42.25Z", "interval": "week", "email": "d@e.f"},
        {"prev_time": null, "interval": "Day", "email": ""}]})");
    EXPECT_EQ(written["Reports"][0], (json::Value{{"prev_time", "2021-03-05T09:07:42+05:00"},
                                                  {"interval", "day"},
                                                  {"email", "a@b.c"}}));
    EXPECT_EQ(written["Reports"][1]["prev_time"], "2021-03-05T09:07:42Z");
    EXPECT_TRUE(written["Reports"][2]["prev_time"].is_null());
    EXPECT_EQ(written["Reports"][2]["interval"], "Day");

    Locked cfg;
    const ZonedTime& t = *cfg->Reports[0].PrevTime;
    // 09:07:42 at +05:00 is 04:07:42 UTC.
    EXPECT_EQ(t.Moment.Unix(), 1614917262);
    EXPECT_EQ(t.Offset, 5 * 3600);
    // The calendar follows the stored offset. In the local zone of the tests the same moment would
    // read 7 o'clock.
    EXPECT_EQ(t.Calendar().tm_hour, 9);
}

// Fractions are cut off, not rounded: .999999999 stays in second 42. A zero offset is written as
// Z. Refused are 29 February outside a leap year, a space in place of T, a missing zone, hour 24,
// an offset without a colon, trailing text and an empty string.
TEST(ZonedTime, ParsesAndFormatsRfc3339) {
    struct Case {
        const char* text;
        const char* written;  // nullptr: refused
    };
    const Case cases[] = {
        {"2021-03-05T09:07:42+03:00", "2021-03-05T09:07:42+03:00"},
        {"2021-03-05T09:07:42-09:30", "2021-03-05T09:07:42-09:30"},
        {"2021-03-05T09:07:42.999999999Z", "2021-03-05T09:07:42Z"},
        {"2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59Z"},
        {"2023-02-29T10:00:00Z", nullptr},
        {"2021-03-05 09:07:42Z", nullptr},
        {"2021-03-05T09:07:42", nullptr},
        {"2021-03-05T24:00:00Z", nullptr},
        {"2021-03-05T09:07:42+0300", nullptr},
        {"2021-03-05T09:07:42Z ", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = ZonedTime::Parse(c.text);
        // Stops at the first wrong verdict, so the text is compared only when parsing and
        // expectation agree.
        ASSERT_EQ(parsed.has_value(), c.written != nullptr);
        if (parsed) {
            EXPECT_EQ(parsed->Format(), c.written);
        }
    }
    // The local zone of the tests is Moscow, +03:00.
    EXPECT_EQ(ZonedTime::Local(db::Time(1614924462)).Format(), "2021-03-05T09:07:42+03:00");
}

// A file that exists but cannot be used must not be mistaken for a first start, or its content
// would be overwritten with defaults. An empty file counts as unusable too.
TEST_F(ConfigTest, UnusableFileIsRefusedAndLeftAlone) {
    const char* broken[] = {
        "{\"HTTPPort\": \"80\"",
        "",
        "[]",
        R"({"HTTPPort": 5000})",
        R"({"Heatmap": {"Width": "640"}})",
        R"({"Counters": {"A1": {"LastTrackTime": "yesterday"}}})",
        R"({"Reports": [{"prev_time": "05.03.2021 09:07"}]})",
        R"({"Counters": {"A1": {"Lines": ["gate"]}}})",
    };
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        writeFile(file_, text);
        // Caught by hand because the message is checked as well: it has to name the file. Any
        // other exception type escapes and fails the test.
        try {
            Load();
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(file_.string()), std::string::npos) << e.what();
        }
        EXPECT_EQ(readFile(file_), text);
    }
    // Present but not readable as a file.
    fs::remove(file_);
    // A directory under the file's name exists but has no text to read; this too must be an error
    // and not a first start.
    fs::create_directory(file_);
    EXPECT_THROW(Load(), ConfigError);
}

TEST_F(ConfigTest, SaverWritesOncePerTickAndAgainForAChangeDuringTheWrite) {
    start();
    int writes = 0;
    // Set after the start so that its initial write is not counted.
    SetWriteHook([&] { ++writes; });

    SaveTick();
    EXPECT_EQ(writes, 0) << "nothing marked";

    // Two changes with a mark each come before a single tick: they share one write, and the file
    // holds the later value.
    Locked()->HTTPPort = "8001";
    Save();
    Locked()->HTTPPort = "8002";
    Save();
    SaveTick();
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(json::Parse(readFile(file_))["HTTPPort"], "8002");

    // A change marked while the file is being written goes out at the next tick.
    SetWriteHook([&] {
        // The condition holds for the second write alone. Marking again on each write would leave
        // the saver with work forever.
        if (++writes == 2) {
            Locked()->HTTPPort = "8003";
            Save();
        }
    });
    Save();
    SaveTick();
    EXPECT_EQ(writes, 2);
    // The text was fixed before the hook ran, so this write still carries 8002. The mark set
    // meanwhile has to survive the end of the write, or 8003 would be lost.
    EXPECT_EQ(json::Parse(readFile(file_))["HTTPPort"], "8002");
    SaveTick();
    EXPECT_EQ(writes, 3);
    EXPECT_EQ(json::Parse(readFile(file_))["HTTPPort"], "8003");
    // A last tick without a new mark shows that the mark was used up.
    SaveTick();
    EXPECT_EQ(writes, 3);
}

TEST_F(ConfigTest, PlainAdministratorPasswordIsHashedAtStartAndStillAccepted) {
    writeFile(file_, R"({"Auth": {"Username": "boss", "Password": "s3cret <&>"}})");
    // The steps of start() are spelled out here to leave room for a check between preparing and
    // saving.
    Load();
    Prepare();
    EXPECT_TRUE(VerifyAdminPassword("s3cret <&>")) << "accepted before the first write";
    ASSERT_TRUE(save());

    // The plain text must not remain in the file.
    const std::string stored = json::Parse(readFile(file_))["Auth"]["Password"];
    EXPECT_TRUE(stored.starts_with("$argon2id$")) << stored;
    EXPECT_TRUE(VerifyAdminPassword("s3cret <&>"));
    EXPECT_FALSE(VerifyAdminPassword("s3cret"));

    // The hash read back at the next start is kept as it is and still verifies.
    *Locked() = config{};
    start();
    // Equality shows that the hash was not hashed again; even a new hash of the same password
    // would differ by its salt.
    EXPECT_EQ(json::Parse(readFile(file_))["Auth"]["Password"], stored);
    EXPECT_TRUE(VerifyAdminPassword("s3cret <&>"));
}

// A start without a password leaves it empty, and empty must mean no login at all, not login with
// an empty password.
TEST_F(ConfigTest, NoPasswordMatchesWhileNoneIsSet) {
    start();
    EXPECT_FALSE(VerifyAdminPassword(""));
    EXPECT_FALSE(VerifyAdminPassword("admin"));
}

TEST(Password, HashesAreSaltedAndVerified) {
    // Hashing the same text twice gives different results, yet both verify, since the salt travels
    // inside the hash.
    const std::string a = password::HashPassword("пароль"), b = password::HashPassword("пароль");
    EXPECT_NE(a, b);
    EXPECT_TRUE(password::IsPasswordHash(a));
    EXPECT_TRUE(password::VerifyPassword(a, "пароль"));
    EXPECT_TRUE(password::VerifyPassword(b, "пароль"));
    EXPECT_FALSE(password::VerifyPassword(a, "Пароль"));
    EXPECT_FALSE(password::VerifyPassword(a, ""));
    // An empty stored value matches nothing, not even an empty guess.
    EXPECT_FALSE(password::VerifyPassword("", ""));
    // A stored value that is not a hash is compared as plain text, exactly, so a trailing space
    // makes the difference.
    EXPECT_TRUE(password::VerifyPassword("plain", "plain"));
    EXPECT_FALSE(password::VerifyPassword("plain", "plain "));
}

// Each Argon2 computation takes 64 MiB; logins come from anyone, so a crowd of them at
// once must not multiply that. Peak resident memory is measured around four concurrent
// verifications (VmHWM reset through clear_refs).
long residentKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The number follows the field name after blanks, which stol skips; it stops at the unit
    // behind the digits.
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
    // Stands for a missing field, and is told apart from a real size by the check for a value
    // above zero.
    return -1;
}

TEST(Password, ConcurrentVerificationsDoNotMultiplyMemory) {
    // Hashed before the peak is reset, so this computation's own memory does not enter the
    // measurement.
    const std::string hash = password::HashPassword("пароль");
    // The flush forces the buffered write out, so a refusal by the system shows here and the test
    // is skipped instead of measuring an old peak.
    if (!(std::ofstream("/proc/self/clear_refs") << "5").flush()) GTEST_SKIP() << "no clear_refs";
    const long before = residentKiB("VmRSS:");
    std::vector<std::thread> logins;
    for (int i = 0; i < 4; ++i)
        logins.emplace_back([&] { EXPECT_FALSE(password::VerifyPassword(hash, "guess")); });
    // The peak is read only after all four have finished.
    for (auto& t : logins) t.join();
    const long peak = residentKiB("VmHWM:");
    ASSERT_GT(before, 0);
    // The limit is 131072 KiB, or 128 MiB: one computation of 64 MiB fits with room to spare, four
    // side by side would need 256.
    EXPECT_LT(peak - before, 2 * 64 * 1024) << "KiB above the start: more than one hash at a time";
}

// The file a full configuration is written back as, byte for byte: the record, the counter
// table and the saver may be rearranged, the file's text may not change.
TEST_F(ConfigTest, AFullConfigurationIsWrittenBackByteForByte) {
    const char* source = std::getenv("TALLY_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const fs::path fixtures = fs::path(source) / "tests/fixtures";
    // Input and expected output are separate fixtures, because the start may complete or reorder
    // what it reads.
    writeFile(file_, readFile(fixtures / "config_full.json"));
    start();
    EXPECT_EQ(readFile(file_), readFile(fixtures / "config_full.written.json"));
}

// A moment of the local time zone (the tests run in Europe/Moscow).
std::chrono::sys_seconds local(int year, int month, int day, int hour, int minute) {
    return std::chrono::sys_seconds(
        std::chrono::seconds(test::LocalUnix(year, month, day, hour, minute)));
}

// The month is moved first and a day it lacks runs on into the next: 31 March minus one month is
// 31 February, which in 2026 is 3 March. The time of day stays, and zero months change nothing.
TEST(AddMonths, CalendarMonthsWithTheDayCarriedOver) {
    const struct {
        std::chrono::sys_seconds from;
        int months;
        std::chrono::sys_seconds want;
    } cases[] = {
        {local(2027, 1, 31, 12, 0), 3, local(2027, 5, 1, 12, 0)},   // 31 April
        {local(2026, 11, 30, 9, 15), 3, local(2027, 3, 2, 9, 15)},  // 30 February
        {local(2027, 11, 30, 9, 15), 3, local(2028, 3, 1, 9, 15)},  // leap year
        {local(2026, 12, 15, 23, 59), 1, local(2027, 1, 15, 23, 59)},
        {local(2028, 2, 29, 0, 0), 12, local(2029, 3, 1, 0, 0)},
        {local(2026, 3, 31, 8, 0), -1, local(2026, 3, 3, 8, 0)},  // a negative setting
        {local(2026, 6, 10, 8, 0), 0, local(2026, 6, 10, 8, 0)},
        {local(2026, 6, 10, 8, 0), 120, local(2036, 6, 10, 8, 0)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AddMonths(c.from, c.months), c.want)
            << c.from.time_since_epoch().count() << " + " << c.months;
}

}  // namespace
}  // namespace tally::config
