/*
 * Builds the page handlers, which hold their parsed templates, so a template edited on disk has no
 * effect until the handlers are built again. NotFound makes an Index handler of its own and passes
 * the front-end's paths to it. The version given to the page comes from a hash of index.js that is
 * computed once.
 */
#include "views/pages.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "config/config.h"
#include "templates/templates.h"

namespace tally::views {
namespace {

// Null stands for a missing template as well as a malformed one; the handlers test for it on each
// request.
std::shared_ptr<const web::Template> parseOrNull(const std::string& path) {
    std::shared_ptr<const web::Template> tmpl;
    if (web::Error e = templates::ParseHTMLFile(path, tmpl)) return nullptr;
    return tmpl;
}

}  // namespace

std::string fileHash(const std::string& fileName) {
    std::error_code ec;
    // Opening a directory as a stream can succeed on some systems, so it is ruled out first. The
    // error code form does not throw; a missing path passes here and fails at the open.
    if (std::filesystem::is_directory(fileName, ec)) return "0";
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return "0";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr)) return "0";
    char buf[64 * 1024];
    // The last read usually comes up short and fails, yet its bytes count: a file of 102400 bytes
    // gives 65536, then 36864 from a failed read, then 0, which ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
        EVP_DigestUpdate(ctx.get(), buf, size_t(in.gcount()));
    if (in.bad()) return "0";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!EVP_DigestFinal_ex(ctx.get(), digest, &length)) return "0";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; i++) {
        // High half first: the byte 0xA7 becomes "a7".
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

const std::string& frontendHash() {
    // Concurrent first callers wait for one computation. A "0" from an unreadable file is kept as
    // well.
    static const std::string hash = [] {
        std::string dir;
        {
            // The scope ends before the file is read, so the configuration is held only while the
            // path is copied.
            config::Locked cfg;
            dir = cfg->Dir.Static;
        }
        return fileHash(dir + "/index.js");
    }();
    return hash;
}

server::View Index() {
    std::shared_ptr<const web::Template> page = parseOrNull("template/index.html");
    const std::string& version = frontendHash();
    return [page, version](server::Context& c) {
        if (!page) return c.WriteStatus(500);
        json::Value data = {{"Version", version}, {"IsAuth", c.IsAuth}};
        return c.WriteHTMLTemplate(200, *page, data);
    };
}

server::View NotFound() {
    std::shared_ptr<const web::Template> notFoundPage = parseOrNull("template/404.html");
    server::View page = Index();
    return [notFoundPage, page](server::Context& c) {
        std::string_view target = c.GetRequest().Target();
        // Tested before the dot, so "/api/a.js" gets the plain answer and not the HTML page.
        if (target.starts_with("/api")) return c.WriteNotFound();
        if (target.find('.') != std::string_view::npos) {
            if (!notFoundPage) return c.WriteNotFound();
            return c.WriteHTMLTemplate(404, *notFoundPage, json::Value::object());
        }
        return page(c);
    };
}

}  // namespace tally::views
