#include "forms/smtp.h"

#include <algorithm>

#include "forms/forms.h"

namespace tally::forms {
namespace {

// The user name and the server reach the mail dialogue as they are: a line break in them
// would end a command there and start another.
bool hasControlChar(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

bool SMTPData::Check() {
    TrimSpace(Username);
    TrimSpace(Password);
    TrimSpace(Server);
    if (hasControlChar(Username) || hasControlChar(Server)) return false;
    size_t at = Username.find('@');
    return at != std::string::npos && at + 1 < Username.size();
}

}  // namespace tally::forms
