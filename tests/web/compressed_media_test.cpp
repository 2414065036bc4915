// Files under a directory, compressed for the clients that take it: the encoding chosen from
// "Accept-Encoding" with its q-values, the same bytes once decompressed, "Vary" and an ETag
// per encoding, 304 for that ETag; a request without "Accept-Encoding" gets what
// Router::Media gives, byte for byte; a file changed on disk goes plain.
#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <string>

#include "support/http_client.h"
#include "support/temp_dir.h"
#include "web/decompress.h"
#include "web/static.h"

namespace tally::web {
namespace {

namespace fs = std::filesystem;

std::string script(size_t size) {
    std::string s;
    for (int i = 0; s.size() < size; ++i)
        s += "export function counter" + std::to_string(i % 89) + "() { return 1; }\n";
    s.resize(size);
    return s;
}

// The same tree served twice: by CompressedMedia and, as the reference, by Router::Media.
class CompressedMediaTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        tree = new test::TempDir;
        root = (tree->dir / "static").string();
        test::WriteFile(fs::path(root) / "js" / "app.js", script(30000));
        test::WriteFile(fs::path(root) / "tiny.css", "a{}");
        utimbuf times{784111777, 784111777};
        utime((fs::path(root) / "js" / "app.js").c_str(), &times);
        router = new Router;
        compressor = new Compressor;
        EXPECT_FALSE(CompressedMedia(*router, "/static/*", root, *compressor));
        router->Media("/plain/*", root);
        server = new test::TestServer(*router);
    }

    static test::Response get(const std::string& target,
                              const std::map<std::string, std::string>& headers = {}) {
        test::Client client(server->Port());
        return client.Do("GET", target, headers);
    }

    static inline test::TempDir* tree = nullptr;
    static inline std::string root;
    static inline Router* router = nullptr;  // kept: connection threads may still hold it
    static inline Compressor* compressor = nullptr;
    static inline test::TestServer* server = nullptr;
};

// Every header but the date, as "name: value" lines in order.
std::string headersOf(const test::Response& r) {
    std::string out;
    for (const auto& field : r.headers)
        if (field.name_string() != "Date")
            out += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
    return out;
}

TEST_F(CompressedMediaTest, WithoutAcceptEncodingTheAnswerIsMediasByteForByte) {
    for (std::string file : {"js/app.js", "tiny.css", "missing.js", "../static/js/app.js"}) {
        test::Response ours = get("/static/" + file), plain = get("/plain/" + file);
        EXPECT_EQ(ours.status, plain.status) << file;
        EXPECT_EQ(headersOf(ours), headersOf(plain)) << file;
        EXPECT_TRUE(ours.body == plain.body) << file;
    }
}

TEST_F(CompressedMediaTest, AcceptEncodingPicksTheCopy) {
    const std::string plain = get("/plain/js/app.js").body;
    const struct {
        const char* accept;
        const char* encoding;  // "" for the plain bytes
    } cases[] = {
        {"gzip", "gzip"},
        {"br", "br"},
        {"gzip, deflate, br", "br"},
        {"gzip;q=1, br;q=0.5", "gzip"},
        {"br;q=0, gzip", "gzip"},
        {"BR;Q=0.9,GZIP;Q=0.8", "br"},
        {"x-gzip", "gzip"},
        {"*", "br"},
        {"*;q=0.5, br;q=0", "gzip"},
        {"gzip;q=0.5, identity", ""},
        {"gzip, identity;q=0", "gzip"},
        {"identity;q=0", ""},  // nothing else acceptable: the plain bytes all the same
        {"identity", ""},
        {"deflate", ""},
        {"gzip;q=0, br;q=0", ""},
        {"gzip;q=2", ""},  // not a q-value: ignored
        {"gzip;q=0.0001", ""},
        {"gzip;q=0.001", "gzip"},
        {", ,gzip ,", "gzip"},
    };
    std::string etags[2];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept);
        test::Response r = get("/static/js/app.js", {{"Accept-Encoding", c.accept}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
        EXPECT_EQ(r.Header("Content-Type"), "text/javascript; charset=utf-8");
        EXPECT_EQ(r.Header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
        EXPECT_EQ(r.Header("Content-Encoding"), c.encoding);
        std::string_view encoding = c.encoding;
        if (encoding.empty()) {
            EXPECT_TRUE(r.body == plain);
            EXPECT_FALSE(r.Has("ETag"));
            continue;
        }
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_LT(r.body.size(), plain.size() / 4);
        EXPECT_TRUE((encoding == "br" ? test::unbrotli(r.body) : test::gunzip(r.body)) == plain);
        std::string& etag = etags[encoding == "br"];
        if (etag.empty()) etag = r.Header("ETag");
        EXPECT_EQ(r.Header("ETag"), etag);  // one tag per encoding
    }
    EXPECT_NE(etags[0], etags[1]);
    EXPECT_TRUE(etags[0].starts_with('"') && etags[0].ends_with('"')) << etags[0];
}

TEST_F(CompressedMediaTest, TheEncodingsETagGives304) {
    const std::string br = get("/static/js/app.js", {{"Accept-Encoding", "br"}}).Header("ETag");
    const std::string gz = get("/static/js/app.js", {{"Accept-Encoding", "gzip"}}).Header("ETag");
    const struct {
        const char* accept;
        std::string ifNoneMatch;
        int status;
    } cases[] = {
        {"br", br, 304},   {"br", "W/" + br, 304}, {"br", "\"x\", " + br, 304},
        {"br", "*", 304},  {"br", gz, 200},  // the other encoding's tag
        {"gzip", br, 200}, {"gzip", gz, 304},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.accept) + " / " + c.ifNoneMatch);
        test::Response r = get("/static/js/app.js",
                               {{"Accept-Encoding", c.accept}, {"If-None-Match", c.ifNoneMatch}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
        EXPECT_EQ(r.Header("ETag"), c.accept == std::string("br") ? br : gz);
        if (c.status == 304) EXPECT_EQ(r.body, "");
    }
    // Without If-None-Match the date decides, as for the plain file.
    test::Response r =
        get("/static/js/app.js",
            {{"Accept-Encoding", "gzip"}, {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    EXPECT_EQ(r.status, 304);
}

TEST_F(CompressedMediaTest, RangesTinyFilesAndChangedFilesGoPlain) {
    test::Response range =
        get("/static/js/app.js", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-9"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, script(10));
    EXPECT_EQ(range.Header("Content-Encoding"), "");
    test::Response tiny = get("/static/tiny.css", {{"Accept-Encoding", "br, gzip"}});
    EXPECT_EQ(tiny.body, "a{}");  // compression would not make it smaller
    EXPECT_EQ(tiny.Header("Content-Encoding"), "");

    test::WriteFile(fs::path(root) / "tiny.css", "b{}");
    test::WriteFile(fs::path(root) / "js" / "app.js", "changed");
    test::Response changed = get("/static/js/app.js", {{"Accept-Encoding", "br, gzip"}});
    EXPECT_EQ(changed.Header("Content-Encoding"), "");
    EXPECT_EQ(changed.body, "changed");
    EXPECT_EQ(get("/static/tiny.css", {{"Accept-Encoding", "br"}}).body, "b{}");
}

// The root may itself be a link (as the run directory links the front-end); links inside it
// are followed only to files inside it, and a link to a directory outside gives nothing.
TEST(CompressedMedia, ALinkedRootIsCompressedAndLinksInsideStayInside) {
    test::TempDir tree;
    const fs::path real = tree.dir / "front-end";
    test::WriteFile(real / "js" / "app.js", script(20000));
    test::WriteFile(tree.dir / "outside.js", script(20000));
    fs::create_symlink(real / "js" / "app.js", real / "also.js");
    fs::create_symlink(tree.dir / "outside.js", real / "out.js");
    fs::create_symlink(tree.dir, real / "up");
    fs::create_symlink(real, tree.dir / "static");
    auto* router = new Router;  // kept: connection threads may still hold it
    Compressor compressor;
    EXPECT_FALSE(CompressedMedia(*router, "/static/*", (tree.dir / "static").string(), compressor));
    test::TestServer server(*router);
    const struct {
        const char* target;
        int status;
        const char* encoding;
    } cases[] = {
        {"/static/js/app.js", 200, "br"},
        {"/static/also.js", 200, "br"},
        {"/static/out.js", 404, ""},
        {"/static/up/outside.js", 404, ""},
        {"/static/up/front-end/js/app.js", 200, ""},  // out and back in: found, not copied
    };
    for (const auto& c : cases) {
        test::Client client(server.Port());
        test::Response r = client.Do("GET", c.target, {{"Accept-Encoding", "br"}});
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.Header("Content-Encoding"), c.encoding) << c.target;
        if (c.status == 200) {
            std::string body =
                std::string_view(c.encoding) == "br" ? test::unbrotli(r.body) : r.body;
            EXPECT_TRUE(body == script(20000)) << c.target;
        }
    }
}

}  // namespace
}  // namespace tally::web
