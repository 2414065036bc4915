/*
 * Pins the text the JSON code writes and what it accepts when reading. The structs under test list
 * their members in jsonFields(), pairs of key and member pointer, and both Encode and Decode work
 * from that list. Writing tests compare whole strings; reading tests check which fields changed or
 * which error was thrown. The last test feeds written text back through the reader.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json = tally::json;

namespace {

// One key differs from its member's name and one equals it, so the tests show that the key in the
// list decides.
struct Inner {
    std::string Name;
    int64_t Count = 0;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"name", &Inner::Name}, json::Field{"Count", &Inner::Count}};
    }
};

// Holds one member of each kind the tests need: text, number, flag, list of structs, map and
// optional map.
struct Outer {
    std::string Text;
    double Ratio = 0;
    bool Flag = false;
    std::vector<Inner> Items;
    std::map<std::string, int64_t> Table;
    std::optional<std::map<std::string, std::string>> Maybe;
    int Hidden = 7;  // not listed: never written or read
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"Text", &Outer::Text},   json::Field{"Ratio", &Outer::Ratio},
                          json::Field{"Flag", &Outer::Flag},   json::Field{"Items", &Outer::Items},
                          json::Field{"Table", &Outer::Table}, json::Field{"Maybe", &Outer::Maybe}};
    }
};

// Fields come out in the order of jsonFields(), map keys in byte order: "B" before "a" before "b".
// An empty optional is written as null, and "<", ">" and "&" are escaped while Cyrillic stays as
// it is.
TEST(JsonWrite, CompactFormKeepsFieldOrderAndSortsMapKeys) {
    Outer o;
    o.Text = "a<b>&c \"q\" Привет";
    o.Ratio = 2700;
    o.Items = {{"x", 1}};
    o.Table = {{"b", 2}, {"a", 1}, {"B", 3}};
    EXPECT_EQ(json::Encode(o),
              R"({"Text":"a\u003cb\u003e\u0026c \"q\" Привет","Ratio":2700,"Flag":false,)"
              R"("Items":[{"name":"x","Count":1}],"Table":{"B":3,"a":1,"b":2},"Maybe":null})");
}

TEST(JsonWrite, IndentedFormUsesTabsAndKeepsEmptyContainersOnOneLine) {
    Outer o;
    // Makes the optional hold an empty map, which is written as {} instead of null.
    o.Maybe.emplace();
    o.Items = {{"x", 1}};
    EXPECT_EQ(json::EncodeIndent(o),
              "{\n\t\"Text\": \"\",\n\t\"Ratio\": 0,\n\t\"Flag\": false,\n\t\"Items\": [\n\t\t{\n"
              "\t\t\t\"name\": \"x\",\n\t\t\t\"Count\": 1\n\t\t}\n\t],\n\t\"Table\": "
              "{},\n\t\"Maybe\": {}\n}");
}

// Plain digits are used up to 1e20 and down to 0.000001; 1e21 and 1e-7 switch to an exponent.
TEST(JsonWrite, DoublesTakeTheShortestExactForm) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {{2700, "2700"},
                 {0.1, "0.1"},
                 {-1.5, "-1.5"},
                 {1e-7, "1e-7"},
                 {1e21, "1e+21"},
                 {123456789.25, "123456789.25"},
                 {1e20, "100000000000000000000"},
                 {0.000001, "0.000001"},
                 {1.0 / 3, "0.3333333333333333"}};
    for (const auto& c : cases) EXPECT_EQ(json::FormatDouble(c.value), c.text) << c.value;
}

TEST(JsonWrite, EscapesControlAndInvalidBytes) {
    std::string out;
    json::AppendQuoted(out, std::string("\x01\n\t\\\xff\xe2\x80\xa8", 8));
    EXPECT_EQ(out, R"("\u0001\n\t\\\ufffd\u2028")");
}

TEST(JsonWrite, CopiesPlainTextBetweenEscapes) {
    const struct {
        std::string in;
        const char* want;
    } cases[] = {
        {"", R"("")"},
        {"Вход 1", R"("Вход 1")"},
        {"Зал <1> & \"б\"", R"("Зал \u003c1\u003e \u0026 \"б\"")"},
        {"ж\xe2\x80\xa9ж\xd0", R"("ж\u2029ж\ufffd")"},  // a cut sequence at the end
        {"a\xd0\x97\x7f\x1f", "\"aЗ\x7f\\u001f\""},     // DEL goes out as it is
    };
    for (const auto& c : cases) {
        // Starts with a bracket to show that the quoted text is appended and the earlier content
        // kept.
        std::string out = "[";
        json::AppendQuoted(out, c.in);
        EXPECT_EQ(out, std::string("[") + c.want) << c.in;
    }
}

// Unknown keys are skipped together with their values, and the same loose matching applies inside
// list items.
TEST(JsonRead, MatchesKeysWithoutCaseAndPrefersExactMatch) {
    Outer o;
    json::Decode(
        R"({"text":"t","RATIO":1.5,"flag":true,"unknown":[1,2],"items":[{"NAME":"n","count":4}]})",
        o);
    EXPECT_EQ(o.Text, "t");
    EXPECT_EQ(o.Ratio, 1.5);
    EXPECT_TRUE(o.Flag);
    ASSERT_EQ(o.Items.size(), 1u);
    EXPECT_EQ(o.Items[0].Name, "n");
    EXPECT_EQ(o.Items[0].Count, 4);

    struct Two {
        int64_t Lower = 0, Upper = 0;
        static constexpr auto jsonFields() {
            return std::tuple{json::Field{"key", &Two::Lower}, json::Field{"Key", &Two::Upper}};
        }
    } two;
    // "Key" also matches "key" when case is ignored. If the first such match won, both values
    // would go to Lower and Upper would stay 0.
    json::Decode(R"({"Key":2,"key":1})", two);
    EXPECT_EQ(two.Lower, 1);
    EXPECT_EQ(two.Upper, 2);
}

// Null does not clear a field: the text and the map keep their values, and the optional stays
// empty.
TEST(JsonRead, NullLeavesFieldsAsTheyWere) {
    Outer o;
    o.Text = "keep";
    o.Table = {{"a", 1}};
    json::Decode(R"({"Text":null,"Table":null,"Maybe":null})", o);
    EXPECT_EQ(o.Text, "keep");
    EXPECT_EQ(o.Table.size(), 1u);
    EXPECT_FALSE(o.Maybe.has_value());
}

// The error names the keys leading to the bad value, without list indexes: Items.Count, not
// Items[0].Count.
TEST(JsonRead, WrongTypesAndBadTextThrowWithThePath) {
    struct Case {
        const char* text;
        const char* fragment;
    } cases[] = {
        {R"({"Ratio":"x"})", "(at Ratio)"},
        {R"({"Items":[{"Count":1.5}]})", "(at Items.Count)"},
        {R"({"Items":[{"Count":"1"}]})", "(at Items.Count)"},
        {R"({"Flag":1})", "(at Flag)"},
        {R"({"Table":[]})", "(at Table)"},
        {R"({"Text":)", "json:"},
        {R"([1])", "object expected"},
    };
    for (const auto& c : cases) {
        Outer o;
        try {
            json::Decode(c.text, o);
            // Reached when Decode returns normally; without it a missing error would pass
            // unnoticed.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const json::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
    }
}

TEST(JsonRead, IntegersOutOfRangeAreRefused) {
    struct Small {
        int32_t N = 0;
        static constexpr auto jsonFields() { return std::tuple{json::Field{"N", &Small::N}}; }
    } s;
    // This is 2 to the power 32, which would turn into 0 if it were cut to 32 bits.
    EXPECT_THROW(json::Decode(R"({"N":4294967296})", s), json::Error);
    json::Decode(R"({"N":-5})", s);
    EXPECT_EQ(s.N, -5);
}

TEST(JsonRoundTrip, WrittenTextReadsBackEqual) {
    Outer o;
    o.Text = "<&>\u00e9";
    // The sum is 0.30000000000000004, not 0.3, so a writer that rounded its digits would fail the
    // exact comparison below.
    o.Ratio = 0.1 + 0.2;
    o.Table = {{"z", -9}};
    o.Maybe = std::map<std::string, std::string>{{"k", "v"}};
    Outer back;
    json::Decode(json::Encode(o), back);
    // Outer has no equality operator, so the two are compared through their encoded text.
    EXPECT_EQ(json::Encode(back), json::Encode(o));
    EXPECT_EQ(back.Ratio, o.Ratio);
}

}  // namespace
