#pragma once
// Page templates, read and parsed once and then executed by any number of requests at once.
//
// The syntax is ctemplate's: {{Name}} inserts a value, {{#Name}}...{{/Name}} shows a part
// when Name is true (or once per element of a list); there are no inverted sections.
// HTML templates escape every inserted value for the place where it stands (text,
// attribute, URL, script): the file needs no pragma for that, one is added when it has
// none. Text templates insert values as they are.
//
// Data is a JSON object: texts and numbers become values, a boolean becomes the text
// "true" or "false" and shows its section when true, an object a section with its own
// values, a list of objects one section per element.
#include <memory>
#include <string>
#include <string_view>

#include "web/context.h"

namespace tally::templates {

// Parses `text` (named `name` in messages) into `out`; an error says why it did not parse.
web::Error ParseHTML(std::string_view name, std::string_view text,
                     std::shared_ptr<const web::Template>& out);
web::Error ParseText(std::string_view name, std::string_view text,
                     std::shared_ptr<const web::Template>& out);

// The same for a file; a file that cannot be read is an error naming it.
web::Error ParseHTMLFile(const std::string& path, std::shared_ptr<const web::Template>& out);
web::Error ParseTextFile(const std::string& path, std::shared_ptr<const web::Template>& out);

}  // namespace tally::templates
