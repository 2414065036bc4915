#include "forms/smtp.h"

#include "forms/forms.h"

namespace tally::forms {

bool SMTPData::Check() {
    TrimSpace(Username);
    TrimSpace(Password);
    TrimSpace(Server);
    size_t at = Username.find('@');
    return at != std::string::npos && at + 1 < Username.size();
}

}  // namespace tally::forms
