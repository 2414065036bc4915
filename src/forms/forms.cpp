/*
 * Strips blanks from both ends of a form's text in place.
 */
#include "forms/forms.h"

namespace tally::forms {

void TrimSpace(std::string& text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    size_t end = text.find_last_not_of(kBlanks);
    if (end == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(end + 1);
    // The text is known to hold a non-blank here, so the search succeeds.
    text.erase(0, text.find_first_not_of(kBlanks));
}

}  // namespace tally::forms
