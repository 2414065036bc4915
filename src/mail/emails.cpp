/*
 * Composes an HTML mail with optional attachments and sends it over SMTP through libcurl.
 * SendEmail checks the recipient list, builds the message once and tries the server's addresses in
 * turn until one accepts it. A login needs TLS except towards this machine; when a remote server
 * has no STARTTLS, a second attempt leaves the login out. Within an attempt, the callback that
 * feeds the message and the one that reads the server's replies share one Upload record, which is
 * how a reply can stop the message.
 */
#include "mail/emails.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <random>

#include "log/log.h"
#include "metrics/metrics.h"
#include "toolbox/base64.h"

namespace tally::mail {
namespace {

// Quoted-printable (RFC 2045): line breaks of the text become CRLF, other bytes outside
// printable ASCII become =XX, lines are kept within 76 characters by soft breaks.
std::string quotedPrintable(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out, line;
    // Ends the output line. A space or tab in last place is written as =20 or =09, since mail
    // servers may strip white space there. A hard break belongs to the text, a soft one only to
    // the encoding.
    auto flushLine = [&](bool hard) {
        if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
            const char c = line.back();
            line.pop_back();
            line += '=';
            line += hex[uint8_t(c) >> 4];
            line += hex[uint8_t(c) & 15];
        }
        out += line;
        out += hard ? "\r\n" : "=\r\n";
        line.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // CRLF and a lone LF each count as one line break; a CR without an LF is encoded as =0D.
        if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            if (c == '\r') ++i;
            flushLine(true);
            continue;
        }
        const bool plain = c == ' ' || c == '\t' || (c >= 33 && c <= 126 && c != '=');
        // A line stops at 73 characters: a trailing space grown to =20 makes 75, and the = of the
        // soft break 76.
        if (line.size() + (plain ? 1 : 3) > 73) flushLine(false);  // room for "=20" and "="
        if (plain) {
            line += c;
        } else {
            line += '=';
            line += hex[uint8_t(c) >> 4];
            line += hex[uint8_t(c) & 15];
        }
    }
    // A text that does not end with a line break ends with a soft one: the CRLF that
    // SMTP needs after the last line then adds nothing to the text.
    if (!line.empty()) flushLine(false);
    return out;
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return uint8_t(c) < 0x80; });
}

// Base64 encoded words (RFC 2047) joined by `separator`. Empty text still gives one empty word, as
// the loop body runs once.
std::string encodedWords(std::string_view text, std::string_view separator) {
    // "=?utf-8?b?" + 60 base64 characters + "?=" is 72 characters: 45 bytes per word.
    constexpr size_t bytesPerWord = 45;
    std::string out;
    size_t start = 0;
    do {
        // In purely Cyrillic text, two bytes a letter, 45 bytes would end inside a letter, so the
        // word takes 44. Backing off no further than start + 1 lets each round advance even over
        // bytes that are not UTF-8.
        size_t end = std::min(text.size(), start + bytesPerWord);
        // Never split a UTF-8 sequence: back off while the next byte continues one.
        while (end < text.size() && end > start + 1 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
        if (!out.empty()) out += separator;
        out += "=?utf-8?b?" + toolbox::Base64Encode(text.substr(start, end - start)) + "?=";
        start = end;
    } while (start < text.size());
    return out;
}

// A non-ASCII name becomes encoded words; an ASCII one is quoted, with quotes and backslashes
// escaped and line breaks dropped; an empty one is left out.
std::string fromHeader(std::string_view name, std::string_view address) {
    std::string out;
    if (!isAscii(name)) {
        out = EncodeWord(name) + " ";
    } else if (!name.empty()) {
        out += '"';
        for (char c : name) {
            if (c == '"' || c == '\\') out += '\\';
            if (c != '\r' && c != '\n') out += c;
        }
        out += "\" ";
    }
    out.append("<").append(address).append(">");
    return out;
}

// RFC 5322 date in local time with the numeric zone offset.
std::string dateHeader() {
    // Fixed tables, because strftime's names follow the process locale while mail headers need the
    // English ones.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    // Minutes east of UTC. The sign is printed apart from the absolute value: -12600 seconds are
    // -210 minutes, and 210 / 60 with 210 % 60 gives -0330.
    const long offset = t.tm_gmtoff / 60;
    const long absOffset = offset < 0 ? -offset : offset;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[t.tm_wday],
                  t.tm_mday, months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec,
                  offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
    return buf;
}

// Goes by the extension after the last dot, in either letter case: Report.PDF gives
// application/pdf. Without a dot or with an unlisted extension the type is generic binary.
std::string contentType(std::string_view filename) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {"pdf", "application/pdf"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"csv", "text/csv; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"json", "application/json"},
        {"xml", "text/xml; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"zip", "application/zip"},
    };
    const size_t dot = filename.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(filename.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : types)
        if (e == ext) return std::string(type);
    return "application/octet-stream";
}

// Four 32-bit random numbers as 32 hex digits, so a clash with a line of the content is
// practically ruled out.
std::string randomBoundary() {
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 4; ++i) {
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08x", rd());
        out += buf;
    }
    return out;
}

// ---- address lists ----

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Needs something on both sides of the last @ and refuses spaces, control characters and the
// punctuation that has a meaning in address lists. Bytes from 0x80 up pass.
bool isAddrSpec(std::string_view a) {
    const size_t at = a.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return false;
    return std::none_of(a.begin(), a.end(), [](char c) {
        return uint8_t(c) <= ' ' || c == '<' || c == '>' || c == ',' || c == '"' || c == '(' ||
               c == ')' || c == ';' || c == '\\' || c == '[' || c == ']' || uint8_t(c) == 0x7f;
    });
}

// One entry: "addr@host" or "Display Name <addr@host>".
bool parseMailbox(std::string_view entry, std::string& address) {
    entry = trim(entry);
    if (!entry.empty() && entry.back() == '>') {
        const size_t open = entry.rfind('<');
        if (open == std::string_view::npos) return false;
        address = std::string(entry.substr(open + 1, entry.size() - open - 2));
    } else {
        address = std::string(entry);
    }
    return isAddrSpec(address);
}

// ---- one SMTP attempt ----

bool isLocalHost(std::string_view address) {
    // The port is cut off first: [::1]:25 gives ::1 and localhost:587 gives localhost, while a
    // bare ::1 has more than one colon and stays whole. No name is looked up.
    std::string_view host = address;
    if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.find(']') - 1);
    } else if (host.find(':') != std::string_view::npos && host.find(':') == host.rfind(':')) {
        host = host.substr(0, host.find(':'));
    }
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower == "localhost" || lower == "::1") return true;
    if (lower.rfind("127.", 0) != 0) return false;
    // Keeps a host name such as 127.example.com from passing as this machine.
    return std::all_of(lower.begin(), lower.end(),
                       [](char c) { return std::isdigit(uint8_t(c)) || c == '.'; });
}

// The state of one attempt, shared by both callbacks. `data` is only a view, so the message must
// outlive the transfer.
struct Upload {
    std::string_view data;
    size_t offset = 0;
    bool authOffered = false;  // seen in the server's EHLO answer
    bool refuseIfAuthOffered = false;
};

size_t readMessage(char* buffer, size_t size, size_t count, void* userdata) {
    auto* up = static_cast<Upload*>(userdata);
    // Sending without credentials to a server that asks for them over a plain
    // connection: give up before the message instead of delivering it unauthenticated.
    if (up->refuseIfAuthOffered && up->authOffered) return CURL_READFUNC_ABORT;
    // At the end of the message this is 0, which tells libcurl that the upload is complete.
    const size_t n = std::min(size * count, up->data.size() - up->offset);
    std::copy_n(up->data.data() + up->offset, n, buffer);
    up->offset += n;
    return n;
}

// Picks the server's replies out of libcurl's trace. The last line of a reply has a space after
// 250 and the earlier ones a hyphen, so AUTH is found in either place.
int watchReplies(CURL*, curl_infotype type, char* data, size_t size, void* userdata) {
    if (type != CURLINFO_HEADER_IN) return 0;
    std::string line(data, size);
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    if (line.rfind("250-AUTH", 0) == 0 || line.rfind("250 AUTH", 0) == 0)
        static_cast<Upload*>(userdata)->authOffered = true;
    return 0;
}

// Owns a list that libcurl uses without copying; it has to live until the transfer is over.
struct CurlList {
    curl_slist* list = nullptr;
    ~CurlList() { curl_slist_free_all(list); }
    void Add(const std::string& item) { list = curl_slist_append(list, item.c_str()); }
};

enum class Credentials { Send, Withhold };

// One connection to one address, with the message going to all recipients. libcurl copies the
// option strings but not the lists or `upload`, which therefore stay in scope until
// curl_easy_perform returns.
CURLcode attempt(const std::string& address, const SMTPAccount& account,
                 const std::vector<std::string>& recipients, std::string_view message,
                 const MailTransport& transport, bool local, Credentials credentials) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return CURLE_FAILED_INIT;
    CURL* c = curl.get();
    const std::string url = "smtp://" + address;
    const std::string from = "<" + account.Username + ">";
    CurlList rcpt, resolve;
    for (const auto& r : recipients) rcpt.Add("<" + r + ">");
    for (const auto& r : transport.Resolve) resolve.Add(r);
    Upload upload{message};
    // Milliseconds rounded up to whole seconds: 1500 gives 2. At least 1, because 0 would switch
    // off the low-speed check below.
    const long timeoutSeconds = std::max<long>(1, (transport.ReplyTimeout.count() + 999) / 1000);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(transport.ReplyTimeout.count()));
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeoutSeconds);
    // A transfer that stalls while the message is uploaded ends as well.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeoutSeconds);
    // Once TLS is in use, the certificate must verify and match the host; CURLOPT_USE_SSL below
    // decides whether TLS is required.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!transport.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, transport.CAFile.c_str());
    if (resolve.list) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.list);
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.list);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readMessage);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));

    const bool haveLogin = !account.Username.empty() || !account.Password.empty();
    if (credentials == Credentials::Send && haveLogin) {
        curl_easy_setopt(c, CURLOPT_USERNAME, account.Username.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, account.Password.c_str());
        curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
        // Credentials travel over TLS only, except to this machine.
        curl_easy_setopt(
            c, CURLOPT_USE_SSL,
            local ? static_cast<long>(CURLUSESSL_TRY) : static_cast<long>(CURLUSESSL_ALL));
    } else {
        // Takes TLS if the server offers it and goes on in plain otherwise, as no credentials are
        // sent on this path.
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
        if (haveLogin) {
            // Only a login that is being withheld needs the watch; an account without one just
            // sends. libcurl calls the debug function only while CURLOPT_VERBOSE is on.
            upload.refuseIfAuthOffered = true;
            curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, watchReplies);
            curl_easy_setopt(c, CURLOPT_DEBUGDATA, &upload);
            curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
        }
    }
    return curl_easy_perform(c);
}

void initCurlOnce() {
    // A local static is initialised once even if several threads arrive together; SendEmail calls
    // this before it makes a handle.
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

}  // namespace

// The separator folds a long header, and readers drop the white space between encoded words. A
// line break in the text goes into the base64 and cannot end the header.
std::string EncodeWord(std::string_view text) {
    return encodedWords(text, "\r\n ");
}

// A colon means that the server already names its port. Otherwise each default port gives an
// address, in the given order: mail with 587 and 25 gives mail:587, then mail:25.
std::vector<std::string> MailServerAddresses(std::string_view server,
                                             const std::vector<std::string>& ports) {
    if (server.find(':') != std::string_view::npos) return {std::string(server)};
    std::vector<std::string> out;
    for (const auto& port : ports) out.push_back(std::string(server) + ":" + port);
    return out;
}

// All or nothing: one bad or empty entry, even after a trailing comma, empties the result. Line
// breaks are refused at once, because SendEmail puts the same text into the To header.
std::vector<std::string> ParseAddressList(std::string_view text) {
    if (text.find_first_of("\r\n") != std::string_view::npos) return {};
    std::vector<std::string> out;
    bool quoted = false, angled = false;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        // A comma supplied past the end closes the last entry through the same branch as the
        // others.
        const char c = i < text.size() ? text[i] : ',';
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"')
            quoted = true;
        else if (c == '<')
            angled = true;
        else if (c == '>')
            angled = false;
        else if (c == ',' && !angled) {
            std::string address;
            if (!parseMailbox(text.substr(start, i - start), address)) return {};
            out.push_back(std::move(address));
            start = i + 1;
        }
    }
    // An open quote or bracket hides the commas after it, the supplied one included, so the last
    // entry was never checked.
    if (quoted || angled) return {};
    return out;
}

// `to` enters the header unchanged, display names included; SendEmail calls this only after
// ParseAddressList has accepted it.
std::string ComposeEmail(std::string_view from, std::string_view senderName,
                         std::string_view subject, std::string_view body, std::string_view to,
                         const std::vector<EmailFile>& files) {
    std::string m;
    m += "From: " + fromHeader(senderName, from) + "\r\n";
    m += "Date: " + dateHeader() + "\r\n";
    m += "To: " + std::string(to) + "\r\n";
    m += "Subject: " + EncodeWord(subject) + "\r\n";
    m += "MIME-Version: 1.0\r\n";
    // Headers and body together: without files they complete the message, with files they become
    // the first part of the multipart.
    const std::string htmlPart =
        "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: "
        "quoted-printable\r\n\r\n" +
        quotedPrintable(body);
    if (files.empty()) return m + htmlPart;

    // Attachments are kept by file name: of two with the same name the later one counts.
    std::vector<const EmailFile*> attached;
    // The later file takes the earlier one's place in the order: a, b, a gives the second a, then
    // b.
    for (const EmailFile& f : files) {
        auto same = std::find_if(attached.begin(), attached.end(),
                                 [&](const EmailFile* a) { return a->Filename == f.Filename; });
        if (same != attached.end())
            *same = &f;
        else
            attached.push_back(&f);
    }
    const std::string boundary = randomBoundary();
    m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    m += "--" + boundary + "\r\n" + htmlPart;
    for (const EmailFile* f : attached) {
        m += "\r\n--" + boundary + "\r\n";
        m += "Content-Type: " +
             (f->ContentType.empty() ? contentType(f->Filename) : f->ContentType) + "\r\n";
        m += "Content-Transfer-Encoding: base64\r\n";
        // Joined by a plain space instead of a fold, so a long name stays on one header line.
        m += "Content-Disposition: attachment; filename=\"" + encodedWords(f->Filename, " ") +
             "\"\r\n\r\n";
        m += toolbox::Base64Lines(f->Data);
    }
    m += "\r\n--" + boundary + "--\r\n";
    return m;
}

// True once one address has taken the message. An empty server or an unusable recipient list sends
// nothing and counts as a failure.
bool SendEmail(const SMTPAccount& account, std::string_view senderName, std::string_view subject,
               std::string_view body, std::string_view to, const std::vector<EmailFile>& files,
               const MailTransport& transport) {
    initCurlOnce();
    const std::vector<std::string> recipients = ParseAddressList(to);
    bool sent = false;
    if (!account.Server.empty() && !recipients.empty()) {
        const std::string message =
            ComposeEmail(account.Username, senderName, subject, body, to, files);
        for (const std::string& address :
             MailServerAddresses(account.Server, transport.DefaultPorts)) {
            const bool local = isLocalHost(address);
            // Other errors, a refused login among them, get no second attempt here; the loop moves
            // on to the next address.
            CURLcode rc =
                attempt(address, account, recipients, message, transport, local, Credentials::Send);
            // No STARTTLS on a remote server: the credentials stay here, and the message
            // goes only to a server that does not ask for a login.
            if (rc == CURLE_USE_SSL_FAILED)
                rc = attempt(address, account, recipients, message, transport, local,
                             Credentials::Withhold);
            if (rc == CURLE_OK) {
                sent = true;
                break;
            }
        }
    }
    // Counted once per call, however many addresses were tried.
    metrics::CountMail(sent);
    if (sent) {
        log::Printf("Отправлено {} писем", 1);
    } else {
        // A list refused for its line breaks also ends up here, so they become spaces to keep the
        // log entry on one line.
        std::string shown(to);
        std::replace_if(
            shown.begin(), shown.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
        log::Printf("Ошибка отправки письма на {}", shown);
    }
    return sent;
}

}  // namespace tally::mail
