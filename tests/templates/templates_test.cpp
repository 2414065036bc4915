// Page templates: HTML templates escape values for their place, text templates do not;
// files that are missing or do not parse give errors, never a template.
#include "templates/templates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace tally::templates {
namespace {

// Runs a template and joins the pieces it hands to the callback. Returning an empty Error from the
// callback means the piece was taken. An Error reads as true when something failed, hence
// EXPECT_FALSE. EXPECT is used and not ASSERT because gtest's ASSERT macros need a function that
// returns void.
std::string run(const web::Template& t, const json::Value& data) {
    std::string out;
    web::Error e = t.Execute(
        [&](std::string_view piece) {
            out.append(piece);
            return web::Error();
        },
        data);
    EXPECT_FALSE(e) << e.Message();
    return out;
}

// The same value takes a different form in each place: entities in text and attributes, \x escapes
// inside a script string so that a quote can't end it. A javascript: address in href isn't escaped
// but replaced whole by "#".
TEST(Templates, HTMLEscapesEveryValueForItsPlace) {
    const json::Value data = {{"V", "<b>\"x\" & 'y'"}, {"U", "javascript:alert(1)"}};
    const struct {
        const char* source;
        const char* want;
    } cases[] = {
        {"<p>{{V}}</p>", "<p>&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;</p>"},
        {"<a title=\"{{V}}\">", "<a title=\"&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;\">"},
        {"<a href=\"{{U}}\">", "<a href=\"#\">"},
        {"<script>var v = '{{V}}';</script>",
         "<script>var v = '\\x3cb\\x3e\\x22x\\x22 \\x26 \\x27y\\x27';</script>"},
    };
    for (const auto& c : cases) {
        std::shared_ptr<const web::Template> t;
        // ASSERT stops the test here, since the next line dereferences t.
        ASSERT_FALSE(ParseHTML("case", c.source, t)) << c.source;
        EXPECT_EQ(run(*t, data), c.want) << c.source;
    }
}

TEST(Templates, BooleansShowSectionsAndPrintAsText) {
    std::shared_ptr<const web::Template> t;
    ASSERT_FALSE(ParseHTML("page", "{{IsAuth}}:{{#IsAuth}}in{{/IsAuth}} {{N}}", t));
    EXPECT_EQ(run(*t, {{"IsAuth", true}, {"N", 3}}), "true:in 3");
    EXPECT_EQ(run(*t, {{"IsAuth", false}, {"N", 3}}), "false: 3");
    // An absent value differs from false: it prints nothing, while false prints "false". Both hide
    // the section, so only the fixed ": " is left.
    EXPECT_EQ(run(*t, json::Value::object()), ": ");
}

TEST(Templates, TextTemplatesInsertValuesAsTheyAre) {
    std::shared_ptr<const web::Template> t;
    ASSERT_FALSE(ParseText("text", "<p>{{V}}</p>", t));
    EXPECT_EQ(run(*t, {{"V", "<b>&"}}), "<p><b>&</p>");
}

TEST(Templates, MissingOrBrokenSourcesAreErrors) {
    tally::test::TempDir tmp;
    const auto& dir = tmp.dir;
    std::filesystem::create_directories(dir / "sub");
    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // the file closed before it is parsed.
    std::ofstream(dir / "broken.html") << "<p>{{#open}}never closed</p>";
    // Leaves a file of zero bytes, which must parse as a valid template.
    std::ofstream(dir / "empty.html");
    const struct {
        std::string path;
        bool ok;
    } cases[] = {
        {(dir / "missing.html").string(), false},
        {(dir / "sub").string(), false},
        {(dir / "broken.html").string(), false},
        {(dir / "empty.html").string(), true},
    };
    for (const auto& c : cases) {
        std::shared_ptr<const web::Template> html, text;
        EXPECT_EQ(!ParseHTMLFile(c.path, html), c.ok) << c.path;
        EXPECT_EQ(!ParseTextFile(c.path, text), c.ok) << c.path;
        // The pointer must stay null on failure, so a caller can't run a half-parsed template.
        EXPECT_EQ(html != nullptr, c.ok);
    }
}

}  // namespace
}  // namespace tally::templates
