#pragma once
// The server's one logger: every line goes to standard error, prefixed with the local
// date and time ("YYYY/MM/DD hh:mm:ss "). There are no levels. Lines from different
// threads never interleave. Fatal writes its line and ends the process with status 1.
#include <fmt/format.h>

#include <string_view>

namespace tally::log {

void Print(std::string_view message);
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Writes text to standard error as it is (no prefix), under the same lock.
void Raw(std::string_view text);

}  // namespace tally::log
