// The CSRF middleware over a real server: a token handed out in the header and the
// cookie, state-changing requests let through only with the cookie's token in the
// header, and the refused ones never reaching the handler.
#include "web/middlewares/csrf.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/http_client.h"
#include "toolbox/rand.h"

namespace tally::web {
namespace {

using test::TestServer;

// The server is declared after the router, so it is destroyed first and stops serving before the
// router it refers to goes away.
class CSRFTest : public testing::Test {
  protected:
    void SetUp() override {
        router.AddMiddleware(middlewares::CSRF{});
        // The comma operator counts the call and then returns what WriteOK gives, so a request the
        // middleware stops leaves the counter as it was.
        router.Get("/", web::View([this](Context& c) { return handled++, c.WriteOK(); }));
        // Each of these methods gets a real route, so a 403 in the tests comes from the middleware
        // and not from a missing route, and a passing request has a handler to count it.
        for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "TRACE"}) {
            router.Route(method, "/",
                         web::View([this](Context& c) { return handled++, c.WriteOK(); }));
        }
        // Constructing the server starts it, so this comes after the middleware and the routes are
        // in place.
        server = std::make_unique<TestServer>(router);
    }

    Router router;
    std::unique_ptr<TestServer> server;
    // Atomic because the handlers run on the server's side while the test thread reads the count.
    std::atomic<int> handled{0};
};

TEST_F(CSRFTest, FirstAnswerHandsOutANewToken) {
    auto r = test::Get(server->Port(), "/");
    EXPECT_EQ(r.status, 200);
    std::string token = r.Header("X-Csrf-Token");
    EXPECT_EQ(token.size(), 32u);
    // find_first_not_of gives npos when no character lies outside the alphabet.
    EXPECT_EQ(token.find_first_not_of(toolbox::kRandAlphabet), std::string::npos) << token;
    // The whole value is compared, so this also fixes the order of the attributes and that no
    // others are sent by default.
    EXPECT_EQ(r.Header("Set-Cookie"), "_csrf=" + token + "; Path=/; Max-Age=86400");
    // The header is written in canonical form.
    bool canonical = false;
    // Header() looks names up without regard to case and would accept any spelling, so the raw
    // field names are walked here.
    for (const auto& field : r.headers) canonical |= field.name_string() == "X-Csrf-Token";
    EXPECT_TRUE(canonical);
    EXPECT_NE(test::Get(server->Port(), "/").Header("X-Csrf-Token"),
              token);  // a fresh one each time
}

TEST_F(CSRFTest, StateChangingRequestsNeedTheCookiesTokenInTheHeader) {
    // 32 characters, the length the middleware gives its own tokens by default.
    const std::string token = "Abc123Abc123Abc123Abc123Abc123Ab";
    const std::string cookie = "_csrf=" + token;
    struct Case {
        const char* what;
        const char* method;
        std::map<std::string, std::string> headers;
        bool passes;
    };
    // The refused values are near misses: dropping the first character and adding an x keeps the
    // length at 32 with other contents, while substr(0, 31) is right but one character short. An
    // empty cookie with an empty header is equal on both sides and must still be refused, so
    // equality alone is not enough.
    std::vector<Case> cases = {
        {"matching header", "POST", {{"Cookie", cookie}, {"X-CSRF-Token", token}}, true},
        {"header name in lower case", "PUT", {{"Cookie", cookie}, {"x-csrf-token", token}}, true},
        {"other cookies around",
         "DELETE",
         {{"Cookie", "a=1; " + cookie + "; b=2"}, {"X-CSRF-Token", token}},
         true},
        {"another token",
         "POST",
         {{"Cookie", cookie}, {"X-CSRF-Token", token.substr(1) + "x"}},
         false},
        {"a prefix of the token",
         "POST",
         {{"Cookie", cookie}, {"X-CSRF-Token", token.substr(0, 31)}},
         false},
        {"no header", "PATCH", {{"Cookie", cookie}}, false},
        {"empty header", "POST", {{"Cookie", cookie}, {"X-CSRF-Token", ""}}, false},
        {"no cookie", "POST", {{"X-CSRF-Token", token}}, false},
        {"empty cookie and empty header",
         "POST",
         {{"Cookie", "_csrf="}, {"X-CSRF-Token", ""}},
         false},
        {"GET without header", "GET", {}, true},
        {"HEAD without header", "HEAD", {}, true},
        {"OPTIONS without header", "OPTIONS", {}, true},
        {"TRACE without header", "TRACE", {}, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter runs on over all cases, so each one looks at the difference. Do returns
        // after the answer has been read, and by then a handler that was let through has already
        // counted.
        int before = handled;
        test::Client client(server->Port());
        auto r = client.Do(c.method, "/", c.headers);
        EXPECT_EQ(handled - before, c.passes ? 1 : 0);
        if (c.passes) {
            EXPECT_EQ(r.status, 200);
            std::string sent = r.Header("X-Csrf-Token");
            // Without a cookie there is no known token to expect, so those cases only check that
            // the header and the cookie of the answer agree.
            if (c.headers.count("Cookie")) {
                EXPECT_EQ(sent, token);  // the cookie's token, renewed
            }
            EXPECT_EQ(r.Header("Set-Cookie"), "_csrf=" + sent + "; Path=/; Max-Age=86400");
        } else {
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body, "invalid csrf token");
            EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf8");
            // A refusal must not hand out a cookie.
            EXPECT_FALSE(r.Has("Set-Cookie"));
        }
    }
}

TEST_F(CSRFTest, TokenFromTheFirstAnswerOpensTheNextPost) {
    // The client keeps no cookies, so the test copies the token into both the Cookie header and
    // the token header itself.
    test::Client client(server->Port());
    auto first = client.Do("GET", "/");
    std::string token = first.Header("X-Csrf-Token");
    auto post =
        client.Do("POST", "/", {{"Cookie", "_csrf=" + token}, {"X-CSRF-Token", token}}, "{}");
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.body, "OK");
}

TEST(CSRFSettings, OwnNamesAttributesAndFormField) {
    Router router;
    middlewares::CSRF csrf;
    // All settings are made before the middleware is handed to the router.
    csrf.TokenLength = 8;
    csrf.TokenLookup = "x-my-token";
    csrf.AllowForm = true;
    csrf.CookieName = "tok";
    csrf.CookieDomain = "example.com";
    csrf.CookiePath = "/app";
    csrf.CookieMaxAge = 60;
    csrf.CookieSecure = true;
    csrf.CookieHTTPOnly = true;
    csrf.CookieSameSite = SameSite::Strict;
    router.AddMiddleware(csrf);
    router.Get("/", web::View([](Context& c) { return c.WriteOK(); }));
    router.Post("/", web::View([](Context& c) { return c.WriteOK(); }));
    TestServer server(router);

    auto r = test::Get(server.Port(), "/");
    // The lookup name was set in lower case; finding it here relies on header names being compared
    // without case.
    std::string token = r.Header("X-My-Token");
    EXPECT_EQ(token.size(), 8u);
    EXPECT_EQ(r.Header("Set-Cookie"),
              "tok=" + token +
                  "; Path=/app; Domain=example.com; Max-Age=60; HttpOnly; Secure; SameSite=Strict");

    test::Client client(server.Port());
    // These requests carry no token header, so the token can only come from the form field, which
    // has the same name as the lookup header.
    std::map<std::string, std::string> form = {
        {"Cookie", "tok=" + token}, {"Content-Type", "application/x-www-form-urlencoded"}};
    EXPECT_EQ(client.Do("POST", "/", form, "a=1&x-my-token=" + token).status, 200);
    EXPECT_EQ(client.Do("POST", "/", form, "x-my-token=wrong").status, 403);
    // With forms allowed, the query string is accepted as a source too, here on a POST without a
    // body.
    EXPECT_EQ(client.Do("POST", "/?x-my-token=" + token, {{"Cookie", "tok=" + token}}).status, 200);
    // The smallest body with one field: the delimiter lines are the boundary b from the
    // Content-Type with two dashes in front, and the last one has two more behind it.
    std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"x-my-token\"\r\n\r\n" +
                            token + "\r\n--b--\r\n";
    EXPECT_EQ(
        client
            .Do("POST", "/",
                {{"Cookie", "tok=" + token}, {"Content-Type", "multipart/form-data; boundary=b"}},
                multipart)
            .status,
        200);
}

}  // namespace
}  // namespace tally::web
