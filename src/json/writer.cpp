/*
 * Builds JSON text in one growing string, straight from the calls made on Writer. The stack of
 * levels remembers whether each open container has had an element, which decides the commas and,
 * with indentation on, the line breaks. Key and beforeValue share the work: Key writes the
 * separator for a whole pair and sets afterKey_, so that the value after it adds none. Calls must
 * therefore nest properly, with each key followed by exactly one value. Strings and keys go
 * through AppendQuoted, which decodes UTF-8 to decide what may be copied unchanged.
 */
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json.h"

namespace tally::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, uint32_t code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

}  // namespace

// Takes the payload bits of the lead byte, then six bits from each following byte: E2 82 AC gives
// 2, then 0x82, then 0x20AC. `rune` may already have been changed when 0 is returned, so callers
// must test the width first.
size_t DecodeUtf8(std::string_view s, uint32_t& rune) {
    if (s.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    size_t n;
    uint32_t min;
    if (c < 0x80) {
        rune = c;
        // C0 and C1 could only begin overlong forms, and F5 upwards only values above U+10FFFF, so
        // these lead bytes fall through to 0.
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2, min = 0x80, rune = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, min = 0x800, rune = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, min = 0x10000, rune = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        rune = (rune << 6) | (b(i) & 0x3F);
    }
    // The lead byte alone does not rule out everything: E0 80 80 has a valid shape but yields 0,
    // below the minimum of 0x800 for three bytes.
    if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return n;
}

// ASCII that goes out as it is.
static bool plainASCII(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void AppendQuoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        // Runs of characters that need no escape are copied at once: most text is nothing else.
        size_t run = i;
        while (run < text.size()) {
            const auto b = static_cast<unsigned char>(text[run]);
            if (b < 0x80) {
                if (!plainASCII(b)) break;
                ++run;
                continue;
            }
            uint32_t rune = 0;
            size_t n = DecodeUtf8(text.substr(run), rune);
            // U+2028 and U+2029 are legal in JSON but were line ends in older JavaScript string
            // literals, so they are escaped too.
            if (n == 0 || rune == 0x2028 || rune == 0x2029) break;
            run += n;
        }
        if (run > i) {
            out.append(text.data() + i, run - i);
            i = run;
            if (i == text.size()) break;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '<':
                case '>':
                case '&':
                    appendUnicodeEscape(out, c);
                    break;
                default:
                    if (c < 0x20)
                        appendUnicodeEscape(out, c);
                    else
                        out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        uint32_t rune = 0;
        size_t n = DecodeUtf8(text.substr(i), rune);
        if (n == 0) {
            // Skipping a single byte lets decoding pick up again at the next possible start. A cut
            // sequence E2 82 therefore gives two replacement characters.
            appendUnicodeEscape(out, 0xFFFD);
            ++i;
        } else if (rune == 0x2028 || rune == 0x2029) {
            appendUnicodeEscape(out, rune);
            i += n;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    out.push_back('"');
}

std::string FormatDouble(double value) {
    // JSON has no form for infinity or NaN, so they become null.
    if (!std::isfinite(value)) return "null";
    char buf[64];
    double magnitude = std::fabs(value);
    // Zero is kept out of the scientific branch, where it would print as 0e+00. The bounds also
    // keep fixed notation short enough for the buffer: at most 21 digits before the point, or a
    // few zeros and 17 digits after it.
    bool scientific = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    auto format = scientific ? std::chars_format::scientific : std::chars_format::fixed;
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
    std::string out(buf, end);
    if (scientific) {
        // 1e-07 -> 1e-7: a negative two-digit exponent loses its leading zero.
        size_t n = out.size();
        if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0')
            out.erase(n - 2, 1);
    }
    return out;
}

void Writer::newLine() {
    out_.push_back('\n');
    out_.append(levels_.size(), '\t');
}

void Writer::beforeValue() {
    // Key has already written the comma and line break, so the value follows directly.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) out_.push_back(',');
    level.empty = false;
    if (indent_) newLine();
}

void Writer::open(char bracket) {
    beforeValue();
    out_.push_back(bracket);
    // Pushed after beforeValue, so that the bracket counts as an element of the enclosing level
    // and not of its own.
    levels_.push_back({});
}

// Needs an open level. It is popped before the line break, so the bracket is indented like the
// line that opened it; an empty container stays {} or [].
void Writer::close(char bracket) {
    bool empty = levels_.back().empty;
    levels_.pop_back();
    if (indent_ && !empty) newLine();
    out_.push_back(bracket);
}

void Writer::BeginObject() {
    open('{');
}
void Writer::EndObject() {
    close('}');
}
void Writer::BeginArray() {
    open('[');
}
void Writer::EndArray() {
    close(']');
}

// Valid only inside an open object, as levels_.back() needs a level.
void Writer::Key(std::string_view key) {
    Level& level = levels_.back();
    if (!level.empty) out_.push_back(',');
    level.empty = false;
    if (indent_) newLine();
    AppendQuoted(out_, key);
    out_ += indent_ ? ": " : ":";
    afterKey_ = true;
}

// No check or escaping is done, so `encoded` must be one complete JSON value; it still takes part
// in the comma rules.
void Writer::Raw(std::string_view encoded) {
    beforeValue();
    out_.append(encoded);
}

void Writer::String(std::string_view text) {
    beforeValue();
    AppendQuoted(out_, text);
}

void Writer::Int(int64_t value) {
    beforeValue();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, end);
}

void Writer::Uint(uint64_t value) {
    beforeValue();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, end);
}

void Writer::Double(double value) {
    beforeValue();
    out_ += FormatDouble(value);
}

void Writer::Bool(bool value) {
    beforeValue();
    out_ += value ? "true" : "false";
}

void Writer::Null() {
    beforeValue();
    out_ += "null";
}

// Walks the tree recursively and sends everything through the Writer, so that strings and doubles
// get the same escaping and number format as records do, which dump() would not give.
void writeValue(Writer& w, const Value& v) {
    switch (v.type()) {
        case Value::value_t::object: {
            // nlohmann keeps object keys sorted (std::map), so byte order holds.
            w.BeginObject();
            for (const auto& [key, item] : v.items()) {
                w.Key(key);
                writeValue(w, item);
            }
            w.EndObject();
            break;
        }
        case Value::value_t::array:
            w.BeginArray();
            for (const auto& item : v) writeValue(w, item);
            w.EndArray();
            break;
        case Value::value_t::string:
            w.String(v.get_ref<const std::string&>());
            break;
        case Value::value_t::boolean:
            w.Bool(v.get<bool>());
            break;
        case Value::value_t::number_integer:
            w.Int(v.get<int64_t>());
            break;
        case Value::value_t::number_unsigned:
            w.Uint(v.get<uint64_t>());
            break;
        case Value::value_t::number_float:
            w.Double(v.get<double>());
            break;
        default:
            w.Null();
    }
}

}  // namespace tally::json
