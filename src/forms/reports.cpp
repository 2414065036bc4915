/*
 * Validates the report forms and normalises them in place, so the caller goes on with trimmed
 * addresses and lower-case formats. ReportsAuto is read straight from a JSON array, not from an
 * object with keys.
 */
#include "forms/reports.h"

#include "forms/forms.h"

namespace tally::forms {
namespace {

bool isBlank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r';
}

void lowerASCII(std::string& text) {
    for (char& ch : text)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
}

}  // namespace

bool ReportCreate::Check() {
    return From > 0 && From < To && !Filter.Empty();
}

bool HasEmailAddress(std::string_view text) {
    // Starts at 1 because an "@" needs a character before it.
    for (size_t at = 1; at < text.size(); ++at) {
        if (text[at] != '@' || isBlank(text[at - 1])) continue;
        // The run of non-blanks after "@" needs a "." with a non-blank on either side.
        size_t end = at + 1;
        while (end < text.size() && !isBlank(text[end])) ++end;
        for (size_t dot = at + 2; dot + 1 < end; ++dot)
            if (text[dot] == '.') return true;
    }
    return false;
}

bool ReportSend::Check() {
    TrimSpace(Email);
    for (std::string& format : Formats) lowerASCII(format);
    return !Formats.empty() && !Email.empty() && HasEmailAddress(Email);
}

bool ReportsAuto::Check() {
    for (config::AutoSendReport& entry : Reports) {
        TrimSpace(entry.Interval);
        // Entries without an address are dropped only later, so a blank interval refuses the list
        // even in one of those.
        if (entry.Interval.empty()) return false;
        TrimSpace(entry.Email);
        if (!entry.PrevTime) entry.PrevTime = config::ZonedTime::Now();
    }
    std::erase_if(Reports, [](const config::AutoSendReport& r) { return r.Email.empty(); });
    return true;
}

void jsonRead(const json::Value& j, ReportsAuto& form) {
    json::Read(j, form.Reports);
}

}  // namespace tally::forms
