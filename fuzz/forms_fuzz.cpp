// libFuzzer target for the JSON request forms.
//
// Input: byte 0 picks the form, the rest is the request body. The body is decoded the way a
// handler decodes it (first JSON value, keys regardless of case) and the form's Check runs.
// Checks that no input crashes or escapes as anything but an exception (which the handler
// answers with 400), that an accepted form holds what its Check promises, and that a second
// Check of an accepted form accepts it unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "forms/counters.h"
#include "forms/forms.h"
#include "forms/reports.h"
#include "forms/session.h"
#include "forms/smtp.h"

namespace {

using namespace tally;

bool trimmed(const std::string& text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    return text.empty() || (kBlanks.find(text.front()) == std::string_view::npos &&
                            kBlanks.find(text.back()) == std::string_view::npos);
}

void require(bool condition) {
    if (!condition) std::abort();
}

// What a handler does with the body: decode, then Check. False when refused.
template <class Form>
bool readForm(std::string_view body, Form& form) {
    json::Value value;
    if (web::ParseFirstJSON(body, value)) return false;
    try {
        json::Read(value, form);
    } catch (const std::exception&) {
        return false;
    }
    return form.Check();
}

// Check once more on an accepted form: it must accept again and change nothing.
template <class Form>
void checkIsStable(Form& form) {
    const std::string before = json::Encode(form);
    require(form.Check());
    require(json::Encode(form) == before);
}

void sessionLogin(std::string_view body) {
    forms::SessionLogin f;
    if (!readForm(body, f)) return;
    require(!f.Username.empty() && !f.Password.empty());
    require(trimmed(f.Username) && trimmed(f.Password));
    checkIsStable(f);
}

void sessionEdit(std::string_view body) {
    forms::SessionEdit f;
    if (!readForm(body, f)) return;
    require(!f.Username.empty() && !f.Password.empty() && !f.NewPassword.empty());
    require(trimmed(f.Username) && trimmed(f.Password) && trimmed(f.NewPassword));
    checkIsStable(f);
}

void counterLogin(std::string_view body) {
    forms::CounterLogin f;
    if (!readForm(body, f)) return;
    require(!f.User.empty() && !f.Pass.empty());
}

void counterRename(std::string_view body) {
    forms::CounterRename f;
    if (!readForm(body, f)) return;
    require(!f.Name.empty() && trimmed(f.Name) && !forms::HasForbiddenNameChars(f.Name) &&
            !forms::HasPathSeparator(f.Name));
    checkIsStable(f);
}

void reportCreate(std::string_view body) {
    forms::ReportCreate f;
    if (!readForm(body, f)) return;
    require(f.From > 0 && f.From < f.To && !f.Reversed() && !f.Filter.Empty());
    (void)f.Filter.CounterSerials();
}

void reportSend(std::string_view body) {
    forms::ReportSend f;
    if (!readForm(body, f)) return;
    require(!f.Formats.empty() && trimmed(f.Email) && forms::HasEmailAddress(f.Email));
    for (const std::string& format : f.Formats)
        for (char ch : format) require(ch < 'A' || ch > 'Z');
    checkIsStable(f);
}

void reportsAuto(std::string_view body) {
    forms::ReportsAuto f;
    if (!readForm(body, f)) return;
    for (const auto& entry : f.Reports) {
        require(entry.PrevTime.has_value() && !entry.Interval.empty() && !entry.Email.empty());
        require(trimmed(entry.Interval) && trimmed(entry.Email));
        (void)json::Encode(entry);
    }
}

void smtpData(std::string_view body) {
    forms::SMTPData f;
    if (!readForm(body, f)) return;
    require(trimmed(f.Username) && trimmed(f.Password) && trimmed(f.Server));
    for (const std::string* text : {&f.Username, &f.Server})
        for (unsigned char ch : *text) require(ch >= 0x20 && ch != 0x7f);
    const size_t at = f.Username.find('@');
    require(at != std::string::npos && at + 1 < f.Username.size());
    checkIsStable(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    using Reader = void (*)(std::string_view);
    static constexpr Reader kForms[] = {sessionLogin, sessionEdit, counterLogin, counterRename,
                                        reportCreate, reportSend,  reportsAuto,  smtpData};
    kForms[data[0] % std::size(kForms)](body);
    return 0;
}
