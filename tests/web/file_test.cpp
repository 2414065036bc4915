// WriteFile (ranges, conditional requests, HEAD) and the directory routes (Media), which
// must never serve a file outside their root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tally::web {
namespace {

namespace fs = std::filesystem;
using test::Get;
using test::TestServer;

void writeFile(const fs::path& p, std::string_view data) {
    // The temporary stream closes at the end of the statement, so the data is on file before the
    // next step. Binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << data;
}

// The files, the router and the server are built once and shared by all tests of the suite, so
// tests must not change them.
class FileTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        tmp = new test::TempDir;
        dir = new fs::path(tmp->dir);
        std::string digits;
        // The byte at offset i is the digit i % 10, so the body of a range shows where it was
        // taken from: offset 97 holds a 7.
        for (int i = 0; i < 10; ++i) digits += "0123456789";
        writeFile(*dir / "data.txt", digits);
        // The extension says nothing, but the data begins with the PNG signature, so the image/png
        // expected later has to come from the content.
        writeFile(*dir / "picture.unknownext", "\x89PNG\r\n\x1a\nxxxx");
        fs::create_directories(*dir / "root" / "sub");
        writeFile(*dir / "root" / "inside.txt", "inside");
        writeFile(*dir / "root" / "sub" / "deep.txt", "deep");
        // Placed right beside root, so a single step up out of the media directory would reach it.
        writeFile(*dir / "secret.txt", "secret");
        // A known modification time for the conditional requests.
        utimbuf times{784111777, 784111777};
        // Sets the access and the modification time to the second that kModified spells out.
        utime((*dir / "data.txt").c_str(), &times);

        router = new Router;
        // The star takes any rest of the path, so /file/x and /file/anything give the same file.
        router->File("/file/*", (*dir / "data.txt").string());
        router->File("/unknown/*", (*dir / "picture.unknownext").string());
        // A directory given where a file is expected, for the not found test.
        router->File("/dir/*", dir->string());
        router->File("/missing/*", (*dir / "nothing.txt").string());
        router->Media("/media/*", (*dir / "root").string());
        server = new TestServer(*router);
    }
    static void TearDownTestSuite() {
        // The server stops before the path and the temporary directory go away, so no request is
        // served from files being removed.
        delete server;
        delete dir;
        delete tmp;
    }
    static int port() { return server->Port(); }

    static test::TempDir* tmp;
    static fs::path* dir;
    static Router* router;  // kept: connection threads may still hold it
    static TestServer* server;
};
test::TempDir* FileTest::tmp = nullptr;
fs::path* FileTest::dir = nullptr;
Router* FileTest::router = nullptr;
TestServer* FileTest::server = nullptr;

// The data file's time as an HTTP date; the tests step one second to either side of it.
constexpr const char* kModified = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST_F(FileTest, WholeFileWithTypeLengthAndDate) {
    auto r = Get(port(), "/file/anything");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 100u);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("Content-Length"), "100");
    EXPECT_EQ(r.Header("Last-Modified"), kModified);
    EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(Get(port(), "/unknown/x").Header("Content-Type"), "image/png");

    test::Client client(port());
    auto head = client.Do("HEAD", "/file/x");
    EXPECT_EQ(head.status, 404);  // File registers GET only
}

TEST_F(FileTest, ConditionalRequests) {
    // Equal or later dates give 304, and one second earlier gives the whole file. A date that
    // cannot be parsed is ignored, as if the header were absent.
    auto same = Get(port(), "/file/x", {{"If-Modified-Since", kModified}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_FALSE(same.Has("Content-Type"));
    EXPECT_EQ(
        Get(port(), "/file/x", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:38 GMT"}}).status,
        304);
    auto older = Get(port(), "/file/x", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}});
    EXPECT_EQ(older.status, 200);
    EXPECT_EQ(older.body.size(), 100u);
    EXPECT_EQ(Get(port(), "/file/x", {{"If-Modified-Since", "garbage"}}).status, 200);
    // The file changed one second after this date, so the precondition fails.
    EXPECT_EQ(
        Get(port(), "/file/x", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}).status,
        412);
}

TEST_F(FileTest, ByteRanges) {
    // Both ends are inclusive, so 10-14 is five bytes, and offset 10 starts a new run of digits at
    // 0.
    auto one = Get(port(), "/file/x", {{"Range", "bytes=10-14"}});
    EXPECT_EQ(one.status, 206);
    EXPECT_EQ(one.body, "01234");
    EXPECT_EQ(one.Header("Content-Range"), "bytes 10-14/100");
    EXPECT_EQ(one.Header("Content-Length"), "5");

    // A suffix range counts from the end: the last 3 of 100 bytes are 97 to 99.
    auto suffix = Get(port(), "/file/x", {{"Range", "bytes=-3"}});
    EXPECT_EQ(suffix.body, "789");
    EXPECT_EQ(suffix.Header("Content-Range"), "bytes 97-99/100");
    EXPECT_EQ(Get(port(), "/file/x", {{"Range", "bytes=95-"}}).body, "56789");
    // An end past the file is cut to the last byte, 99, which leaves two bytes.
    EXPECT_EQ(Get(port(), "/file/x", {{"Range", "bytes=98-500"}}).body, "89");

    auto multi = Get(port(), "/file/x", {{"Range", "bytes=0-1, 5-6"}});
    EXPECT_EQ(multi.status, 206);
    std::string type = multi.Header("Content-Type");
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
    // The server picks the boundary, so it is read from the header before the expected body can be
    // put together.
    std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_EQ(
        multi.body,
        "--" + boundary +
            "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
            "\r\n--" +
            boundary +
            "\r\nContent-Range: bytes 5-6/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56"
            "\r\n--" +
            boundary + "--\r\n");
    // The length covers the part headers and the delimiters, not just the four bytes of data.
    EXPECT_EQ(multi.Header("Content-Length"), std::to_string(multi.body.size()));

    // A range starting past the end cannot be served, and the answer names the full size instead.
    // The reversed range 5-1 is refused with the same status.
    auto outside = Get(port(), "/file/x", {{"Range", "bytes=200-300"}});
    EXPECT_EQ(outside.status, 416);
    EXPECT_EQ(outside.Header("Content-Range"), "bytes */100");
    EXPECT_EQ(Get(port(), "/file/x", {{"Range", "bytes=5-1"}}).status, 416);
    // A range for another version of the file is ignored.
    auto stale = Get(port(), "/file/x",
                     {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 07 Nov 1994 08:49:37 GMT"}});
    // The If-Range date is later than the file's, yet the whole file comes back: the date has to
    // match, not merely be no older.
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(Get(port(), "/file/x", {{"Range", "bytes=0-1"}, {"If-Range", kModified}}).status,
              206);
}

TEST_F(FileTest, MissingFileOrDirectoryIsNotFound) {
    for (const char* target : {"/dir/x", "/missing/x"}) {
        auto r = Get(port(), target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "Not Found") << target;
        EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf8");
    }
}

TEST_F(FileTest, MediaNeverServesOutsideItsRoot) {
    // Backslashes count as separators, so sub\..\inside.txt stays in the root and is served, while
    // one step more leaves it. %2e is a dot, %5c a backslash and %2f a slash. %252e becomes %2e
    // after one decoding and a dot after two, so the doubly encoded paths cover repeated decoding.
    // %25zz turns into %zz, which is no valid escape, and sub is a directory.
    struct Case {
        const char* target;  // sent as it is in the request line
        int status;
        const char* body;
    } cases[] = {
        {"/media/inside.txt", 200, "inside"},
        {"/media/sub/deep.txt", 200, "deep"},
        {"/media/sub/../inside.txt", 200, "inside"},
        {"/media/sub%5c..%5cinside.txt", 200, "inside"},
        {"/media/sub\\..\\inside.txt", 200, "inside"},
        {"/media/../secret.txt", 404, "Not Found"},
        {"/media/../../secret.txt", 404, "Not Found"},
        {"/media/%2e%2e/secret.txt", 404, "Not Found"},
        {"/media/%252e%252e/secret.txt", 404, "Not Found"},
        {"/media/..%5csecret.txt", 404, "Not Found"},
        {"/media/..\\secret.txt", 404, "Not Found"},
        {"/media/%252e%252e%255csecret.txt", 404, "Not Found"},
        {"/media/sub/..%2f..%2fsecret.txt", 404, "Not Found"},
        {"/media/..%00/secret.txt", 404, "Not Found"},
        {"/media/%25zz", 404, "Not Found"},
        {"/media/sub", 404, "Not Found"},
    };
    for (const auto& c : cases) {
        test::Client client(port());
        client.SendRaw(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n");
        auto r = client.Read();
        EXPECT_EQ(r.status, c.status) << c.target;
        // The body is compared too, so a 404 that still carried the secret text would fail.
        EXPECT_EQ(r.body, c.body) << c.target;
    }
}

}  // namespace
}  // namespace tally::web
