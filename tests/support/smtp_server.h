#pragma once
// The tests' SMTP server (tests/support/smtp_server.py, aiosmtpd) as a child process on a free
// loopback port, for the C++ tests. Each message it accepts is read back as the JSON the script
// writes (headers, recipients, the HTML body, each part decoded).
//
//   if (!test::SmtpServer::Available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
//   test::SmtpServer smtp({.tls = true, .auth = true});
//   cfg->SMTP.Server = "127.0.0.1:" + smtp.Port();
//   ... smtp.Messages()[0]["headers"]["Subject"] ...
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/temp_dir.h"

namespace tally::test {

struct SmtpOptions {
    bool tls = false;           // offers STARTTLS with CertFile()
    bool auth = false;          // offers AUTH PLAIN for kSmtpLogin and wants a login before MAIL
    bool authOptional = false;  // with auth: takes mail without a login too
};

inline constexpr const char* kSmtpLogin = "robot@mail.test";
inline constexpr const char* kSmtpPassword = "s3cret";

class SmtpServer {
  public:
    explicit SmtpServer(SmtpOptions options = {});
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    // Whether python3 with aiosmtpd is installed.
    static bool Available();
    // The process's self-signed certificate for mail.test, localhost and 127.0.0.1 (made by
    // openssl on first use); its key lies beside it. Empty when openssl could not make it.
    static const std::string& CertFile();

    bool Running() const { return port_ > 0; }
    std::string Port() const { return std::to_string(port_); }

    // The messages received so far, in order.
    std::vector<json::Value> Messages() const;
    // One line per login attempt: "<mechanism> <login> tls|plain".
    std::string AuthLog() const;

  private:
    TempDir out_{"tally-smtp"};
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace tally::test
