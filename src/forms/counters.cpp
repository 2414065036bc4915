/*
 * Validates counter credentials and new names. Credentials are judged as they stand, while a
 * rename is trimmed first, so a name of blanks alone is refused as empty.
 */
#include "forms/counters.h"

#include "forms/forms.h"

namespace tally::forms {

bool CounterLogin::Check() const {
    return !User.empty() && !Pass.empty();
}

bool HasForbiddenNameChars(const std::string& name) {
    return name.find_first_of(";|") != std::string::npos;
}

bool HasPathSeparator(const std::string& name) {
    return name.find('/') != std::string::npos;
}

bool CounterRename::Check() {
    TrimSpace(Name);
    return !Name.empty() && !HasForbiddenNameChars(Name) && !HasPathSeparator(Name);
}

}  // namespace tally::forms
