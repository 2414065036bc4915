// The server's request context over the framework: one server Context per request, shared
// by the server's middlewares and handlers; RunServer's start-up failure.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "server/context.h"
#include "server/http.h"
#include "support/http_client.h"

namespace tally::server {
namespace {

std::atomic<const void*> seenByMiddleware{nullptr};

// Marks the request as logged in, the way the session middleware does.
web::View loginMiddleware(web::View next) {
    return webView([next](Context& c) {
        c.IsAuth = true;
        seenByMiddleware = &c;
        return next(c);
    });
}

web::Error whoAmI(Context& c) {
    return c.WriteString(200,
                         fmt::format("auth={} same={}", c.IsAuth, seenByMiddleware.load() == &c));
}

struct AuthViewer : Viewer {
    View AsView() override {
        return
            [](Context& c) { return c.WriteString(200, c.IsAuth ? "viewer auth" : "viewer anon"); };
    }
};

TEST(ServerContext, HandlersShareTheContextTheMiddlewaresFilled) {
    auto* r = new web::Router(NewRouter());  // left alive for the connection threads
    r->Get("/plain",
           View([](Context& c) { return c.WriteString(200, c.IsAuth ? "auth" : "anon"); }));
    r->Get("/framework", [](web::Context& c) {
        return c.WriteString(200, dynamic_cast<Context*>(&c) ? "server" : "framework");
    });
    r->AddMiddleware(loginMiddleware);
    r->Get("/who", whoAmI);  // a plain function of the server's context
    r->Get("/lambda",
           [](Context& c) -> web::Error { return c.WriteString(200, c.IsAuth ? "auth" : "anon"); });
    r->Get("/viewer", AuthViewer{});
    r->Get("/route/:serial",
           [](Context& c) -> web::Error { return c.WriteString(200, c.Route("serial")); });

    test::TestServer server(*r);
    auto get = [&](const char* target) { return test::Get(server.Port(), target).body; };
    EXPECT_EQ(get("/plain"), "anon");
    EXPECT_EQ(get("/framework"), "framework");
    EXPECT_EQ(get("/who"), "auth=true same=true");
    EXPECT_EQ(get("/lambda"), "auth");
    EXPECT_EQ(get("/viewer"), "viewer auth");
    EXPECT_EQ(get("/route/ab12"), "ab12");
}

TEST(ServerContextDeathTest, TakenPortEndsTheProgramWithTheError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Holding the port on loopback makes the all-interfaces bind fail without ever listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string port = std::to_string(ntohs(addr.sin_port));
    web::Router r = NewRouter();
    // The death test runs in a fresh process, which holds a port of its own.
    EXPECT_EXIT(
        RunServer(r, port), testing::ExitedWithCode(1),
        "serve http on 0.0.0.0:[0-9]+\n.*listen tcp 0.0.0.0:[0-9]+: bind: Address already in use");
    ::close(fd);
}

}  // namespace
}  // namespace tally::server
