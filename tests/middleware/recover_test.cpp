// A failure escaping a handler becomes a 500 answer: the plain text under "/api" (judged by
// the target as sent), the error page elsewhere; the message and the stack where it was
// thrown go to the log, and the server goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "middleware/middleware.h"
#include "server/context.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tally::middleware {
namespace {

// Runs the test in a directory holding template/500.html (Recover reads it when wrapping).
class RecoverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        test::WriteFile(dir_.dir / "template" / "500.html", "<h1>Ошибка</h1>");
        std::filesystem::current_path(dir_.dir);
    }
    void TearDown() override { std::filesystem::current_path(old_); }

    test::TempDir dir_;
    std::filesystem::path old_;
};

TEST_F(RecoverTest, AFailureBecomesThePageOrThePlainAnswer) {
    auto* r = new web::Router(server::NewRouter());  // left alive for the connection threads
    r->AddMiddleware(Recover);
    auto view = server::View([](server::Context& c) -> web::Error {
        if (c.GetRequest().Target() == "/fine") return c.WriteString(200, "fine");
        throw std::runtime_error("no such table: sessions");
    });
    r->Get("/", view);
    r->Get("/*", view);
    test::TestServer server(*r);
    const struct {
        const char* target;
        const char* type;
        const char* body;
    } cases[] = {
        {"/api/session", "text/plain; charset=utf8", "Internal Server Error"},
        {"/apix", "text/plain; charset=utf8", "Internal Server Error"},
        {"/", "text/html; charset=utf8", "<h1>Ошибка</h1>"},
        {"/reports?x=/api", "text/html; charset=utf8", "<h1>Ошибка</h1>"},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        test::Client client(server.Port());
        test::Response resp = client.Do("GET", c.target);
        EXPECT_EQ(resp.status, 500) << c.target;
        EXPECT_EQ(resp.Header("Content-Type"), c.type) << c.target;
        EXPECT_EQ(resp.body, c.body) << c.target;
    }
    EXPECT_EQ(test::Client(server.Port()).Do("GET", "/fine").body, "fine");
    std::string log = ::testing::internal::GetCapturedStderr();
    // The message, then the stack where it was thrown: under the handler Recover wraps.
    size_t at = log.find("no such table: sessions\n 0# ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("tally::middleware::Recover", at), std::string::npos) << log;
}

}  // namespace
}  // namespace tally::middleware
