#pragma once
// HTTP vocabulary shared by the framework: the answer's header table, cookies, reason
// phrases, content types by file extension and by content, and HTTP dates.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tally::web {

// An ordered header table. Names are stored in canonical form ("X-Csrf-Token") and
// compared without regard to letter case. Emptied tables keep their storage, so a pooled
// table allocates nothing once warm.
class Headers {
  public:
    struct Field {
        std::string name;
        std::string value;
    };

    // The first value under the name, empty when there is none.
    std::string_view Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    std::vector<std::string_view> Values(std::string_view name) const;
    // Replaces all values under the name by this one.
    void Set(std::string_view name, std::string_view value);
    // Adds one more value under the name.
    void Add(std::string_view name, std::string_view value);
    void Del(std::string_view name);
    void Clear() { size_ = 0; }

    size_t Size() const { return size_; }
    const Field& At(size_t i) const { return fields_[i]; }

  private:
    Field& append(std::string_view name, std::string_view value);

    std::vector<Field> fields_;
    size_t size_ = 0;
};

// "x-csrf-token" → "X-Csrf-Token": first letter and every letter after "-" upper case.
std::string CanonicalHeaderKey(std::string_view name);
bool EqualFold(std::string_view a, std::string_view b);

enum class SameSite { Unset, Default, Lax, Strict, None };

struct Cookie {
    std::string Name;
    std::string Value;
    std::string Path;
    std::string Domain;
    std::optional<std::chrono::sys_seconds> Expires;
    int MaxAge = 0;  // 0: no Max-Age; < 0: "Max-Age=0" (delete now); > 0: seconds
    bool Secure = false;
    bool HttpOnly = false;
    web::SameSite SameSite = SameSite::Unset;

    // The "Set-Cookie" value: name=value; Path=...; Domain=...; Expires=...; Max-Age=...;
    // HttpOnly; Secure; SameSite=... (each attribute only when set). Empty when the name
    // is not a valid token.
    std::string String() const;
};

// The standard reason phrase of a status code; empty for a code without one.
std::string_view StatusText(int code);

// The content type registered for a file name's extension ("text/css; charset=utf-8");
// empty when the extension is unknown.
std::string_view ContentTypeByExtension(std::string_view fileName);
// The content type of data guessed from its first bytes (at most 512 are looked at).
std::string_view DetectContentType(std::string_view data);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::chrono::sys_seconds t);
std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view text);

// Percent-decoding. PathUnescape keeps "+" as it is; QueryUnescape turns it into a
// blank. Both fail (nullopt) on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view text);
std::optional<std::string> QueryUnescape(std::string_view text);

}  // namespace tally::web
