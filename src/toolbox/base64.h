#pragma once
// Base64 in the two forms the server speaks: plain (the standard alphabet with "=" padding,
// no line breaks: HTTP Basic credentials, report heat maps, encoded mail header words) and
// MIME bodies (the same, in lines of 76 characters joined by CRLF).
#include <optional>
#include <string>
#include <string_view>

namespace tally::toolbox {

std::string Base64Encode(std::string_view bytes);
std::string Base64Lines(std::string_view bytes);

// Decodes either form: CR, LF and blanks are skipped; anything else outside the alphabet,
// a length that is no multiple of four or padding before the end gives none.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace tally::toolbox
