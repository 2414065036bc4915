#pragma once
// The front-end's page and the not-found answers. The templates "template/index.html" and
// "template/404.html" are read and parsed when the handlers are built (once, at start-up);
// a template that is missing or does not parse makes its handler answer 500 "Internal
// Server Error" (404 "Not Found" for the not-found page) instead of a page.
#include <string>

#include "server/context.h"

namespace tally::views {

// GET /: "template/index.html" with {"Version": the front-end stamp, "IsAuth": logged in}.
server::View Index();

// The router's not-found handler, by the request target as sent: "/api..." gets 404 "Not
// Found"; a target holding a "." anywhere gets 404 with "template/404.html"; any other
// path is one of the front-end's own and gets the page, as Index.
server::View NotFound();

// The SHA-1 of a file's contents in 40 lower-case hexadecimal digits; "0" when it cannot
// be read.
std::string fileHash(const std::string& fileName);

// The front-end's version stamp: fileHash of index.js in the static directory, computed
// on the first call and kept until the process ends.
const std::string& frontendHash();

}  // namespace tally::views
