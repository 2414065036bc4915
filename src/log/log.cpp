#include "log/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "toolbox/mutex.h"

namespace tally::log {
namespace {

// One whole line reaches standard error at a time. Constant-initialised, so logging works
// from static constructors and while the process exits.
constinit toolbox::Mutex lineLock;

void writeAll(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

std::string line(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[32];
    size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    std::string out(prefix, n);
    out.append(message);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    return out;
}

// The length of the UTF-8 sequence at the start of `s` when it is valid and not a control
// character; 0 otherwise.
size_t printableSequence(std::string_view s) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    if (lead >= 0x20 && lead < 0x7f) return 1;
    size_t n = lead >= 0xc2 && lead <= 0xdf   ? 2
               : lead >= 0xe0 && lead <= 0xef ? 3
               : lead >= 0xf0 && lead <= 0xf4 ? 4
                                              : 0;
    if (n == 0 || s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i)
        if ((b(i) & 0xc0) != 0x80) return 0;
    if (lead == 0xc2 && b(1) < 0xa0) return 0;   // U+0080..U+009F, the C1 controls
    if (lead == 0xe0 && b(1) < 0xa0) return 0;   // overlong
    if (lead == 0xed && b(1) >= 0xa0) return 0;  // surrogates
    if (lead == 0xf0 && b(1) < 0x90) return 0;   // overlong
    if (lead == 0xf4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return n;
}

}  // namespace

std::string Escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    while (!value.empty()) {
        size_t n = printableSequence(value);
        if (n == 0) {
            static constexpr char kHex[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(value.front());
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
            n = 1;
        } else {
            out.append(value.substr(0, n));
        }
        value.remove_prefix(n);
    }
    return out;
}

void Print(std::string_view message) {
    std::string text = line(message);
    toolbox::Lock guard(lineLock);
    writeAll(text);
}

void Fatal(std::string_view message) {
    Print(message);
    std::_Exit(1);
}

void Raw(std::string_view text) {
    toolbox::Lock guard(lineLock);
    writeAll(text);
}

}  // namespace tally::log
