// Files held in memory: the encoding chosen from "Accept-Encoding" (only the exact
// pieces "br", "br,", "gzip", "gzip," count), 304 for the exact "Last-Modified" text, the
// compression factors and sizes, and the registration rules of StaticFile and Static.
#include "web/static.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/http_client.h"
#include "support/temp_dir.h"
#include "web/decompress.h"

namespace tally::web {
namespace {

namespace fs = std::filesystem;
using test::Get;
using test::TestServer;

using test::WriteFile;

// Repeats short numbered functions until at least `size` bytes are there, then cuts to the exact
// length, so the last line may be broken off. The text is repetitive and compresses far below
// half, and it depends on `size` alone, so a test can call this again to get the expected body.
std::string textLike(size_t size) {
    std::string s;
    for (int i = 0; s.size() < size; ++i)
        s += "function counter" + std::to_string(i % 97) + "() { return 1; }\n";
    s.resize(size);
    return s;
}

// Takes the low byte of each generator value. The standard fixes the output of mt19937, so one
// seed gives the same bytes on each call: the suite writes noise(5000, 1) to a file and a test
// rebuilds it to compare. Such bytes have no repeats for gzip or brotli to use.
std::string noise(size_t size, int seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

// The same moment as the 784111777 that SetUpTestSuite gives app.js; change the two together.
constexpr const char* kModified = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kSecondLater = "Sun, 06 Nov 1994 08:49:38 GMT";

class StaticTest : public testing::Test {
  protected:
    // Builds one tree, router and server for the whole suite. The files, and the time set on
    // app.js, must be in place before the routes are registered, because registration reads them.
    static void SetUpTestSuite() {
        tree = new test::TempDir;
        fs::path root = tree->dir / "root";
        WriteFile(root / "app.js", textLike(20000));
        WriteFile(root / "css" / "site.css", "body { color: red; }");
        WriteFile(root / "empty.txt", "");
        WriteFile(root / "noise.bin", noise(5000, 1));
        WriteFile(root / "a" / "b" / "deep.txt", textLike(3000));
        // Lies beside the root, not in it, so "/static/../favicon.png" in the tails test names a
        // file that really exists and still has to give 404.
        WriteFile(tree->dir / "favicon.png", "\x89PNG\r\n\x1a\nicon");
        // Access and modification time, in Unix seconds. Without a pinned time Last-Modified would
        // be the moment of the test run and could not be compared with a constant.
        utimbuf times{784111777, 784111777};
        utime((root / "app.js").c_str(), &times);

        // No Init call here: Static runs it on the compressor it is given. The makeFile tests
        // below go round Static and therefore call Init themselves.
        compressor = new Compressor;
        router = new Router;
        router->NotFound(web::View([](Context& c) { return c.WriteString(404, "no route"); }));
        // An Error is true when it holds a failure, so EXPECT_FALSE means that registration
        // succeeded.
        EXPECT_FALSE(Static(*router, "/static/*", root.string(), compressor));
        EXPECT_FALSE(
            StaticFile(*router, "/favicon.ico", (tree->dir / "favicon.png").string(), nullptr));
        // A file that can't be read gives an error and leaves no route. The directory below leaves
        // no route either, but without an error; StaticFileRoutes checks both by the router's own
        // "no route" body.
        Error missing =
            StaticFile(*router, "/missing", (tree->dir / "nothing.png").string(), nullptr);
        EXPECT_TRUE(missing);
        EXPECT_FALSE(StaticFile(*router, "/directory", tree->dir.string(), nullptr));
        server = new TestServer(*router);
    }
    static void TearDownTestSuite() {
        // The server goes first, as it still answers from the router. The compressor and the
        // router are left alive on purpose.
        delete server;
        delete tree;
    }
    static int port() { return server->Port(); }

    static test::TempDir* tree;
    static Compressor* compressor;
    static Router* router;  // kept: connection threads may still hold it
    static TestServer* server;
};
test::TempDir* StaticTest::tree = nullptr;
Compressor* StaticTest::compressor = nullptr;
Router* StaticTest::router = nullptr;
TestServer* StaticTest::server = nullptr;

TEST_F(StaticTest, EncodingFollowsTheExactPiecesOfAcceptEncoding) {
    const std::string original = textLike(20000);
    struct Case {
        const char* acceptEncoding;
        const char* encoding;  // "" for the raw file
    };
    // The header is cut at white space, a tab included, and not at commas. "gzip,deflate,br" is
    // thus one unknown piece and gives the raw file, while "gzip,\tbr," gives the pieces "gzip,"
    // and "br,". Brotli wins over gzip even when it is named last, and a piece with a weight such
    // as "br;q=1.0," matches nothing.
    for (auto c :
         {Case{"gzip, deflate, br", "br"}, Case{"gzip,deflate,br", ""}, Case{"br", "br"},
          Case{"gzip", "gzip"}, Case{"deflate, gzip", "gzip"}, Case{"gzip, deflate", "gzip"},
          Case{"br;q=1.0, gzip;q=0.5", ""}, Case{"*", ""}, Case{"BR, GZIP", ""}, Case{"", ""},
          Case{"identity", ""}, Case{"gzip,\tbr,", "br"}}) {
        SCOPED_TRACE(c.acceptEncoding);
        std::map<std::string, std::string> headers;
        // The empty case sends no Accept-Encoding header at all, rather than one with an empty
        // value.
        if (*c.acceptEncoding) headers["Accept-Encoding"] = c.acceptEncoding;
        auto r = Get(port(), "/static/app.js", headers);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("Content-Encoding"), c.encoding);
        // The length is that of the bytes sent, so for a compressed answer it is the compressed
        // size.
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.Header("Content-Type"), "text/javascript; charset=utf-8");
        EXPECT_EQ(r.Header("Last-Modified"), kModified);
        EXPECT_FALSE(r.Has("Vary"));
        std::string_view enc = c.encoding;
        std::string body = enc == "br"     ? test::unbrotli(r.body)
                           : enc == "gzip" ? test::gunzip(r.body)
                                           : r.body;
        // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 20000 bytes.
        EXPECT_TRUE(body == original);
        if (!enc.empty()) {
            EXPECT_LT(r.body.size(), original.size() / 2);
        }
    }
}

TEST_F(StaticTest, FilesThatDoNotShrinkAndEmptyFilesAreServedRaw) {
    // Both encodings are accepted here, so a raw answer can only mean that no compressed copy was
    // kept.
    auto noisy = Get(port(), "/static/noise.bin", {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(noisy.Header("Content-Encoding"), "");
    EXPECT_TRUE(noisy.body == noise(5000, 1));

    auto empty = Get(port(), "/static/empty.txt", {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.Header("Content-Encoding"), "");
    EXPECT_EQ(empty.Header("Content-Length"), "0");
    EXPECT_EQ(empty.body, "");
}

TEST_F(StaticTest, OnlyTheExactLastModifiedTextGets304) {
    // Accepting "br" as well shows that the date check comes before any compressed body is sent.
    auto same = Get(port(), "/static/app.js",
                    {{"If-Modified-Since", kModified}, {"Accept-Encoding", "br"}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.Header("Last-Modified"), kModified);
    // A later date is not compared as a date: the whole file comes.
    auto later = Get(port(), "/static/app.js", {{"If-Modified-Since", kSecondLater}});
    EXPECT_EQ(later.status, 200);
    EXPECT_EQ(later.body.size(), 20000u);
}

TEST_F(StaticTest, TailsNameFilesRelativeToTheRootWithSlashes) {
    struct Case {
        const char* target;
        int status;  // 404 from the route's table, 0 for the router's not-found handler
    };
    // "%5C" is an escaped backslash, which must not act as a separator; "/static/css" is a
    // directory, not a file. An empty tail does not match the route at all, so "/static/" falls
    // through to the router.
    for (auto c :
         {Case{"/static/css/site.css", 200}, Case{"/static/a/b/deep.txt", 200},
          Case{"/static/css%5Csite.css", 404}, Case{"/static/css", 404},
          Case{"/static/nothing", 404}, Case{"/static/../favicon.png", 404}, Case{"/static/", 0}}) {
        auto r = Get(port(), c.target);
        // Both kinds of miss have status 404; the body checked below tells them apart.
        EXPECT_EQ(r.status, c.status ? c.status : 404) << c.target;
        if (c.status != 200) {
            EXPECT_EQ(r.body, c.status ? "Not Found" : "no route") << c.target;
        }
    }
    EXPECT_EQ(Get(port(), "/static/css/site.css").body, "body { color: red; }");
}

TEST_F(StaticTest, StaticFileRoutes) {
    auto icon = Get(port(), "/favicon.ico", {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.body, "\x89PNG\r\n\x1a\nicon");
    EXPECT_EQ(icon.Header("Content-Type"), "image/png");
    EXPECT_EQ(icon.Header("Content-Encoding"), "");  // no compressor
    EXPECT_EQ(Get(port(), "/missing").body, "no route");
    EXPECT_EQ(Get(port(), "/directory").body, "no route");
}

// ---- the copies kept by one file ----

std::shared_ptr<StaticRouterFile> makeFile(const fs::path& path, Compressor* c) {
    // The modification time passed is simply the epoch, as none of the callers looks at it.
    std::shared_ptr<StaticRouterFile> file;
    EXPECT_FALSE(StaticRouterFile::Make(path.string(), std::chrono::sys_seconds{}, c, file));
    return file;
}

TEST(StaticRouterFile, CopyIsKeptOnlyBelowTheFactor) {
    test::TempDir tree;
    // Half noise, half text: the ratio lies well inside (0, 1).
    std::string data = noise(2000, 2) + textLike(2000);
    WriteFile(tree.dir / "f", data);
    // Compresses the data with default settings to learn the exact sizes. The compressors below
    // keep those defaults apart from the factors, so their output has the same sizes.
    Compressor probe;
    ASSERT_FALSE(probe.Init());
    std::string gz, br;
    ASSERT_FALSE(probe.ApplyGzip(gz, data));
    ASSERT_FALSE(probe.ApplyBrotli(br, data));
    double gzRatio = double(gz.size()) / double(data.size());
    double brRatio = double(br.size()) / double(data.size());

    Compressor atRatio;  // compressed ÷ raw equal to the factor: not below it
    atRatio.GzipMinFactor = gzRatio;
    atRatio.BrotliMinFactor = brRatio;
    ASSERT_FALSE(atRatio.Init());
    auto none = makeFile(tree.dir / "f", &atRatio);
    EXPECT_FALSE(none->Gzip());
    EXPECT_FALSE(none->Brotli());

    Compressor justAbove;
    // One byte of 4000 changes the ratio by 0.00025, so 1e-9 lifts the factor just over the ratio
    // without making room for a larger copy.
    justAbove.GzipMinFactor = gzRatio + 1e-9;
    justAbove.BrotliMinFactor = brRatio + 1e-9;
    ASSERT_FALSE(justAbove.Init());
    auto both = makeFile(tree.dir / "f", &justAbove);
    ASSERT_TRUE(both->Gzip());
    ASSERT_TRUE(both->Brotli());
    EXPECT_EQ(both->Gzip()->data, gz);
    EXPECT_EQ(both->Gzip()->sizeStr, std::to_string(gz.size()));
    EXPECT_EQ(both->Raw().sizeStr, "4000");

    Compressor onlyBrotli;
    onlyBrotli.GzipDisable = true;
    ASSERT_FALSE(onlyBrotli.Init());
    auto text = makeFile(tree.dir / "f", &onlyBrotli);
    EXPECT_FALSE(text->Gzip());
}

TEST(StaticRouterFile, SizeLimits) {
    test::TempDir tree;
    WriteFile(tree.dir / "1023", textLike(1023));
    WriteFile(tree.dir / "1024", textLike(1024));
    WriteFile(tree.dir / "big", textLike(1 << 20));
    Compressor c;
    // The lower bound is inclusive: 1023 bytes get no copy, 1024 do.
    c.MinSize = 1024;
    ASSERT_FALSE(c.Init());
    EXPECT_FALSE(makeFile(tree.dir / "1023", &c)->Gzip());
    EXPECT_TRUE(makeFile(tree.dir / "1024", &c)->Gzip());
    EXPECT_TRUE(makeFile(tree.dir / "big", &c)->Brotli());  // MaxSize 0: no upper bound
    Compressor capped;
    // The upper bound is inclusive too: 1023 bytes still get a copy, 1024 don't.
    capped.MaxSize = 1023;
    ASSERT_FALSE(capped.Init());
    EXPECT_TRUE(makeFile(tree.dir / "1023", &capped)->Gzip());
    EXPECT_FALSE(makeFile(tree.dir / "1024", &capped)->Gzip());
}

TEST(StaticRegistration, ErrorsAndTheRouteThatStays) {
    Router router;
    router.NotFound(web::View([](Context& c) { return c.WriteString(404, "no route"); }));
    Compressor bad;
    // Gzip levels end at 9, so Init refuses this one.
    bad.GzipLevel = 11;
    EXPECT_TRUE(Static(router, "/a/*", "/tmp", &bad));  // Init fails: nothing registered
    Error walk = Static(router, "/b/*", "/nonexistent-static-root", nullptr);
    EXPECT_TRUE(walk);
    TestServer server(router);
    EXPECT_EQ(Get(server.Port(), "/a/x").body, "no route");
    auto b = Get(server.Port(), "/b/x");  // registered despite the error, finds nothing
    EXPECT_EQ(b.status, 404);
    EXPECT_EQ(b.body, "Not Found");
}

// The suffix DeathTest makes googletest run this suite ahead of the others, before they start
// server threads; forking a process that already has threads is unreliable.
TEST(StaticRegistrationDeathTest, PatternWithoutTailIsFatal) {
    // The block runs in a child process, which must exit with code 1 and print the text to stderr.
    EXPECT_EXIT(
        {
            Router router;
            (void)Static(router, "/static/", "/tmp", nullptr);  // ends the process
        },
        testing::ExitedWithCode(1), "incorrect route path ending");
}

}  // namespace
}  // namespace tally::web
