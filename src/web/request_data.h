#pragma once
// What the HTTP server knows about one request, behind web::Request. For the framework's
// own files; it brings in Boost.Beast (the WebSocket handshake takes the parsed request).
#include <boost/beast/http.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "web/context.h"

namespace tally::web {

namespace http = boost::beast::http;
using BeastRequest = http::request<http::buffer_body>;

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

// Splits a request target into the decoded path and the raw query; false when the
// path holds a malformed escape.
bool ParseTarget(std::string_view target, std::string& path, std::string_view& rawQuery);

}  // namespace tally::web
