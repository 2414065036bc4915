// libFuzzer target for reading an HTTP request the way the server does.
//
// Input: the bytes a client sends. They go through the server's header parser (with its
// header limit, as the server puts them: no exception may leave it), the server's framing
// check, the body with its chunked trailer, then the target is split and decoded, and the
// request is dispatched through a router whose views read everything a handler may ask of
// a request: headers, cookies, query values, the URI, the real IP, the host and the parsed
// user agent. Checks that none of it crashes, that a refused head gets an answer the
// server knows, that a served request with Transfer-Encoding is read as chunked (so its
// body can never run as the next request), that a decoded path is rooted (or "*"), and
// that the raw query is a piece of the target.
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/context_state.h"
#include "web/request_data.h"
#include "web/router.h"
#include "web/server.h"
#include "web/useragent.h"

namespace {

using namespace tally::web;

// Collects the response, so views can write as they would to a connection.
class NullWriter : public ResponseWriter {
  public:
    Headers& Header() override { return headers_; }
    void WriteHeader(int code) override { status_ = code; }
    Error Write(std::string_view data) override {
        written_ += data.size();
        return {};
    }

  private:
    Headers headers_;
    int status_ = 0;
    size_t written_ = 0;
};

// Everything a view may read about the request, folded into one value the compiler keeps.
Error readAll(Context& c) {
    const Request& r = c.GetRequest();
    size_t sink = r.Header("Host").size() + r.HeaderValues("Accept-Encoding").size();
    sink += static_cast<size_t>(r.ContentLength() + 1);
    if (auto cookie = r.Cookie("session")) sink += cookie->size();
    sink += r.Query("from").size() + r.Query("name").size();
    sink += c.RequestURI().size() + c.RequestRealIP().size();
    auto [host, port] = c.RequestHost();
    sink += host.size() + port.size();
    UserAgent& ua = c.RequestUserAgent();
    sink += ua.Name().size() + ua.Version().size() + ua.OS().size() + ua.Mobile();
    for (const auto& [name, value] : c.RouteAll()) sink += name.size() + value.size();
    c.Header().Set("X-Sink", std::to_string(sink));
    return c.Write("ok");
}

Router& router() {
    static Router* r = [] {
        auto* r = new Router;
        for (const char* p : {"/", "/static/*", "/api/session", "/api/counters/:serial/lines",
                              "/api/reports/#id/export/:format", "/t/#n/*"}) {
            r->Get(p, readAll);
            r->Post(p, readAll);
            r->Put(p, readAll);
        }
        r->NotFound(readAll);
        return r;
    }();
    return *r;
}

// Reads the body as the server does, through the trailer, until the input ends.
void readBody(RequestParser& parser, std::string_view rest) {
    char buf[4096];
    while (!parser.is_done() && !rest.empty()) {
        parser.get().body().data = buf;
        parser.get().body().size = sizeof buf;
        boost::system::error_code ec;
        size_t used = PutRequestBytes(parser, rest, ec);
        if (ec == boost::beast::http::error::need_buffer) ec = {};
        if (ec) return;  // a broken body or a trailer too large: the request fails
        if (used == 0 && parser.get().body().size == sizeof buf) return;
        rest.remove_prefix(used);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RequestParser parser;
    parser.header_limit(static_cast<uint32_t>(ServerOptions{}.MaxHeaderBytes));
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t used = PutRequestBytes(parser, input, ec);
    if (ec) {
        int status = HeadErrorStatus(ec);
        if (status != 0 && status != 400 && status != 431) std::abort();
        return 0;
    }
    if (!parser.is_header_done()) return 0;
    const BeastRequest& msg = parser.get();
    if (int status = FramingRefusal(msg)) {
        if (status != 400 && status != 501) std::abort();
        return 0;
    }
    if (msg.count(boost::beast::http::field::transfer_encoding) && !parser.chunked()) std::abort();

    RequestData rd;
    rd.message = &msg;
    auto m = msg.method_string();
    rd.method = std::string_view(m.data(), m.size());
    auto t = msg.target();
    rd.target = std::string_view(t.data(), t.size());
    rd.remoteAddr = "127.0.0.1:40000";
    if (!ParseTarget(rd.target, rd.path, rd.rawQuery)) return 0;
    if (rd.path != "*" && (rd.path.empty() || rd.path.front() != '/')) std::abort();
    if (!rd.rawQuery.empty() &&
        (rd.rawQuery.data() < rd.target.data() ||
         rd.rawQuery.data() + rd.rawQuery.size() > rd.target.data() + rd.target.size()))
        std::abort();

    NullWriter w;
    router().ServeHTTP(w, Request(&rd));
    readBody(parser, input.substr(used));
    return 0;
}
