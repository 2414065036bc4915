#pragma once
// Request forms. A form is a small record decoded from the request's JSON body (keys
// matched regardless of letter case, unknown keys ignored) whose Check trims and
// validates it in place and says whether the request may proceed:
//
//   forms::SessionLogin form;
//   if (!forms::Read(c, form)) return c.WriteBadRequest();
//
// Every form declares its fields with jsonFields() (json/json.h) and has
// `bool Check()`. Each form lives in a file of its own in this module.
#include <string>
#include <string_view>

#include "web/context.h"

namespace tally::forms {

// The largest body a form is read from; a longer one is refused without being stored.
inline constexpr size_t kMaxFormBytes = 1 << 20;

// Decodes the first JSON value of the body into `form`; an empty, malformed or too long
// body, or a value of the wrong type, is an error.
template <class Form>
web::Error Decode(web::Context& c, Form& form) {
    return c.RequestJSON(form, kMaxFormBytes);
}

// Decode, then the form's Check: true when the request may proceed.
template <web::JSONChecker Form>
[[nodiscard]] bool Read(web::Context& c, Form& form) {
    if (Decode(c, form)) return false;
    return form.Check();
}

// Trims blanks (space, tab, CR, LF, vertical tab, form feed) from both ends in place.
void TrimSpace(std::string& text);

}  // namespace tally::forms
