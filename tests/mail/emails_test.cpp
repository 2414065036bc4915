// Mail sending against the tests' real SMTP server (aiosmtpd, support/smtp_server.h) on
// loopback, with STARTTLS on a certificate made for the run and AUTH PLAIN. The server parses
// every message it receives with Python's email package and records what it saw as JSON.
#include "mail/emails.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "json/json.h"
#include "support/smtp_server.h"

namespace tally::mail {
namespace {

using namespace std::chrono_literals;

// Lower-case hex, two digits a byte, for comparison with the payloads the server records. The loop
// variable is unsigned because a negative char would be widened and print as more than two digits.
std::string hex(std::string_view bytes) {
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) std::snprintf(buf, sizeof buf, "%02x", c), out += buf;
    return out;
}

using test::SmtpServer;

// A loopback port that accepts connections (the kernel completes them) and never answers.
class SilentPort {
  public:
    // Binds to port 0, so the kernel picks a free port, and getsockname then reads back which one.
    // If any call fails, port_ stays 0.
    SilentPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~SilentPort() { close(fd_); }
    std::string Port() const { return std::to_string(port_); }

  private:
    int fd_;
    int port_ = 0;
};

// A loopback port nobody listens on (bound for a moment, then released).
std::string closedPort() {
    // The port text is built before the temporary is destroyed, and its destructor closes the
    // socket, so the returned port has no listener.
    return SilentPort().Port();
}

// The same login serves all tests; server is a host name with or without a port.
SMTPAccount account(const std::string& server) {
    return {"robot@mail.test", "s3cret", server};
}

// Trusts the test certificate; mail.test on the given ports leads to 127.0.0.1, a
// remote host as far as the sender can tell.
MailTransport transport(const std::vector<std::string>& mailTestPorts = {}) {
    // The reply timeout is set to two seconds, so a server that does not answer cannot stall a
    // test for long. Each port needs an entry of its own in Resolve, because an entry covers one
    // pair of host and port.
    MailTransport t;
    t.CAFile = SmtpServer::CertFile();
    t.ReplyTimeout = 2000ms;
    for (const auto& port : mailTestPorts) t.Resolve.push_back("mail.test:" + port + ":127.0.0.1");
    return t;
}

// The result of one sending together with what was written to stderr, so that a failed check can
// print the reason.
struct Sent {
    bool ok;
    std::string log;
};

Sent send(const SMTPAccount& acc, const MailTransport& t,
          const std::string& to = "someone@example.org", const std::vector<EmailFile>& files = {}) {
    // The sender reports through stderr. Capturing must start before the call and be ended by
    // GetCapturedStderr, as googletest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    const bool ok = SendEmail(acc, "Счётчик посетителей", "Неисправный счётчик", "<b>Счётчик</b>",
                              to, files, t);
    return {ok, testing::internal::GetCapturedStderr()};
}

// Base for the tests that use the mail server's tools. A skip or fatal failure in SetUp keeps the
// test body from running.
class Mail : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SmtpServer::Available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
        ASSERT_FALSE(SmtpServer::CertFile().empty())
            << "openssl could not make the test certificate";
    }
};

// Follows one message all the way: sending, the encrypted login, the envelope, the headers and
// then each part's bytes as the server decoded them.
TEST_F(Mail, DeliversOverStartTLSWithHeadersAndAttachments) {
    SmtpServer server({.tls = true, .auth = true});
    ASSERT_TRUE(server.Running());
    // Too long for one encoded word, so the header must be split and still read back as the same
    // text.
    const std::string subject =
        "Отчёт видеосчётчика от 05.03.2021 09:07 — тема длиннее одного закодированного слова";
    // Text that is easily damaged on the way: a tab, a blank before a line end, a long line, and
    // lines starting with a point. In SMTP a line with a single point ends the message, so the
    // sender has to double leading points.
    const std::string body = "<h1>Отчёт</h1>\r\n<p>a = b,\tконец строки с пробелом </p>\r\n" +
                             std::string(200, 'x') + "\r\n.\r\n.точка";
    std::string pdf(3000, '\0');
    // As 37 is odd, any 256 bytes in a row run through all byte values, zero and line breaks among
    // them.
    for (size_t i = 0; i < pdf.size(); ++i) pdf[i] = static_cast<char>(i * 37);
    const std::vector<EmailFile> files = {
        {"Отчёт 05.03.2021 0907.xlsx", "first version"},
        {"Отчёт 05.03.2021 0907.pdf", pdf},
        {"README", "plain bytes"},
        {"Отчёт 05.03.2021 0907.xlsx", "second version"},  // same name: the later one is sent
    };
    const std::string to = "Первый <first@example.org>, second@example.org";
    testing::internal::CaptureStderr();
    const bool ok = SendEmail(account("mail.test:" + server.Port()), "Счётчик посетителей", subject,
                              body, to, files, transport({server.Port()}));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << log;
    // Two recipients still count as one letter.
    EXPECT_NE(log.find("Отправлено 1 писем\n"), std::string::npos) << log;

    const auto messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    const json::Value& m = messages[0];
    EXPECT_TRUE(m["tls"].get<bool>());
    EXPECT_EQ(server.AuthLog(), "PLAIN robot@mail.test tls\n");
    EXPECT_EQ(m["mail_from"], "robot@mail.test");
    // The envelope holds bare addresses, while the To header below keeps the text as given,
    // display name included.
    EXPECT_EQ(m["rcpt_tos"], (json::Value{"first@example.org", "second@example.org"}));

    const json::Value& h = m["headers"];
    EXPECT_EQ(h["To"], to);
    EXPECT_EQ(h["Subject"], subject);
    EXPECT_EQ(h["From"], "Счётчик посетителей <robot@mail.test>");
    EXPECT_EQ(h["MIME-Version"], "1.0");
    EXPECT_TRUE(h.contains("Date"));
    // Subject and sender name travel as UTF-8 "B" encoded words; the header block is ASCII
    // except for the recipient text, which stands as given.
    for (const auto& line : m["raw_headers"]) {
        const std::string l = line.get<std::string>();
        if (l.rfind("Subject:", 0) == 0) {
            // Searching backwards from position 0 can match just at the start, so this tests a
            // prefix.
            EXPECT_EQ(l.rfind("Subject: =?utf-8?b?", 0), 0u) << l;
        }
        if (l.rfind("From:", 0) == 0) {
            EXPECT_EQ(l.rfind("From: =?utf-8?b?", 0), 0u) << l;
        }
    }
    // The mail standard allows at most 998 characters in a line, not counting its line break.
    EXPECT_LE(m["max_line"].get<int>(), 998);

    EXPECT_EQ(m["content_type"], "multipart/mixed");
    const json::Value& parts = m["parts"];
    // The body and three files: four were passed, but two share a name.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0]["content_type"], "text/html");
    EXPECT_EQ(parts[0]["charset"], "utf-8");
    EXPECT_EQ(parts[0]["payload"], hex(body));
    // Keyed by file name, so the checks do not depend on the order in which attachments were
    // added.
    std::map<std::string, json::Value> byName;
    for (size_t i = 1; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i]["encoding"], "base64");
        byName[parts[i]["filename"].get<std::string>()] = parts[i];
    }
    ASSERT_EQ(byName.size(), 3u);
    const json::Value& xlsx = byName["Отчёт 05.03.2021 0907.xlsx"];
    EXPECT_EQ(xlsx["payload"], hex("second version"));
    EXPECT_EQ(xlsx["content_type"],
              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(byName["Отчёт 05.03.2021 0907.pdf"]["content_type"], "application/pdf");
    EXPECT_EQ(byName["Отчёт 05.03.2021 0907.pdf"]["payload"], hex(pdf));
    // A name without an extension falls back to the general binary type.
    EXPECT_EQ(byName["README"]["content_type"], "application/octet-stream");
}

// Without files the message is no multipart at all; the server then lists the message itself as
// its one part.
TEST_F(Mail, SinglePartWithoutAttachments) {
    SmtpServer server({.tls = true, .auth = true});
    ASSERT_TRUE(server.Running());
    const Sent s = send(account("mail.test:" + server.Port()), transport({server.Port()}));
    ASSERT_TRUE(s.ok) << s.log;
    const auto messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_FALSE(messages[0]["multipart"].get<bool>());
    EXPECT_EQ(messages[0]["parts"][0]["content_type"], "text/html");
    EXPECT_EQ(messages[0]["parts"][0]["charset"], "utf-8");
    EXPECT_EQ(messages[0]["parts"][0]["payload"], hex("<b>Счётчик</b>"));
    EXPECT_EQ(messages[0]["headers"]["Subject"], "Неисправный счётчик");
}

// The server offers a login but no encryption. For a host that looks remote the sending must fail
// before the login; the empty AuthLog shows that the password was not sent.
TEST_F(Mail, CredentialsNeverCrossAPlainConnectionToAnotherHost) {
    SmtpServer server({.tls = false, .auth = true});
    ASSERT_TRUE(server.Running());
    const Sent remote = send(account("mail.test:" + server.Port()), transport({server.Port()}));
    EXPECT_FALSE(remote.ok);
    EXPECT_NE(remote.log.find("Ошибка отправки письма на someone@example.org\n"), std::string::npos)
        << remote.log;
    EXPECT_EQ(server.AuthLog(), "");
    EXPECT_TRUE(server.Messages().empty());

    // The same server as this machine: the login may go in the clear.
    const Sent local = send(account("127.0.0.1:" + server.Port()), transport());
    EXPECT_TRUE(local.ok) << local.log;
    EXPECT_EQ(server.AuthLog(), "PLAIN robot@mail.test plain\n");
    EXPECT_EQ(server.Messages().size(), 1u);
}

TEST_F(Mail, PlainServerOfferingOptionalLoginGetsNothing) {
    // Asking for credentials over a plain connection fails the attempt, even where the
    // server would take the mail without them.
    SmtpServer server({.tls = false, .auth = true, .authOptional = true});
    ASSERT_TRUE(server.Running());
    EXPECT_FALSE(send(account("mail.test:" + server.Port()), transport({server.Port()})).ok);
    EXPECT_EQ(server.AuthLog(), "");
    EXPECT_TRUE(server.Messages().empty());
}

// A missing STARTTLS alone does not stop the mail: with no login asked for, no password is at risk
// and the message goes out unencrypted.
TEST_F(Mail, PlainServerWithoutLoginStillGetsMail) {
    SmtpServer server({.tls = false, .auth = false});
    ASSERT_TRUE(server.Running());
    const Sent s = send(account("mail.test:" + server.Port()), transport({server.Port()}));
    EXPECT_TRUE(s.ok) << s.log;
    ASSERT_EQ(server.Messages().size(), 1u);
    EXPECT_FALSE(server.Messages()[0]["tls"].get<bool>());
}

// Both failures must come before the login, so the server sees neither credentials nor mail.
TEST_F(Mail, CertificateIsVerifiedForTheHostName) {
    SmtpServer server({.tls = true, .auth = true});
    ASSERT_TRUE(server.Running());
    // Not trusted: the system's store does not know the test certificate.
    MailTransport untrusted = transport({server.Port()});
    // With no CA file set, only the system's store is left to judge the certificate.
    untrusted.CAFile.clear();
    EXPECT_FALSE(send(account("mail.test:" + server.Port()), untrusted).ok);
    // Trusted, but issued for other names.
    MailTransport otherName = transport();
    // The host name leads to the same server, so the name check is the one thing that can fail
    // here.
    otherName.Resolve = {"other.test:" + server.Port() + ":127.0.0.1"};
    EXPECT_FALSE(send(account("other.test:" + server.Port()), otherName).ok);
    EXPECT_EQ(server.AuthLog(), "");
    EXPECT_TRUE(server.Messages().empty());
}

// The first port accepts but stays silent, the second refuses, and the third delivers. Neither
// kind of failure may end the search.
TEST_F(Mail, PortsTriedInOrderUntilOneDelivers) {
    SmtpServer server({.tls = true, .auth = true});
    ASSERT_TRUE(server.Running());
    SilentPort silent;
    const std::string closed = closedPort();
    // All three ports need an entry, or the first two would fail on the host name instead of on
    // silence or refusal.
    MailTransport t = transport({silent.Port(), closed, server.Port()});
    t.ReplyTimeout = 1000ms;
    t.DefaultPorts = {silent.Port(), closed, server.Port()};
    const auto start = std::chrono::steady_clock::now();
    const Sent s = send(account("mail.test"), t);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(s.ok) << s.log;
    EXPECT_EQ(server.Messages().size(), 1u);
    // The limit lies a little below the one-second timeout to leave room for timer differences.
    // Skipping the silent port would finish much sooner.
    EXPECT_GE(took, 900ms);  // the silent port was waited for first
    EXPECT_LT(took, 20s);

    // A port given with the server is the only one tried.
    const Sent onlyClosed = send(account("mail.test:" + closed), t);
    EXPECT_FALSE(onlyClosed.ok);
    EXPECT_EQ(server.Messages().size(), 1u);
}

// The connection itself succeeds, so it is the wait for the server's greeting that has to run out.
TEST_F(Mail, SilentServerTimesOut) {
    SilentPort silent;
    MailTransport t = transport();
    t.ReplyTimeout = 1000ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(send(account("127.0.0.1:" + silent.Port()), t).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// Four separate reasons to fail, against a server that would otherwise deliver; the empty message
// list at the end covers them all.
TEST_F(Mail, RefusedRecipientsAndEmptySettingsFail) {
    SmtpServer server({.tls = true, .auth = true});
    ASSERT_TRUE(server.Running());
    EXPECT_FALSE(
        send(account("mail.test:" + server.Port()), transport({server.Port()}), "not an address")
            .ok);
    // The line break would add a header of the caller's choosing, so the whole recipient text is
    // refused.
    EXPECT_FALSE(send(account("mail.test:" + server.Port()), transport({server.Port()}),
                      "a@b.c\r\nBcc: x@y.z")
                     .ok);
    EXPECT_FALSE(send({}, transport()).ok);
    SMTPAccount wrongPassword = account("mail.test:" + server.Port());
    wrongPassword.Password = "wrong";
    EXPECT_FALSE(send(wrongPassword, transport({server.Port()})).ok);
    EXPECT_TRUE(server.Messages().empty());
}

// A host without a port is paired with each default in the given order; a host with a port gives
// one address and the defaults are ignored.
TEST(MailParts, ServerAddresses) {
    const std::vector<std::string> defaults{"587", "465", "25"};
    EXPECT_EQ(MailServerAddresses("smtp.example.org", defaults),
              (std::vector<std::string>{"smtp.example.org:587", "smtp.example.org:465",
                                        "smtp.example.org:25"}));
    EXPECT_EQ(MailServerAddresses("smtp.example.org:2525", defaults),
              (std::vector<std::string>{"smtp.example.org:2525"}));
    // Pins the built-in ports and their order too, since that order decides which is tried first.
    EXPECT_EQ(MailTransport{}.DefaultPorts, defaults);
}

// The list is taken whole or not at all: one broken entry, a trailing comma or a line break gives
// an empty result, even when other entries are good. A comma inside a quoted name does not
// separate entries.
TEST(MailParts, AddressLists) {
    struct Case {
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"a@example.org", {"a@example.org"}},
        {"a@example.org, b@example.org", {"a@example.org", "b@example.org"}},
        {"Иван <ivan@example.org>,\"Doe, John\" <j@example.org>",
         {"ivan@example.org", "j@example.org"}},
        {" <x@y.z> ", {"x@y.z"}},
        {"", {}},
        {"not an address", {}},
        {"a@example.org, broken", {}},
        {"a@example.org,", {}},
        {"a@example.org\r\nBcc: evil@example.org", {}},
        {"Name <a@example.org", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseAddressList(c.text), c.want) << c.text;
}

// Long text becomes several encoded words, each on its own folded line, because one encoded word
// may be no longer than 75 characters.
TEST(MailParts, EncodedWordsStayShort) {
    EXPECT_EQ(EncodeWord("Report"), "=?utf-8?b?UmVwb3J0?=");
    const std::string cyrillic = "Отчёт видеосчётчика от 05.03.2021 09:07 и ещё немного текста";
    const std::string encoded = EncodeWord(cyrillic);
    size_t words = 0;
    // Walks the words between folds. A fold is a line break and a blank, 3 characters, so the next
    // word starts at end + 3; the last word ends the text and the loop.
    for (size_t start = 0; start < encoded.size();) {
        size_t end = encoded.find("\r\n ", start);
        if (end == std::string::npos) end = encoded.size();
        EXPECT_LE(end - start, 75u);
        EXPECT_EQ(encoded.compare(start, 10, "=?utf-8?b?"), 0);
        ++words;
        start = end == encoded.size() ? end : end + 3;
    }
    // Makes sure the text was long enough to be split, or the loop would have tested a single
    // word.
    EXPECT_GT(words, 1u);
}

// An ASCII sender name is quoted, not encoded, whereas the subject is encoded even when it is
// plain ASCII.
TEST(MailParts, ComposedMessageHeaders) {
    const std::string m = ComposeEmail("robot@mail.test", "Tally", "Hi", "<p>x</p>", "a@b.c", {});
    EXPECT_EQ(m.rfind("From: \"Tally\" <robot@mail.test>\r\nDate: ", 0), 0u) << m;
    EXPECT_NE(m.find("\r\nTo: a@b.c\r\nSubject: =?utf-8?b?SGk=?=\r\nMIME-Version: 1.0\r\n"),
              std::string::npos)
        << m;
    // Date: "Tue, 15 Dec 2026 14:20:05 +0300" in the test zone.
    const size_t date = m.find("Date: ") + 6;
    const std::string value = m.substr(date, m.find("\r\n", date) - date);
    // The time itself changes with each run, so only the length and the zone are checked. A day
    // always takes two digits, as a single digit would give 30 characters.
    EXPECT_EQ(value.size(), 31u) << value;
    EXPECT_EQ(value.substr(value.size() - 5), "+0300") << value;
}

}  // namespace
}  // namespace tally::mail
