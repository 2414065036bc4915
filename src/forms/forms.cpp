#include "forms/forms.h"

#include <sstream>

namespace tally::forms {

void TrimSpace(std::string& text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    size_t end = text.find_last_not_of(kBlanks);
    if (end == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(end + 1);
    text.erase(0, text.find_first_not_of(kBlanks));
}

web::Error parseFirstValue(std::string_view text, json::Value& value) {
    if (text.empty()) return web::Error("EOF");
    // Only the first JSON value counts; whatever follows it is left unread.
    std::istringstream in{std::string(text)};
    try {
        in >> value;
    } catch (const std::exception& e) {
        return web::Error(e.what());
    }
    return {};
}

}  // namespace tally::forms
