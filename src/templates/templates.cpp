/*
 * Wraps ctemplate templates as web::Template objects. The parse functions all end in parse, which
 * builds a Template; Execute then turns the JSON data into a ctemplate dictionary through the
 * mutually recursive fill and fillValue, expands the page into a string and hands it to the output
 * function. An error leaves the caller's template pointer as it was.
 */
#include "templates/templates.h"

#include <ctemplate/template.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tally::templates {
namespace {

constexpr std::string_view kAutoEscapeHTML = "{{%AUTOESCAPE context=\"HTML\"}}";

void fill(ctemplate::TemplateDictionary& dict, const json::Value& data);

void fillValue(ctemplate::TemplateDictionary& dict, const std::string& key, const json::Value& v) {
    switch (v.type()) {
        case json::Value::value_t::string:
            dict.SetValue(key, v.get_ref<const std::string&>());
            break;
        // Sets both forms under one key, so a template can print the word or use the section; for
        // false the section stays hidden, as sections are by default.
        case json::Value::value_t::boolean:
            dict.SetValue(key, v.get<bool>() ? "true" : "false");
            if (v.get<bool>()) dict.ShowSection(key);
            break;
        case json::Value::value_t::object:
            // ctemplate looks up a name missing in the section's dictionary in its parent, so
            // outer values stay visible inside.
            fill(*dict.AddSectionDictionary(key), v);
            break;
        case json::Value::value_t::array:
            // One dictionary per object, so an empty list adds none and hides the section.
            // Elements that are not objects are skipped.
            for (const auto& element : v)
                if (element.is_object()) fill(*dict.AddSectionDictionary(key), element);
            break;
        // Nothing is set, so the name expands to empty text unless an enclosing dictionary has it.
        case json::Value::value_t::null:
        case json::Value::value_t::discarded:
            break;
        default:  // numbers
            dict.SetValue(key, v.dump());
            break;
    }
}

void fill(ctemplate::TemplateDictionary& dict, const json::Value& data) {
    // Data that is no object leaves the dictionary empty, and the template is still expanded.
    if (!data.is_object()) return;
    for (const auto& [key, value] : data.items()) fillValue(dict, key, value);
}

class Template final : public web::Template {
  public:
    Template(std::string name, std::unique_ptr<ctemplate::Template> parsed)
        : name_(std::move(name)), parsed_(std::move(parsed)) {}

    // The page is expanded whole before the first byte goes out, so a failure never
    // leaves half a page behind.
    web::Error Execute(const std::function<web::Error(std::string_view)>& out,
                       const json::Value& data) const override {
        // Each call has its own dictionary and shares just the parsed template, which expansion
        // does not change.
        ctemplate::TemplateDictionary dict(name_);
        fill(dict, data);
        std::string text;
        if (!parsed_->Expand(&text, &dict)) return web::Error("template: cannot execute " + name_);
        return out(text);
    }

  private:
    std::string name_;
    std::unique_ptr<ctemplate::Template> parsed_;
};

web::Error parse(std::string_view name, const std::string& text,
                 std::shared_ptr<const web::Template>& out) {
    std::unique_ptr<ctemplate::Template> parsed(
        ctemplate::Template::StringToTemplate(text, ctemplate::DO_NOT_STRIP));
    // StringToTemplate returns null on a syntax error.
    if (!parsed) return web::Error("template: cannot parse " + std::string(name));
    out = std::make_shared<Template>(std::string(name), std::move(parsed));
    return {};
}

web::Error readFile(const std::string& path, std::string& text) {
    std::error_code ec;
    // The overload with an error code does not throw, so a missing file becomes an error value
    // here; a directory is rejected too.
    if (!std::filesystem::is_regular_file(path, ec))
        return web::Error("template: cannot read " + path);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    if (in) buf << in.rdbuf();
    // An empty file sets the fail bit on buf, not on in, so it passes and gives empty text.
    if (!in || in.bad()) return web::Error("template: cannot read " + path);
    text = buf.str();
    return {};
}

}  // namespace

web::Error ParseHTML(std::string_view name, std::string_view text,
                     std::shared_ptr<const web::Template>& out) {
    std::string source(text);
    // Escaping is on unless the file chose its context itself.
    if (source.find("{{%AUTOESCAPE") == std::string::npos) source.insert(0, kAutoEscapeHTML);
    return parse(name, source, out);
}

web::Error ParseText(std::string_view name, std::string_view text,
                     std::shared_ptr<const web::Template>& out) {
    return parse(name, std::string(text), out);
}

// The path serves as the template's name, so later parse and execute errors name the file.
web::Error ParseHTMLFile(const std::string& path, std::shared_ptr<const web::Template>& out) {
    std::string text;
    if (web::Error e = readFile(path, text)) return e;
    return ParseHTML(path, text, out);
}

web::Error ParseTextFile(const std::string& path, std::shared_ptr<const web::Template>& out) {
    std::string text;
    if (web::Error e = readFile(path, text)) return e;
    return ParseText(path, text, out);
}

}  // namespace tally::templates
