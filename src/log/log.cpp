#include "log/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace tally::log {
namespace {

std::mutex& lineLock() {
    static std::mutex lock;
    return lock;
}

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
    std::lock_guard guard(lineLock());
    writeAll(text);
}

void Fatal(std::string_view message) {
    Print(message);
    std::_Exit(1);
}

void Raw(std::string_view text) {
    std::lock_guard guard(lineLock());
    writeAll(text);
}

}  // namespace tally::log
