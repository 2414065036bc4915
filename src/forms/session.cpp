/*
 * Trims the account fields, passwords included, before testing them, so a field of blanks alone
 * counts as missing.
 */
#include "forms/session.h"

#include "forms/forms.h"

namespace tally::forms {

bool SessionLogin::Check() {
    TrimSpace(Username);
    TrimSpace(Password);
    return !Username.empty() && !Password.empty();
}

bool SessionEdit::Check() {
    TrimSpace(Username);
    TrimSpace(Password);
    TrimSpace(NewPassword);
    return !Username.empty() && !Password.empty() && !NewPassword.empty();
}

}  // namespace tally::forms
