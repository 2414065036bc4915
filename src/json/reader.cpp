/*
 * Parses JSON text and supplies the plain functions the reading templates lean on for numbers, key
 * comparison and errors. Parser failures and type mismatches both leave as json::Error, so callers
 * of Decode meet one error type. While such an error climbs out of nested records, each level adds
 * its own key.
 */
#include <string>

#include "json/json.h"

namespace tally::json {

Value Parse(std::string_view text) {
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const Value::exception& e) {
        throw Error(std::string("json: ") + e.what());
    }
}

void typeError(const Value& j, std::string_view expected) {
    throw Error("json: " + std::string(expected) + " expected, found " + j.type_name());
}

// An error under C inside B gains " (at C)" first, then becomes " (at B.C)" one level up.
void rethrowWithPath(std::string_view key, const Error& e) {
    // Errors carry the path as "json: <message> (at A.B.C)"; prepend this level's key.
    std::string message = e.what();
    const std::string marker = " (at ";
    size_t at = message.rfind(marker);
    if (at == std::string::npos) {
        message += marker + std::string(key) + ")";
    } else {
        message.insert(at + marker.size(), std::string(key) + ".");
    }
    throw Error(message);
}

bool keyEqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// nlohmann's is_number_integer() is also true for unsigned values, so the unsigned case must come
// first: 2^63 would otherwise turn negative. A float such as 1.0 is refused.
void readInt(const Value& j, int64_t& out) {
    if (j.is_number_unsigned()) {
        uint64_t n = j.get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            typeError(j, "smaller number");
        out = static_cast<int64_t>(n);
    } else if (j.is_number_integer()) {
        out = j.get<int64_t>();
    } else {
        typeError(j, "integer");
    }
}

void readUint(const Value& j, uint64_t& out) {
    if (j.is_number_unsigned()) {
        out = j.get<uint64_t>();
    } else if (j.is_number_integer() && j.get<int64_t>() >= 0) {
        out = static_cast<uint64_t>(j.get<int64_t>());
    } else {
        typeError(j, "unsigned integer");
    }
}

}  // namespace tally::json
