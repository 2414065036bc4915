#pragma once
// Mail: one HTML message, with or without attachments, sent through the configured SMTP
// account. The one way mail leaves the server.
//
// Wiring to the configuration: read the three SMTP values under the configuration's lock
// at the start of the call and pass them on, e.g.
//     SMTPAccount account;
//     { auto c = config lock; account = {c->SMTP.Username, c->SMTP.Password, c->SMTP.Server}; }
//     SendEmail(account, "Счётчик посетителей", subject, body, to, files);
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tally::mail {

// One attachment. Without a ContentType, the file name's extension decides it.
struct EmailFile {
    std::string Filename;
    std::string Data;
    std::string ContentType;
};

// The SMTP settings of the configuration.
struct SMTPAccount {
    std::string Username;  // the login, also the sender address
    std::string Password;
    std::string Server;  // host, or host:port
};

// How attempts are made. The defaults are those of the running server; tests narrow them.
struct MailTransport {
    // Limit for the connection and for each reply of the server (greeting included).
    std::chrono::milliseconds ReplyTimeout{15000};
    // A PEM file of trusted certificates used in place of the system's (a test's own CA).
    // The server's certificate is always verified for its host name.
    std::string CAFile;
    // "host:port:address" entries that resolve a host name to a fixed address (tests).
    std::vector<std::string> Resolve;
    // The ports tried, in order, when the server has none.
    std::vector<std::string> DefaultPorts{"587", "465", "25"};
};

// Sends the message and logs "Отправлено 1 писем" or "Ошибка отправки письма на <to>".
// True when one attempt delivered it to a mail server. `to` is the "To" text as given;
// each address of it, read as an address list, gets its own RCPT TO.
[[nodiscard]] bool SendEmail(const SMTPAccount& account, std::string_view senderName,
                             std::string_view subject, std::string_view body, std::string_view to,
                             const std::vector<EmailFile>& files,
                             const MailTransport& transport = {});

// ---- parts, open for tests ----

// The addresses to try for a server setting: as given when it names a port, otherwise
// the host with each default port.
std::vector<std::string> MailServerAddresses(std::string_view server,
                                             const std::vector<std::string>& ports);

// The bare addresses of an RFC 5322 address list ("a@b.c, Name <d@e.f>"); empty when any
// entry is not an address.
std::vector<std::string> ParseAddressList(std::string_view text);

// The whole message: headers, then the HTML body, then the attachments (base64).
std::string ComposeEmail(std::string_view from, std::string_view senderName,
                         std::string_view subject, std::string_view body, std::string_view to,
                         const std::vector<EmailFile>& files);

// RFC 2047 "B" encoded words in UTF-8, split at character boundaries into words of at
// most 75 characters, separated by folding white space.
std::string EncodeWord(std::string_view text);

}  // namespace tally::mail
