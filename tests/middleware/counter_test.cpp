// The counter middleware hands the handler a copy of the counter: the table may change while
// the request runs. An unknown serial number never reaches the handler.
#include <gtest/gtest.h>

#include "config/config.h"
#include "counters/table.h"
#include "middleware/middleware.h"
#include "server/context.h"
#include "support/http_client.h"

namespace tally::middleware {
namespace {

TEST(CounterMiddleware, HandlerGetsACopyThatOutlivesTheTableEntry) {
    counters::Table().Put("S1", counters::Counter{.Name = "Вход", .SerialNumber = "S1"});
    auto* r = new web::Router(server::NewRouter());  // left alive for the connection threads
    r->AddMiddleware(Counter);
    r->Delete("/c/:serial", server::View([](server::Context& c) {
                  // another request removes the counter meanwhile
                  counters::Table().Remove(std::string(c.Route("serial")));
                  return c.WriteString(200, c.Counter->Name + "/" + c.Counter->SerialNumber);
              }));
    test::TestServer server(*r);
    const struct {
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"/c/S1", 200, "Вход/S1"},
        {"/c/S1", 400, "Bad Request"},  // gone now
        {"/c/s1", 400, "Bad Request"},  // serial numbers are compared exactly
        {"/c/S", 400, "Bad Request"},
    };
    for (const auto& c : cases) {
        test::Client client(server.Port());
        auto resp = client.Do("DELETE", c.target);
        EXPECT_EQ(resp.status, c.status) << c.target;
        EXPECT_EQ(resp.body, c.body) << c.target;
    }
}

}  // namespace
}  // namespace tally::middleware
