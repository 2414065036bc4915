#include "forms/counters.h"

#include "forms/forms.h"

namespace tally::forms {

bool CounterLogin::Check() const {
    return !User.empty() && !Pass.empty();
}

bool HasForbiddenNameChars(const std::string& name) {
    return name.find_first_of(";|") != std::string::npos;
}

bool CounterRename::Check() {
    TrimSpace(Name);
    return !Name.empty() && !HasForbiddenNameChars(Name);
}

}  // namespace tally::forms
