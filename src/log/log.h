#pragma once
// The server's one logger: every line goes to standard error, prefixed with the local
// date and time ("YYYY/MM/DD hh:mm:ss "). There are no levels. Lines from different
// threads never interleave. Fatal writes its line and ends the process with status 1.
#include <fmt/format.h>

#include <string>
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

// A value from outside (a request, a counter) made safe to put into a line: control bytes
// (C0, DEL, the C1 range) and bytes that are not UTF-8 become "\xNN", so no value can
// end a line, forge one or drive a terminal. Valid UTF-8 text (Cyrillic) stays as it is.
std::string Escape(std::string_view value);

// Writes text to standard error as it is (no prefix), under the same lock.
void Raw(std::string_view text);

}  // namespace tally::log
