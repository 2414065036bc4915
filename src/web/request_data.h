#pragma once
// What the HTTP server knows about one request, behind web::Request. For the framework's
// own files; it brings in Boost.Beast (the WebSocket handshake takes the parsed request).
#include <boost/beast/http.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "web/context.h"

namespace tally::web {

namespace http = boost::beast::http;
using BeastRequest = http::request<http::buffer_body>;
using RequestParser = http::request_parser<http::buffer_body>;

// The connection's side of reading a request body.
class BodySource {
  public:
    virtual ~BodySource() = default;
    // Up to len bytes; 0 at the end of the body. Throws BodyError.
    virtual size_t ReadBody(char* buf, size_t len) = 0;
};

struct RequestData {
    const BeastRequest* message = nullptr;  // method, target, version and header fields
    std::string_view method;
    std::string_view target;
    std::string path;  // the decoded path of the target, without the query
    std::string_view rawQuery;
    std::string remoteAddr;  // "ip:port"
    int fd = -1;             // the connection's socket
    BodySource* body = nullptr;
};

inline const BeastRequest& GetBeastRequest(const Request& r) {
    return *r.Data()->message;
}

// Runs one step of the request parser. Its field storage throws for a header field of
// 64 KiB or more (below the header limit); that is reported as header_limit like any
// other header too large, so no exception leaves a parse.
template <class Step>
boost::system::error_code GuardedParse(Step&& step) {
    try {
        return step();
    } catch (const std::length_error&) {
        return http::error::header_limit;
    }
}

// Bytes put into the parser the way the server reads them (GuardedParse); how many it took.
size_t PutRequestBytes(RequestParser& parser, std::string_view bytes,
                       boost::system::error_code& ec);

// The status of the answer to a request head the parser refused: 431 when it was too
// large, 400 when malformed; 0 when the connection just ends (it closed or timed out).
int HeadErrorStatus(const boost::system::error_code& ec);

// The status refusing a parsed request head whose body cannot be framed safely (RFC 9112
// 6.1): 400 when Transfer-Encoding does not end in exactly one "chunked" or comes with
// HTTP/1.0, 501 for a transfer coding the server does not implement; 0 when the body's
// end is known. The connection closes after such a refusal.
int FramingRefusal(const BeastRequest& message);

// Splits a request target into the decoded path and the raw query; false when the
// path holds a malformed escape.
bool ParseTarget(std::string_view target, std::string& path, std::string_view& rawQuery);

}  // namespace tally::web
