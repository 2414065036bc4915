// The context's write operations and request readers, spoken to over real sockets.
#include <gtest/gtest.h>

#include <mutex>

#include "support/http_client.h"

namespace tally::web {
namespace {

using test::Get;
using test::TestServer;

struct Text {
    std::string Text;
    static constexpr auto jsonFields() { return std::tuple{json::Field{"Text", &Text::Text}}; }
};

// Encodes itself. Its bytes are sent exactly as written, without the newline that ends the other
// JSON answers.
struct OwnJSON {
    Error MarshalJSON(std::string& out) const {
        out = "[1,2]";
        return {};
    }
};

// RequestJSONForm fills the form through jsonFields and then calls Check, whose result becomes its
// own when decoding succeeded.
struct NameForm {
    std::string Name;
    static constexpr auto jsonFields() { return std::tuple{json::Field{"name", &NameForm::Name}}; }
    // Trims spaces in place, so the view sees the trimmed name, and refuses a name with nothing
    // left.
    bool Check() {
        while (!Name.empty() && Name.front() == ' ') Name.erase(0, 1);
        while (!Name.empty() && Name.back() == ' ') Name.pop_back();
        return !Name.empty();
    }
};

// Guards lastError, which a view writes on a server thread and a test reads on its own.
std::mutex errorMu;
std::string lastError;

// Builds the routes once, on first use, with one path under /op/ for each operation tested. The
// router is never deleted, so it outlives the server and any connection thread still using it.
Router& opsRouter() {
    static Router* r = [] {
        auto* r = new Router;
        auto op = [r](const char* name, View v) {
            r->Get(std::string("/op/") + name, std::move(v));
        };
        op("ok", [](Context& c) { return c.WriteOK(); });
        op("created", [](Context& c) { return c.WriteCreated(); });
        op("created-int", [](Context& c) { return c.WriteCreatedInt(42); });
        op("created-int64", [](Context& c) { return c.WriteCreatedInt64(int64_t(1) << 40); });
        op("created-string", [](Context& c) { return c.WriteCreatedString("made"); });
        // A 204 answer has no body, so the Write after it must fail. The message is kept for
        // DetailsOfSomeOperations to compare.
        op("no-content", [](Context& c) {
            EXPECT_FALSE(c.WriteNoContent());
            std::lock_guard lock(errorMu);
            lastError = c.Write("x").Message();
            return Error();
        });
        op("bad-request", [](Context& c) { return c.WriteBadRequest(); });
        op("error", [](Context& c) { return c.WriteError("Неверный запрос"); });
        op("unauthorized", [](Context& c) { return c.WriteUnauthorized(); });
        op("forbidden", [](Context& c) { return c.WriteForbidden(); });
        op("not-found", [](Context& c) { return c.WriteNotFound(); });
        op("too-large", [](Context& c) { return c.WriteTooLarge(); });
        op("redirect", [](Context& c) { return c.WriteRedirect("/login", false); });
        op("redirect-permanent", [](Context& c) { return c.WriteRedirect("/login", true); });
        op("json", [](Context& c) { return c.WriteJSON(200, Text{"a<b"}); });
        op("ok-json", [](Context& c) { return c.WriteOKJSON(std::vector<int>{1}); });
        op("created-json", [](Context& c) { return c.WriteCreatedJSON(Text{"x"}); });
        op("error-json", [](Context& c) { return c.WriteErrorJSON(Text{"x"}); });
        op("own-json", [](Context& c) { return c.WriteOKJSON(OwnJSON{}); });
        op("html", [](Context& c) { return c.WriteHTML(200, "<b>hi</b>"); });
        op("html-bytes", [](Context& c) { return c.WriteHTMLBytes(201, "<i>"); });
        op("string", [](Context& c) { return c.WriteString(202, "text"); });
        op("stringf", [](Context& c) { return c.WriteStringf(200, "{}-{}", 7, "a"); });
        op("status", [](Context& c) { return c.WriteStatus(500); });
        // 299 has no standard reason text, so the body is empty.
        op("status-unknown", [](Context& c) { return c.WriteStatus(299); });
        op("bytes", [](Context& c) { return c.WriteBytes(200, "\x89PNG\r\n\x1a\nrest"); });
        // WriteHeader fixes the status at 201, so the 500 is dropped and only its "x" is sent. The
        // arguments are formatted before the last Write, which is why the count reads 1:
        // "x|201|1".
        op("second-status", [](Context& c) {
            c.WriteHeader(201);
            EXPECT_FALSE(c.WriteString(500, "x"));
            return c.Write(fmt::format("|{}|{}", c.StatusCode(), c.Writed()));
        });
        op("nothing", [](Context&) { return Error(); });
        // The source fills at most len bytes per call and returns how many; 0 ends the stream. It
        // changes left by reference, so it may run only while this view is still on the stack.
        op("stream", [](Context& c) {
            size_t left = 100000;
            return c.WriteStream(200, "text/csv", [&left](char* buf, size_t len) {
                size_t n = std::min(len, left);
                std::fill(buf, buf + n, 'x');
                left -= n;
                return n;
            });
        });
        op("real-ip", [](Context& c) { return c.WriteString(200, c.RequestRealIP()); });
        op("uri", [](Context& c) { return c.WriteString(200, c.RequestURI()); });
        op("cookie", [](Context& c) {
            c.SetCookie(Cookie{.Name = "_csrf", .Value = "tok", .Path = "/", .MaxAge = 86400});
            auto v = c.GetRequest().Cookie("b");
            return c.WriteString(200, v ? std::string(*v) : "none");
        });
        // Reports the route values, status and byte count as they stand before this view writes
        // anything. On a fresh context all five are 0.
        op("fresh", [](Context& c) {
            return c.WriteString(200,
                                 fmt::format("{} {} {} {} {}", c.RouteAll().size(), c.RouteInt("n"),
                                             c.RouteTail().size(), c.StatusCode(), c.Writed()));
        });
        // Fills a named value, an integer and a tail, so that there is something to leak into the
        // next request.
        r->Get("/vals/:a/#n/*", [](Context& c) { return c.WriteString(200, "set"); });
        r->Post("/form", [](Context& c) {
            NameForm form;
            bool ok = c.RequestJSONForm(form);
            return c.WriteString(200, fmt::format("{} [{}]", ok, form.Name));
        });
        return r;
    }();
    return *r;
}

class ContextTest : public testing::Test {
  protected:
    // One server serves the whole suite; the tests share it through the static pointer.
    static void SetUpTestSuite() { server = new TestServer(opsRouter()); }
    static void TearDownTestSuite() { delete server; }
    static int port() { return server->Port(); }
    static TestServer* server;
};
TestServer* ContextTest::server = nullptr;

// The context's own types say "utf8" without a hyphen. "utf-8" appears only where the server
// guesses the type, which tells the two apart in the table below.
constexpr const char* kPlain = "text/plain; charset=utf8";
constexpr const char* kJSON = "application/json; charset=utf8";
constexpr const char* kHTML = "text/html; charset=utf8";

TEST_F(ContextTest, WriteOperationsAnswerWithTheirStatusTypeAndBody) {
    struct Case {
        const char* op;
        int status;
        const char* type;  // "" for no Content-Type header
        std::string body;
    } cases[] = {
        {"ok", 200, kPlain, "OK"},
        {"created", 201, kPlain, "Created"},
        {"created-int", 201, kPlain, "42"},
        {"created-int64", 201, kPlain, "1099511627776"},
        {"created-string", 201, kPlain, "made"},
        {"no-content", 204, "", ""},
        {"bad-request", 400, kPlain, "Bad Request"},
        {"error", 400, kPlain, "Неверный запрос"},
        {"unauthorized", 401, kPlain, "Unauthorized"},
        {"forbidden", 403, kPlain, "Forbidden"},
        {"not-found", 404, kPlain, "Not Found"},
        {"too-large", 413, kPlain, "Request Entity Too Large"},
        {"redirect", 302, kPlain, "Found"},
        {"redirect-permanent", 301, kPlain, "Moved Permanently"},
        {"json", 200, kJSON, "{\"Text\":\"a\\u003cb\"}\n"},
        {"ok-json", 200, kJSON, "[1]\n"},
        {"created-json", 201, kJSON, "{\"Text\":\"x\"}\n"},
        {"error-json", 400, kJSON, "{\"Text\":\"x\"}\n"},
        {"own-json", 200, kJSON, "[1,2]"},
        {"html", 200, kHTML, "<b>hi</b>"},
        {"html-bytes", 201, kHTML, "<i>"},
        {"string", 202, kPlain, "text"},
        {"stringf", 200, kPlain, "7-a"},
        {"status", 500, kPlain, "Internal Server Error"},
        {"status-unknown", 299, kPlain, ""},
        // Left as it is by the operation; the server guesses it from the bytes.
        {"bytes", 200, "image/png", "\x89PNG\r\n\x1a\nrest"},
        // The first status stays; the second content type has no effect.
        {"second-status", 201, "text/plain; charset=utf-8", "x|201|1"},
        {"nothing", 200, "", ""},
    };
    // Sharing the connection also checks the framing: an answer whose length was wrong would spoil
    // the one read after it.
    test::Client client(port());  // all on one kept-alive connection
    for (const auto& c : cases) {
        auto r = client.Do("GET", std::string("/op/") + c.op);
        EXPECT_EQ(r.status, c.status) << c.op;
        EXPECT_EQ(r.Header("Content-Type"), c.type) << c.op;
        EXPECT_EQ(r.body, c.body) << c.op;
    }
}

TEST_F(ContextTest, DetailsOfSomeOperations) {
    auto redirect = Get(port(), "/op/redirect");
    EXPECT_EQ(redirect.Header("Location"), "/login");
    auto own = Get(port(), "/op/own-json");
    EXPECT_EQ(own.Header("Content-Length"), "5");
    {
        // The message was left by the no-content request of the previous test, so that test must
        // run first in the same process.
        std::lock_guard lock(errorMu);
        EXPECT_EQ(lastError, "http: request method or response status code does not allow body");
    }
    auto stream = Get(port(), "/op/stream");
    EXPECT_EQ(stream.Header("Content-Type"), "text/csv");
    // The length isn't known when the headers are sent, so the body goes out in chunks.
    EXPECT_EQ(stream.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(stream.body, std::string(100000, 'x'));
}

// X-Real-IP wins over X-Forwarded-For. The latter is cut at a comma followed by a space, so a list
// without spaces comes back whole. With neither header the peer's own address is used.
TEST_F(ContextTest, RequestRealIPAndURI) {
    struct Case {
        std::map<std::string, std::string> headers;
        const char* want;
    } cases[] = {
        {{{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1"},
        {{{"X-Forwarded-For", "10.0.0.1,10.0.0.2"}}, "10.0.0.1,10.0.0.2"},
        {{{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}, {"X-Real-IP", "10.9.9.9"}}, "10.9.9.9"},
        {{}, "127.0.0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(Get(port(), "/op/real-ip", c.headers).body, c.want);
    // The URI route has its own path, so the query shows in it.
    auto* r = new Router;  // left alive: connection threads may outlive the test
    r->Get("/a", [](Context& c) { return c.WriteString(200, c.RequestURI()); });
    r->Get("/a b", [](Context& c) { return c.WriteString(200, c.RequestURI()); });
    TestServer s(*r);
    EXPECT_EQ(Get(s.Port(), "/a?b=1").body, "/a?b=1");
    EXPECT_EQ(Get(s.Port(), "/a").body, "/a");
    // The path is decoded but the query is left as it was sent: %20 becomes a space before the "?"
    // and stays %20 after it.
    EXPECT_EQ(Get(s.Port(), "/a%20b?x=%20").body, "/a b?x=%20");
}

TEST_F(ContextTest, CookiesAndPooledStateIsFreshForEveryRequest) {
    // The quotes around a cookie value aren't part of it: b="two" reads as two.
    auto r = Get(port(), "/op/cookie", {{"Cookie", "a=1; b=\"two\""}});
    EXPECT_EQ(r.body, "two");
    EXPECT_EQ(r.Header("Set-Cookie"), "_csrf=tok; Path=/; Max-Age=86400");
    EXPECT_EQ(Get(port(), "/op/cookie").body, "none");

    // Both requests use one client, so the second can be served with the context the first one
    // filled. A value not reset in between would show as a number other than 0.
    test::Client client(port());
    EXPECT_EQ(client.Do("GET", "/vals/x/5/tail").body, "set");
    EXPECT_EQ(client.Do("GET", "/op/fresh").body, "0 0 0 0 0");
}

TEST_F(ContextTest, RequestJSONFormDecodesThenChecks) {
    test::Client client(port());
    // Keys match whatever their case, unknown keys are ignored, and so is text after the object.
    // Check then trims the spaces around the name.
    EXPECT_EQ(client.Do("POST", "/form", {}, R"({"NAME":"  Зал  ","other":1} trailing)").body,
              "true [Зал]");
    // This decodes well but is refused by Check. The bodies below fail in decoding, which leaves
    // the name empty.
    EXPECT_EQ(client.Do("POST", "/form", {}, R"({"name":"   "})").body, "false []");
    EXPECT_EQ(client.Do("POST", "/form", {}, R"({"name":)").body, "false []");
    EXPECT_EQ(client.Do("POST", "/form", {}, "").body, "false []");
    EXPECT_EQ(client.Do("POST", "/form", {}, R"({"name":5})").body, "false []");
}

TEST(Cookie, SerialisedForm) {
    // A value with a space is written in quotes. Max-Age and Secure, left unset, don't appear.
    Cookie c{.Name = "session_id", .Value = "a b", .Path = "/", .HttpOnly = true};
    c.Expires = std::chrono::sys_seconds(std::chrono::seconds(784111777));
    EXPECT_EQ(c.String(),
              "session_id=\"a b\"; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT; HttpOnly");
    // A negative MaxAge is written as Max-Age=0, which makes the browser drop the cookie at once,
    // and the leading dot of the domain is removed.
    Cookie all{.Name = "x",
               .Value = "v",
               .Domain = ".example.org",
               .MaxAge = -1,
               .Secure = true,
               .SameSite = SameSite::Strict};
    EXPECT_EQ(all.String(), "x=v; Domain=example.org; Max-Age=0; Secure; SameSite=Strict");
    // A name with a space isn't valid, and the whole cookie becomes an empty string.
    EXPECT_EQ(Cookie{.Name = "bad name"}.String(), "");
}

TEST(Headers, CanonicalNamesAndCaseInsensitiveLookup) {
    Headers h;
    // Names are stored in canonical form, so both spellings are one header. Add puts a second
    // value beside the first, while the later Set replaces both with "c".
    h.Set("x-csrf-token", "a");
    h.Add("X-CSRF-TOKEN", "b");
    EXPECT_EQ(h.At(0).name, "X-Csrf-Token");
    EXPECT_EQ(h.Values("X-Csrf-Token").size(), 2u);
    h.Set("X-Csrf-Token", "c");
    EXPECT_EQ(h.Values("x-csrf-token"), std::vector<std::string_view>{"c"});
    h.Del("X-CSRF-Token");
    EXPECT_FALSE(h.Has("x-csrf-token"));
}

}  // namespace
}  // namespace tally::web
