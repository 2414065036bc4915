/*
 * Holds the text side of HTTP: header fields, Set-Cookie lines, status texts, content types, dates
 * and percent-decoding. Header names are stored in canonical spelling but compared without regard
 * to ASCII case, so lookups accept either. The header list keeps its live fields in the first
 * size_ slots and leaves removed ones behind them, where the next append reuses their strings.
 * Cookies draw on the token check used for header names and on the date formatter, through a
 * per-thread cache. The remaining functions keep no state; lookups without a match return an empty
 * view, and failed parses return nullopt.
 */
#include "web/headers.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>

namespace tally::web {

namespace {

// Touches A to Z only and ignores the locale, unlike std::tolower, so bytes of UTF-8 text pass
// unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// Takes an unsigned char so that bytes from 0x80 up compare as large values, not negative ones.
// The first test also rejects NUL, which strchr would otherwise find at the end of its list.
bool isTokenChar(unsigned char c) {
    if (c <= ' ' || c >= 0x7f) return false;
    return !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

// A valid header name keeps its canonical form; anything else is stored as it is.
void canonicalInto(std::string& out, std::string_view name) {
    // Copied before the check, so the early return leaves the name in its given spelling.
    out.assign(name);
    for (char c : name)
        if (!isTokenChar(static_cast<unsigned char>(c))) return;
    // The first letter and each letter after a '-' become upper case, the others lower:
    // "content-TYPE" turns into "Content-Type".
    bool up = true;
    for (char& c : out) {
        c = up ? upper(c) : lower(c);
        up = c == '-';
    }
}

}  // namespace

// Folds ASCII letters only. Different lengths fail at once, which also keeps b[i] in range.
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
    std::string out;
    canonicalInto(out, name);
    return out;
}

// ---- Headers ----

std::string_view Headers::Get(std::string_view name) const {
    // The first match wins. The view points into the stored field, so a later change to the
    // headers can invalidate it. An absent name and an empty value both give an empty view; Has()
    // tells them apart.
    for (size_t i = 0; i < size_; ++i)
        if (EqualFold(fields_[i].name, name)) return fields_[i].value;
    return {};
}

bool Headers::Has(std::string_view name) const {
    for (size_t i = 0; i < size_; ++i)
        if (EqualFold(fields_[i].name, name)) return true;
    return false;
}

// Values come in the order they are stored; the views have the same lifetime as the one from
// Get().
std::vector<std::string_view> Headers::Values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < size_; ++i)
        if (EqualFold(fields_[i].name, name)) out.push_back(fields_[i].value);
    return out;
}

Headers::Field& Headers::append(std::string_view name, std::string_view value) {
    // A slot beyond size_ is left from a removed field and is reused together with its string
    // capacity. The list grows only when no such slot remains, and both strings are overwritten,
    // so nothing old shows through.
    if (size_ == fields_.size()) fields_.emplace_back();
    Field& f = fields_[size_++];
    canonicalInto(f.name, name);
    f.value.assign(value);
    return f;
}

void Headers::Set(std::string_view name, std::string_view value) {
    for (size_t i = 0; i < size_; ++i) {
        if (!EqualFold(fields_[i].name, name)) continue;
        // The first field of that name keeps its place and its stored spelling; only the value
        // changes.
        fields_[i].value.assign(value);
        // Drop the other values under the same name.
        size_t out = i + 1;
        // Fields of other names are swapped forward over the duplicates. Setting A in [A, B, A, C]
        // starts with out = 1, keeps B there, skips the second A and swaps C into slot 2, which
        // gives [A, B, C | A] with size_ = 3. The leftover A is a spare slot.
        for (size_t j = i + 1; j < size_; ++j)
            if (!EqualFold(fields_[j].name, name)) std::swap(fields_[out++], fields_[j]);
        size_ = out;
        return;
    }
    // Reached only when no field has the name yet.
    append(name, value);
}

// Leaves fields of the same name in place, as repeated headers such as Set-Cookie need.
void Headers::Add(std::string_view name, std::string_view value) {
    append(name, value);
}

// Packs the kept fields to the front in their old order. Swapping instead of erasing moves the
// removed ones past the new size_, where append() can reuse them.
void Headers::Del(std::string_view name) {
    size_t out = 0;
    for (size_t j = 0; j < size_; ++j)
        if (!EqualFold(fields_[j].name, name)) {
            if (out != j) std::swap(fields_[out], fields_[j]);
            ++out;
        }
    size_ = out;
}

// ---- cookies ----

namespace {

bool validCookieValueByte(unsigned char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Bytes that cannot appear in a cookie value are dropped; a value with a blank or a
// comma is quoted.
void appendCookieValue(std::string& out, std::string_view v) {
    // `out` already holds the cookie's name and '=', so the opening quote has to go in here and
    // not at the front. The value a b;c loses its semicolon and, because of the blank, becomes "a
    // bc" with the quotes.
    const size_t start = out.size();
    bool quote = false;
    for (char c : v) {
        if (!validCookieValueByte(static_cast<unsigned char>(c))) continue;
        if (c == ' ' || c == ',') quote = true;
        out.push_back(c);
    }
    if (quote) {
        out.insert(start, 1, '"');
        out.push_back('"');
    }
}

// A semicolon would begin a new attribute and a line break would end the header line, so both are
// dropped along with other control and non-ASCII bytes. Also used for the domain.
void appendCookiePath(std::string& out, std::string_view v) {
    for (char c : v)
        if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(c);
}

// FormatHTTPDate appended; a cookie's expiry is the same for every request of a second, so
// each thread keeps its last text.
void appendHTTPDate(std::string& out, std::chrono::sys_seconds t) {
    struct Last {
        std::chrono::sys_seconds at{};
        char text[40] = {};
        size_t size = 0;
    };
    thread_local Last last;
    // The size is tested as well because a fresh cache holds the epoch as its time, which is also
    // a valid `t`.
    if (last.size == 0 || last.at != t) {
        std::string text = FormatHTTPDate(t);
        // Text too long for the buffer is appended directly and leaves the cache as it was.
        if (text.size() >= sizeof last.text) {
            out += text;
            return;
        }
        text.copy(last.text, text.size());
        last.size = text.size();
        last.at = t;
    }
    out.append(last.text, last.size);
}

}  // namespace

// Built in one string reserved up front: it is made for every answer that renews a cookie.
std::string Cookie::String() const {
    // A cookie whose name is empty or not a token gives an empty string, so callers must expect no
    // line at all.
    if (Name.empty()) return {};
    for (char c : Name)
        if (!isTokenChar(static_cast<unsigned char>(c))) return {};
    std::string out;
    out.reserve(Name.size() + Value.size() + Path.size() + Domain.size() + 96);
    out.append(Name).push_back('=');
    appendCookieValue(out, Value);
    if (!Path.empty()) {
        out += "; Path=";
        appendCookiePath(out, Path);
    }
    if (!Domain.empty()) {
        std::string_view d = Domain;
        // One leading dot is removed: ".a.b" is sent as "a.b". The emptiness check above is what
        // permits front().
        if (d.front() == '.') d.remove_prefix(1);
        out += "; Domain=";
        appendCookiePath(out, d);
    }
    if (Expires) {
        out += "; Expires=";
        appendHTTPDate(out, *Expires);
    }
    // Positive values are sent as they are, negative ones as Max-Age=0, which tells the client to
    // delete the cookie now, and zero leaves the attribute out.
    if (MaxAge > 0) {
        char digits[16];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, MaxAge);
        out += "; Max-Age=";
        // to_chars writes no terminating NUL, so the end pointer sets the length.
        out.append(digits, end);
    } else if (MaxAge < 0) {
        out += "; Max-Age=0";
    }
    if (HttpOnly) out += "; HttpOnly";
    if (Secure) out += "; Secure";
    switch (SameSite) {
        // Unset and Default both send no attribute and leave the choice to the client.
        case SameSite::Unset:
            break;
        case SameSite::Default:
            break;
        case SameSite::Lax:
            out += "; SameSite=Lax";
            break;
        case SameSite::Strict:
            out += "; SameSite=Strict";
            break;
        case SameSite::None:
            out += "; SameSite=None";
            break;
    }
    return out;
}

// ---- status texts ----

std::string_view StatusText(int code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            // An unlisted code gives an empty text; the caller has to handle that.
            return {};
    }
}

// ---- content types ----

std::string_view ContentTypeByExtension(std::string_view fileName) {
    // Directories are cut off first, so a dot in one of them is not taken for an extension:
    // "v1.2/readme" has none and gives an empty view.
    size_t slash = fileName.find_last_of("/\\");
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos) return {};
    // Only the last extension counts, in lower case to match the table: "a.tar.gz" gives ".gz",
    // and "X.JPG" gives ".jpg".
    std::string ext;
    for (char c : fileName.substr(dot)) ext.push_back(lower(c));
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {".avif", "image/avif"},
        {".bmp", "image/bmp"},
        {".css", "text/css; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".gif", "image/gif"},
        {".gz", "application/gzip"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".mp4", "video/mp4"},
        {".otf", "font/otf"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webm", "video/webm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},
    };
    // Whole extensions are compared, so the order of the table does not matter.
    for (const auto& [e, type] : table)
        if (e == ext) return type;
    return {};
}

// Guesses a type from the leading bytes: fixed signatures first, then markup, then text against
// binary. Empty data passes all the tests and comes out as plain text.
std::string_view DetectContentType(std::string_view data) {
    if (data.size() > 512) data = data.substr(0, 512);
    // substr shortens itself on short data, which then compares unequal, so no length check is
    // needed.
    auto starts = [&](std::string_view p) { return data.substr(0, p.size()) == p; };
    if (starts("%PDF-")) return "application/pdf";
    if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts("\xff\xd8\xff")) return "image/jpeg";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (starts("BM")) return "image/bmp";
    // RIFF is a container shared by several formats, so the form name at bytes 8 to 11 decides;
    // the length check keeps that substr in range.
    if (starts("RIFF") && data.size() >= 12 && data.substr(8, 4) == "WEBP") return "image/webp";
    if (starts("\x1f\x8b\x08")) return "application/x-gzip";
    if (starts("PK\x03\x04")) return "application/zip";
    // The length is given because a plain literal would end at its first NUL and become an empty
    // prefix, which matches everything.
    if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
    // HTML and XML by their opening tag, after leading white space.
    size_t i = 0;
    while (i < data.size() && std::strchr("\t\n\x0c\r ", data[i]) && data[i] != 0) ++i;
    // May be empty when the data is all white space; the tests below cope with that.
    std::string_view rest = data.substr(i);
    static constexpr std::string_view htmlTags[] = {"<!DOCTYPE HTML",
                                                    "<HTML",
                                                    "<HEAD",
                                                    "<SCRIPT",
                                                    "<IFRAME",
                                                    "<H1",
                                                    "<DIV",
                                                    "<FONT",
                                                    "<TABLE",
                                                    "<A",
                                                    "<STYLE",
                                                    "<TITLE",
                                                    "<B",
                                                    "<BODY",
                                                    "<BR",
                                                    "<P",
                                                    "<!--"};
    for (std::string_view tag : htmlTags) {
        // One byte must follow the tag, since it is read as `after` below.
        if (rest.size() <= tag.size()) continue;
        if (!EqualFold(rest.substr(0, tag.size()), tag)) continue;
        char after = rest[tag.size()];
        // A blank or '>' has to end the tag name, so "<body>" fails for "<B", where 'o' follows,
        // and matches later at "<BODY". A comment opening needs no such end.
        if (tag == "<!--" || after == ' ' || after == '>') return "text/html; charset=utf-8";
    }
    // Unlike the HTML tags, this is compared with case.
    if (rest.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
    // Text unless it holds bytes that never appear in text.
    for (unsigned char c : data)
        if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f))
            return "application/octet-stream";
    // Tab, line feed, form feed, carriage return and escape count as text, and so do bytes from
    // 0x7f up, so UTF-8 arrives here.
    return "text/plain; charset=utf-8";
}

// ---- dates ----

namespace {
// Indexed by tm_wday, where 0 is Sunday, and below by tm_mon, where 0 is January, so the order
// must stay. Fixed English names keep the date independent of the locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string FormatHTTPDate(std::chrono::sys_seconds t) {
    time_t secs = static_cast<time_t>(t.time_since_epoch().count());
    struct tm tm {};
    // The _r form fills the caller's struct and shares no static buffer between threads.
    gmtime_r(&secs, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view text) {
    // IMF-fixdate, RFC 850 and asctime forms, as HTTP servers accept them.
    std::string s(text);
    static constexpr const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT",
                                              "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
    for (const char* f : formats) {
        // Cleared for each format, so fields read by a failed attempt do not leak into the next.
        struct tm tm {};
        const char* end = strptime(s.c_str(), f, &tm);
        // Null means the format did not match; a remaining character means text follows the date.
        // Either way the next format is tried.
        if (!end || *end) continue;
        // timegm reads the fields as UTC, where mktime would apply the local zone. It ignores the
        // weekday, so a day name that does not fit the date is not rejected.
        return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
    }
    return std::nullopt;
}

// ---- percent-decoding ----

namespace {

// Returns 0 to 15, or -1 for a byte that is no hex digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unescape(std::string_view text, bool plusIsBlank) {
    std::string out;
    // Decoding never lengthens the text, so this reservation is enough.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 fails the whole
            // decoding, while "%41" has size 3 and passes.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%2F" gives 2 * 16 + 15 = 47, a slash. The loop then steps past the digits, so the
            // result is decoded once only: "%2541" becomes "%41".
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

// In a path '+' is an ordinary character, so "a+b" stays as it is.
std::optional<std::string> PathUnescape(std::string_view text) {
    return unescape(text, false);
}
// In a query '+' stands for a blank, so "a+b" becomes "a b"; a literal plus has to arrive as
// "%2B".
std::optional<std::string> QueryUnescape(std::string_view text) {
    return unescape(text, true);
}

}  // namespace tally::web
