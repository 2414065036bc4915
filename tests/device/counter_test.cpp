// The device protocol against tallyd-sim over real HTTPS on loopback addresses.
#include "device/counter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "config/config.h"
#include "counters/table.h"
#include "support/sim_process.h"
#include "support/smtp_server.h"
#include "support/temp_dir.h"

namespace tally::device {
namespace {

using counters::Counter;
using counters::CounterLines;

namespace fs = std::filesystem;
using test::SimProcess;

// Tracks ending at 100, 110 and 120 (the last without points), three crossings, and two
// lines of the same name.
constexpr const char* kRecords = R"({
  "lines": [
    {"a": {"x": 0.2, "y": 0.1}, "b": {"x": 0.2, "y": 0.9}, "type": "pass", "name": "Вход", "guid": "g1", "color": "#f00", "enters": 1, "exits": 2},
    {"a": {"x": 0.5, "y": 0.1}, "b": {"x": 0.5, "y": 0.9}, "type": "gate", "name": "Вход", "guid": "g2", "color": "#0f0", "enters": 3, "exits": 4}
  ],
  "tracks": [
    {"TimeIn": 95, "TimeOut": 100, "Duration": 5, "Lines": ["Вход"], "Points": [{"x": 0.1, "y": 0.5}, {"x": 0.6, "y": 0.5}]},
    {"TimeIn": 100, "TimeOut": 110, "Duration": 10, "Lines": [], "Points": [{"x": 0.3, "y": 0.3}]},
    {"TimeIn": 119, "TimeOut": 120, "Duration": 1, "Lines": [], "Points": []}
  ],
  "intersects": [
    {"TimeIn": 100, "LineName": "Вход", "Type": "gate", "Count": 1},
    {"TimeIn": 105, "LineName": "Вход", "Type": "gate", "Count": -1},
    {"TimeIn": 130, "LineName": "Коридор", "Type": "pass", "Count": 2}
  ]
})";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Mail {
    std::string sender, subject, body, recipient;
};

class CounterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = tmp_.dir;
        std::ofstream(dir_ / "records.json") << kRecords;
        sim_ = std::make_unique<SimProcess>(
            std::vector<std::string>{"--address", "127.0.0.2", "--port", "0", "--records",
                                     (dir_ / "records.json").string()});
        oldPath_ = config::Path();
        config::SetPath((dir_ / "config_server.json").string());
        serial_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        {
            config::Locked cfg;
            cfg->CounterPort = std::to_string(sim_->Port());
            cfg->SMTP.Username = "owner@example.test";
            cfg->Heatmap = {640, 480, 10};
        }
        counters::Counter c;
        c.SerialNumber = serial_;
        c.IPAddress = sim_->Address();
        c.Name = "Вход 1";
        c.Auth.Username = "admin";
        c.Auth.Password = "admin";
        counters::Table().Load({{serial_, c}});
        SetFaultMailSender([this](const std::string& sender, const std::string& subject,
                                  const std::string& body, const std::string& recipient) {
            std::lock_guard lock(mailsMutex_);
            mails_.push_back({sender, subject, body, recipient});
            return true;
        });
    }

    void TearDown() override {
        SetFaultMailSender(nullptr);
        counters::Table().Load({});
        config::SetPath(oldPath_);
        sim_.reset();
    }

    counters::Counter counter() { return counters::Table().Get(serial_).value(); }
    template <class F>
    void change(F f) {
        ASSERT_TRUE(counters::Table().Update(serial_, f));
    }
    size_t mailCount() {
        std::lock_guard lock(mailsMutex_);
        return mails_.size();
    }
    json::Value lastRequest() { return sim_->Requests().back(); }
    size_t requestCount() { return sim_->Requests().size(); }
    std::string configFile() { return readFile(dir_ / "config_server.json"); }

    tally::test::TempDir tmp_;
    fs::path dir_;
    std::string oldPath_;
    std::unique_ptr<SimProcess> sim_;
    std::string serial_;
    std::mutex mailsMutex_;
    std::vector<Mail> mails_;
};

// A server time header within a minute of now.
void expectServerTime(const json::Value& request, bool sent) {
    const std::string value = request["server_time"];
    if (!sent) {
        EXPECT_EQ(value, "") << request.dump();
        return;
    }
    ASSERT_FALSE(value.empty()) << request.dump();
    EXPECT_NEAR(std::stoll(value), std::time(nullptr), 60);
}

TEST_F(CounterTest, LoginResults) {
    struct Case {
        std::string mode, user, password;
        bool authorised, disconnected;
    } cases[] = {
        {"ok", "admin", "admin", true, false},
        {"ok", "admin", "wrong", false, false},  // 401
        {"status&status=403&only=/checkauth", "admin", "admin", true, false},
        {"status&status=500&only=/checkauth", "admin", "admin", true, false},
        {"refuse", "admin", "admin", false, true},
    };
    for (const auto& c : cases) {
        sim_->SetMode(c.mode);
        LoginResult r = Login(serial_, c.user, c.password);
        EXPECT_EQ(r.Authorised, c.authorised) << c.mode << " " << c.password;
        EXPECT_EQ(r.Disconnected, c.disconnected) << c.mode;
        EXPECT_EQ(counter().Disconnected, c.disconnected) << c.mode;
    }
    sim_->SetMode("ok");
    const size_t before = requestCount();
    LoginResult empty = Login(serial_, "admin", "");
    EXPECT_FALSE(empty.Authorised);
    EXPECT_FALSE(empty.Disconnected);
    EXPECT_FALSE(Login(serial_, "", "admin").Authorised);
    EXPECT_EQ(requestCount(), before) << "an empty credential sends nothing";
    EXPECT_TRUE(Login(serial_, "admin", "admin").Authorised);
    EXPECT_EQ(lastRequest()["target"], "/countersign/checkauth");
    expectServerTime(lastRequest(), false);
}

TEST_F(CounterTest, CheckAuthStoresTheResultAndFetchesLines) {
    CheckAuth(serial_);
    Counter c = counter();
    EXPECT_TRUE(c.Auth.Check);
    EXPECT_FALSE(c.Disconnected);
    ASSERT_TRUE(c.Lines);
    EXPECT_EQ(*c.Lines, (CounterLines{{"Вход", "gate"}}));
    EXPECT_NE(configFile().find("\"Вход\": \"gate\""), std::string::npos)
        << "lines are written at once";

    change([](Counter& c) { c.Auth.Password = "wrong"; });
    CheckAuth(serial_);
    c = counter();
    EXPECT_FALSE(c.Auth.Check);
    EXPECT_FALSE(c.Disconnected);
    EXPECT_EQ(*c.Lines, (CounterLines{{"Вход", "gate"}}))
        << "a refused line request changes nothing";

    sim_->SetMode("refuse");
    CheckAuth(serial_);
    EXPECT_FALSE(counter().Auth.Check);
    EXPECT_TRUE(counter().Disconnected);
}

TEST_F(CounterTest, PushAuthChangesTheCounterCredentials) {
    const size_t before = requestCount();
    EXPECT_FALSE(PushAuth(serial_, "", "x"));
    EXPECT_FALSE(PushAuth(serial_, "x", ""));
    EXPECT_EQ(requestCount(), before);

    const std::string user = "оператор 1", password = "p&q=r+s%t?";
    ASSERT_TRUE(PushAuth(serial_, user, password));
    json::Value state = sim_->State();
    EXPECT_EQ(state["username"], user);
    EXPECT_EQ(state["password"], password);
    expectServerTime(lastRequest(), true);

    // The stored credentials are now refused, so the next change is refused too.
    EXPECT_FALSE(PushAuth(serial_, "admin", "admin"));
    change([&](Counter& c) {
        c.Auth.Username = user;
        c.Auth.Password = password;
    });
    EXPECT_TRUE(Login(serial_, user, password).Authorised);
    sim_->SetMode("status&status=500&only=/setauth");
    EXPECT_FALSE(PushAuth(serial_, "admin", "admin"));
    sim_->SetMode("refuse");
    EXPECT_FALSE(PushAuth(serial_, "admin", "admin"));
}

TEST_F(CounterTest, PagesAreAskedFromTheStoredPositions) {
    auto first = FetchLastTracks(serial_, 2);
    ASSERT_TRUE(first.Ok);
    ASSERT_TRUE(first.Items);
    ASSERT_EQ(first.Items->size(), 2u);
    EXPECT_EQ((*first.Items)[0].TimeOut.Unix(), 100);
    EXPECT_EQ((*first.Items)[1].TimeOut.Unix(), 110);
    EXPECT_EQ((*first.Items)[0].Points.Size(), 2u);
    EXPECT_EQ((*first.Items)[0].Lines, std::vector<std::string>{"Вход"});
    EXPECT_EQ(lastRequest()["target"], "/countersign/tracks/from/0?page_size=2");
    expectServerTime(lastRequest(), true);

    change([](Counter& c) { c.LastTrackTime.SetUnix(111); });
    auto second = FetchLastTracks(serial_, 50);
    EXPECT_EQ(lastRequest()["target"], "/countersign/tracks/from/111?page_size=50");
    ASSERT_TRUE(second.Items);
    ASSERT_EQ(second.Items->size(), 1u);
    EXPECT_TRUE((*second.Items)[0].Points.Empty());

    change([](Counter& c) { c.LastTrackTime.SetUnix(121); });
    auto none = FetchLastTracks(serial_, 50);
    EXPECT_TRUE(none.Ok);
    ASSERT_TRUE(none.Items);
    EXPECT_TRUE(none.Items->empty());

    change([](Counter& c) { c.LastIntersectTime.SetUnix(101); });
    auto crossings = FetchLastIntersects(serial_, 5);
    EXPECT_EQ(lastRequest()["target"], "/countersign/intersects/from/101?page_size=5");
    expectServerTime(lastRequest(), true);
    ASSERT_TRUE(crossings.Ok);
    ASSERT_EQ(crossings.Items->size(), 2u);
    EXPECT_EQ((*crossings.Items)[0].TimeIn.Unix(), 105);
    EXPECT_EQ((*crossings.Items)[0].Count, -1);
    EXPECT_EQ((*crossings.Items)[1].Type, "pass");
    EXPECT_EQ((*crossings.Items)[1].Count, 2);
}

TEST_F(CounterTest, PageAnswerRules) {
    struct Case {
        std::string mode;
        bool decoded, ok;
    } cases[] = {
        {"status&status=401&body=[]", true, false},
        {"status&status=401&body=Unauthorized", false, false},
        {"status&status=500&body=[]", true, false},
        {"garbage", false, true},
        {"refuse", false, false},
    };
    for (const auto& c : cases) {
        sim_->SetMode(c.mode);
        auto tracks = FetchLastTracks(serial_, 50);
        EXPECT_EQ(tracks.Items.has_value(), c.decoded) << c.mode;
        EXPECT_EQ(tracks.Ok, c.ok) << c.mode;
        if (tracks.Items) {
            EXPECT_TRUE(tracks.Items->empty()) << c.mode;
        }
        auto crossings = FetchLastIntersects(serial_, 50);
        EXPECT_EQ(crossings.Items.has_value(), c.decoded) << c.mode;
        EXPECT_EQ(crossings.Ok, c.ok) << c.mode;
    }
}

TEST_F(CounterTest, LinesAreFetchedAndSaved) {
    auto fetched = FetchTrackLines(serial_);
    ASSERT_TRUE(fetched.Ok);
    ASSERT_EQ(fetched.Items->size(), 2u) << "the list keeps both lines of one name";
    EXPECT_EQ((*fetched.Items)[0].GUID, "g1");
    EXPECT_EQ(*counter().Lines, (CounterLines{{"Вход", "gate"}})) << "the later line wins";

    utils::Line door;
    door.A = {0.1, 0.2};
    door.B = {0.3, 0.4};
    door.Type = "pass";
    door.Name = "Дверь <1>";
    door.GUID = "guid";
    door.Color = "#123456";
    door.Enters = 7;
    door.Exits = 8;
    ASSERT_TRUE(SaveTrackLines(serial_, {door}));
    EXPECT_EQ(lastRequest()["method"], "POST");
    EXPECT_EQ(lastRequest()["content_type"], "") << "the lines go without a Content-Type";
    expectServerTime(lastRequest(), true);
    json::Value onDevice = sim_->State()["lines"];
    ASSERT_EQ(onDevice.size(), 1u);
    EXPECT_EQ(onDevice[0]["name"], "Дверь <1>");
    EXPECT_EQ(onDevice[0]["enters"], 7);
    EXPECT_EQ(onDevice[0]["a"]["y"], 0.2);
    EXPECT_EQ(*counter().Lines, (CounterLines{{"Дверь <1>", "pass"}}));
    EXPECT_NE(configFile().find("Дверь \\u003c1\\u003e"), std::string::npos);

    sim_->SetMode("status&status=500&only=/lines");
    EXPECT_FALSE(SaveTrackLines(serial_, {}));
    auto failed = FetchTrackLines(serial_);
    EXPECT_FALSE(failed.Ok);
    EXPECT_FALSE(failed.Items);
    EXPECT_EQ(*counter().Lines, (CounterLines{{"Дверь <1>", "pass"}}));

    sim_->SetMode("status&status=403&body=[]&only=/lines");
    auto other = FetchTrackLines(serial_);
    EXPECT_FALSE(other.Ok);
    ASSERT_TRUE(other.Items);
    EXPECT_EQ(*counter().Lines, (CounterLines{{"Дверь <1>", "pass"}}));
}

TEST_F(CounterTest, CamshotAndFirmware) {
    auto picture = Camshot(serial_);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->Width, 640);
    EXPECT_EQ(picture->Height, 480);
    sim_->SetMode("status&status=500&only=/camshot");
    EXPECT_FALSE(Camshot(serial_));
    sim_->SetMode("ok");

    TextResult before = FirmwareFetch(serial_);
    EXPECT_TRUE(before.Ok);
    EXPECT_EQ(before.Text, "tallyd-sim firmware 1.0.0");
    TextResult update = FirmwareUpdate(serial_,
                                       std::string("\x7f"
                                                   "ELF\0\1",
                                                   6),
                                       "fw-2.bin");
    EXPECT_TRUE(update.Ok) << update.Text;
    EXPECT_EQ(update.Text, "firmware fw-2.bin installed, 6 bytes");
    EXPECT_EQ(
        lastRequest()["content_type"].get<std::string>().rfind("multipart/form-data; boundary=", 0),
        0u);
    expectServerTime(lastRequest(), false);
    EXPECT_EQ(FirmwareFetch(serial_).Text, "tallyd-sim firmware fw-2.bin (6 bytes)");

    TextResult empty = FirmwareUpdate(serial_, "", "empty.bin");
    EXPECT_FALSE(empty.Ok);
    EXPECT_EQ(empty.Text, "empty firmware file");
    sim_->SetMode("status&status=500&body=broken&only=/firmware");
    EXPECT_EQ(FirmwareFetch(serial_).Text, "broken") << "the body whatever the status";
    sim_->SetMode("refuse");
    EXPECT_FALSE(FirmwareFetch(serial_).Ok);
    TextResult refused = FirmwareUpdate(serial_, "x", "x.bin");
    EXPECT_FALSE(refused.Ok);
    EXPECT_FALSE(refused.Text.empty());
}

TEST_F(CounterTest, ConnectionsAreKeptAlive) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(FetchLastTracks(serial_, 1).Ok);
    EXPECT_LT(sim_->State()["connections"].get<int>(), 5);
}

TEST_F(CounterTest, FaultMailOncePerOutageOfRefusals) {
    sim_->SetMode("refuse");
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(FetchLastTracks(serial_, 50).Ok);
    EXPECT_EQ(mailCount(), 0u);
    EXPECT_FALSE(counter().Disconnected);
    EXPECT_FALSE(FetchLastTracks(serial_, 50).Ok);
    ASSERT_EQ(mailCount(), 1u);
    EXPECT_TRUE(counter().Disconnected);
    EXPECT_EQ(mails_[0].sender, "Счётчик посетителей");
    EXPECT_EQ(mails_[0].subject, "Неисправный счётчик");
    EXPECT_EQ(mails_[0].recipient, "owner@example.test");
    EXPECT_EQ(mails_[0].body,
              "Отключился видеосчётчик Вход 1<br>IP: 127.0.0.2  Serial: " + serial_);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(FetchLastTracks(serial_, 50).Ok);
    EXPECT_EQ(mailCount(), 1u) << "one mail per outage";
    EXPECT_EQ(CounterFailures(serial_), 15);

    sim_->SetMode("status&status=500&only=/tracks");  // any answer ends the outage
    EXPECT_FALSE(FetchLastTracks(serial_, 50).Items) << "a 500 text is no list";
    EXPECT_EQ(CounterFailures(serial_), 0);
    EXPECT_TRUE(counter().Disconnected) << "only CheckAuth, Login or discovery clear it";
    sim_->SetMode("refuse");
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(FetchLastTracks(serial_, 50).Ok);
    EXPECT_EQ(mailCount(), 2u);
}

// Requests that time out, all at once so that the test waits one time-out only.
void timeOuts(const std::string& serial, int n) {
    std::vector<std::future<void>> running;
    for (int i = 0; i < n; ++i)
        running.push_back(
            std::async(std::launch::async, [&] { EXPECT_FALSE(FetchLastTracks(serial, 50).Ok); }));
    for (auto& r : running) r.get();
}

TEST_F(CounterTest, TimeOutsSendNoFaultMail) {
    sim_->SetMode("slow&delay=4500");
    timeOuts(serial_, 10);
    EXPECT_EQ(mailCount(), 0u);
    EXPECT_EQ(CounterFailures(serial_), 0) << "the count starts again";
    EXPECT_FALSE(counter().Disconnected);

    timeOuts(serial_, 9);
    sim_->SetMode("refuse");
    EXPECT_FALSE(FetchLastTracks(serial_, 50).Ok);
    EXPECT_EQ(mailCount(), 1u) << "a refusal as the tenth failure sends the mail";
}

TEST_F(CounterTest, FaultMailReachesTheMailServer) {
    if (!test::SmtpServer::Available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    std::optional<test::SmtpServer> smtp(std::in_place);
    ASSERT_TRUE(smtp->Running()) << "the SMTP server did not start";
    {
        config::Locked cfg;
        cfg->SMTP = {"owner@example.test", "", "127.0.0.1:" + smtp->Port()};
    }
    change([](counters::Counter& c) { c.Room = "Зал"; });
    SetFaultMailSender(nullptr);  // the real sender
    sim_->SetMode("refuse");
    for (int i = 0; i < 12; ++i) EXPECT_FALSE(FetchLastTracks(serial_, 50).Ok);
    const std::vector<json::Value> mails = smtp->Messages();
    smtp.reset();
    ASSERT_EQ(mails.size(), 1u) << "one mail per outage";
    const json::Value& mail = mails[0];
    EXPECT_EQ(mail["rcpt_tos"], json::Value::array({"owner@example.test"}));
    EXPECT_EQ(mail["headers"]["Subject"], "Неисправный счётчик");
    EXPECT_EQ(
        mail["body"].get<std::string>().rfind(
            "Отключился видеосчётчик Вход 1<br>Помещение Зал<br>IP: 127.0.0.2  Serial: " + serial_,
            0),
        0u)
        << mail["body"];
}

TEST_F(CounterTest, UnknownCounterSendsNothing) {
    const size_t before = requestCount();
    EXPECT_FALSE(Login("nope", "admin", "admin").Authorised);
    EXPECT_FALSE(FetchLastTracks("nope", 50).Ok);
    EXPECT_FALSE(SaveTrackLines("nope", {}));
    EXPECT_FALSE(CounterHeatMap("nope"));
    EXPECT_EQ(requestCount(), before);
    EXPECT_EQ(CounterHeatMap(serial_), CounterHeatMap(serial_)) << "one live map per counter";
}

TEST_F(CounterTest, HTTPGetTextGivesTheBodyOfAnyAnswerAndNoneWithoutOne) {
    // A second device whose firmware text is empty: its answer is a 200 with no body.
    SimProcess blank({"--address", "127.0.0.4", "--port", "0", "--firmware", ""});
    const std::string port = std::to_string(sim_->Port());
    const std::string base = "https://127.0.0.2:" + port;
    struct Case {
        std::string url;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {base + "/countersign", "it's counter!"},
        {base + "/elsewhere", "Not Found"},             // a 404
        {base + "/countersign/lines", "Unauthorized"},  // a 401
        {"https://admin:admin@127.0.0.4:" + std::to_string(blank.Port()) + "/countersign/firmware",
         ""},
        {"https://127.0.0.3:" + port + "/", std::nullopt},  // refused
        {"not a url", std::nullopt},
    };
    utils::HTTPClient client(std::chrono::seconds(2));
    for (const auto& c : cases) EXPECT_EQ(utils::HTTPGetText(client, c.url), c.want) << c.url;
}

TEST(CounterNames, FaultMailBody) {
    Counter c;
    c.Name = "Вход 1";
    c.Room = "Зал";
    c.IPAddress = "192.168.1.23";
    c.SerialNumber = "A17";
    EXPECT_EQ(FaultMailBody(c),
              "Отключился видеосчётчик Вход 1<br>Помещение Зал<br>IP: 192.168.1.23  Serial: A17");
    c.Room.clear();
    c.SerialNumber = "<b>";
    EXPECT_EQ(FaultMailBody(c),
              "Отключился видеосчётчик Вход 1<br>IP: 192.168.1.23  Serial: &lt;b&gt;");
}

}  // namespace
}  // namespace tally::device
