#pragma once
// JSON for records declared once: a record lists its fields with their keys in
// `jsonFields()`, and gets both directions from that list.
//
//   struct Point {
//       double X = 0, Y = 0;
//       static constexpr auto jsonFields() {
//           return std::tuple{json::Field{"x", &Point::X}, json::Field{"y", &Point::Y}};
//       }
//   };
//   std::string text = json::Encode(point);     // {"x":0.5,"y":1}
//   json::Decode(text, point);                   // throws json::Error
//
// Writing: struct fields in declaration order, map keys in ascending byte order,
// "<", ">" and "&" escaped as \u003c \u003e \u0026, non-ASCII text as it is, integers
// without fraction, doubles in the shortest form that reads back exactly.
// Reading: keys matched to fields exactly first, then without regard to ASCII letter
// case; unknown keys ignored; null leaves a field as it was; a value of the wrong
// type throws json::Error naming the field.
//
// Other types join in with two free functions found by argument-dependent look-up:
//   void jsonWrite(json::Writer&, const T&);
//   void jsonRead(const json::Value&, T&);
#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tally::json {

using Value = nlohmann::json;

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Streaming writer. Compact by default; with `indent` every element stands on a line of
// its own, indented by one tab per level, with ": " between key and value.
class Writer {
  public:
    explicit Writer(bool indent = false) : indent_(indent) {}

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    void Key(std::string_view key);

    void String(std::string_view text);
    void Int(int64_t value);
    void Uint(uint64_t value);
    void Double(double value);
    void Bool(bool value);
    void Null();
    // A value already encoded by a compact Writer, appended as it stands.
    void Raw(std::string_view encoded);

    const std::string& Text() const { return out_; }
    void Reserve(size_t bytes) { out_.reserve(bytes); }
    std::string Take() { return std::move(out_); }

  private:
    struct Level {
        bool empty = true;
    };
    void beforeValue();
    void newLine();
    void open(char bracket);
    void close(char bracket);

    std::string out_;
    std::vector<Level> levels_;
    bool indent_;
    bool afterKey_ = false;
};

// Appends `text` as a quoted JSON string with HTML-safe escaping.
void AppendQuoted(std::string& out, std::string_view text);
// Width of the valid UTF-8 sequence at the start of `s`, with its code point in `rune`; 0
// when the bytes there are no valid sequence (overlong forms, surrogates, values above
// U+10FFFF, a cut sequence) or `s` is empty.
size_t DecodeUtf8(std::string_view s, uint32_t& rune);
// The shortest decimal form of `value` that reads back exactly (2700, 0.1, 1e-7, 1e+21).
std::string FormatDouble(double value);

template <class C, class M>
struct Field {
    std::string_view key;
    M C::*member;
};
template <class C, class M>
Field(const char*, M C::*) -> Field<C, M>;

template <class T>
concept Record = requires {
    T::jsonFields();
};

template <class T>
concept Custom = requires(Writer& w, const T& v) {
    jsonWrite(w, v);
};

template <class T>
concept CustomRead = requires(const Value& j, T& v) {
    jsonRead(j, v);
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- writing ----

template <class T>
void Write(Writer& w, const T& v);

void writeValue(Writer& w, const Value& v);

template <class T>
void Write(Writer& w, const T& v) {
    if constexpr (Custom<T>) {
        jsonWrite(w, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.Bool(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        w.Int(v);
    } else if constexpr (std::is_integral_v<T>) {
        w.Uint(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.Double(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.String(v);
    } else if constexpr (std::is_same_v<T, Value>) {
        writeValue(w, v);
    } else if constexpr (IsOptional<T>::value) {
        if (v)
            Write(w, *v);
        else
            w.Null();
    } else if constexpr (IsVector<T>::value) {
        w.BeginArray();
        for (const auto& item : v) Write(w, item);
        w.EndArray();
    } else if constexpr (IsMap<T>::value) {
        w.BeginObject();
        for (const auto& [key, item] : v) {
            w.Key(key);
            Write(w, item);
        }
        w.EndObject();
    } else if constexpr (Record<T>) {
        w.BeginObject();
        std::apply(
            [&](const auto&... field) { ((w.Key(field.key), Write(w, v.*(field.member))), ...); },
            T::jsonFields());
        w.EndObject();
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

// Compact JSON text, no trailing line feed.
template <class T>
std::string Encode(const T& v) {
    Writer w;
    Write(w, v);
    return w.Take();
}

// Tab-indented JSON text, no trailing line feed.
template <class T>
std::string EncodeIndent(const T& v) {
    Writer w(true);
    Write(w, v);
    return w.Take();
}

// ---- reading ----

// Parses JSON text; throws Error with the parser's message.
Value Parse(std::string_view text);
[[noreturn]] void typeError(const Value& j, std::string_view expected);
bool keyEqualFold(std::string_view a, std::string_view b);
void readInt(const Value& j, int64_t& out);
void readUint(const Value& j, uint64_t& out);

// Adds the field's key to the path of an error raised while reading a nested value.
[[noreturn]] void rethrowWithPath(std::string_view key, const Error& e);

template <class T>
void Read(const Value& j, T& v);

template <class T>
void readRecord(const Value& j, T& v) {
    if (!j.is_object()) typeError(j, "object");
    constexpr auto fields = T::jsonFields();
    // Plain references rather than a structured binding: lambdas may not capture those
    // before clang 16 (the fuzzing builds use Debian's clang 14).
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        const Value& item = it.value();
        bool done = false;
        auto tryField = [&](const auto& field, bool exact) {
            if (done) return;
            if (exact ? field.key == key : keyEqualFold(field.key, key)) {
                done = true;
                if (item.is_null()) return;
                try {
                    Read(item, v.*(field.member));
                } catch (const Error& e) {
                    rethrowWithPath(field.key, e);
                }
            }
        };
        std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
        std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
    }
}

template <class T>
void Read(const Value& j, T& v) {
    if constexpr (CustomRead<T>) {
        jsonRead(j, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) typeError(j, "boolean");
        v = j.get<bool>();
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        int64_t n = 0;
        readInt(j, n);
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
            typeError(j, "smaller number");
        v = static_cast<T>(n);
    } else if constexpr (std::is_integral_v<T>) {
        uint64_t n = 0;
        readUint(j, n);
        if (n > std::numeric_limits<T>::max()) typeError(j, "smaller number");
        v = static_cast<T>(n);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) typeError(j, "number");
        v = j.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) typeError(j, "string");
        v = j.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, Value>) {
        v = j;
    } else if constexpr (IsOptional<T>::value) {
        if (j.is_null()) return;
        if (!v) v.emplace();
        Read(j, *v);
    } else if constexpr (IsVector<T>::value) {
        if (j.is_null()) return;
        if (!j.is_array()) typeError(j, "array");
        v.clear();
        v.resize(j.size());
        for (size_t i = 0; i < j.size(); ++i)
            if (!j[i].is_null()) Read(j[i], v[i]);
    } else if constexpr (IsMap<T>::value) {
        if (j.is_null()) return;
        if (!j.is_object()) typeError(j, "object");
        v.clear();
        for (const auto& [key, item] : j.items()) {
            auto& slot = v[key];
            if (!item.is_null()) Read(item, slot);
        }
    } else if constexpr (Record<T>) {
        readRecord(j, v);
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

// Parses `text` and reads it into `v`; throws Error on malformed text or a wrong type.
template <class T>
void Decode(std::string_view text, T& v) {
    Read(Parse(text), v);
}

}  // namespace tally::json
