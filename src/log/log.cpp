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

}  // namespace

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
