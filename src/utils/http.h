#pragma once
// A small HTTP(S) client on libcurl for talking to devices, and the plain text download.
//
//   utils::HTTPClient client(std::chrono::seconds(3));   // whole-exchange time-out
//   utils::HTTPResponse r = client.Get("https://10.0.0.5:3000/countersign");
//   if (r.Answered()) use(r.status, r.body);
//   else if (r.failure == utils::HTTPFailure::Refused) ...;
//
// A client may be used from any number of threads at once. Kept-alive connections are
// reused: each request borrows an idle libcurl handle (which keeps its connections open)
// and returns it afterwards. Proxies are never used, whatever the environment says.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "toolbox/mutex.h"

namespace tally::utils {

// Why a request got no answer.
enum class HTTPFailure {
    None,      // an answer came (of any status)
    Refused,   // the host rejected the connection attempt
    TimedOut,  // the exchange took longer than the client's time-out
    Other,     // anything else: a bad URL, no route, TLS failure, a broken connection
};

struct [[nodiscard]] HTTPResponse {
    HTTPFailure failure = HTTPFailure::None;
    std::string error;  // what went wrong, when no answer came
    long status = 0;
    std::string body;

    bool Answered() const { return failure == HTTPFailure::None; }
};

// One file sent as a multipart/form-data body (the boundary is chosen at random).
struct HTTPFilePart {
    std::string field;
    std::string fileName;
    std::string contentType;
    std::string content;
    // When set, the content is read from this file during the transfer instead (a large
    // upload need not sit in memory).
    std::string path;
};

struct HTTPRequest {
    std::string method = "GET";  // GET or POST
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    // The body of a POST. Without a "Content-Type" in `headers` none is sent.
    std::optional<std::string> body;
    std::optional<HTTPFilePart> file;  // a multipart POST instead of `body`
};

class HTTPClient {
  public:
    // `verifyCertificates` false accepts any certificate: devices present self-signed ones.
    explicit HTTPClient(std::chrono::milliseconds timeout, bool verifyCertificates = false);
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    HTTPResponse Do(const HTTPRequest& request);
    HTTPResponse Get(const std::string& url) {
        HTTPRequest request;
        request.url = url;
        return Do(request);
    }

    std::chrono::milliseconds Timeout() const { return timeout_; }

  private:
    void* borrow();
    void giveBack(void* handle);

    const std::chrono::milliseconds timeout_;
    const bool verify_;
    toolbox::Mutex mutex_;
    std::vector<void*> idle_ GUARDED_BY(mutex_);  // CURL* handles with their kept-alive connections
};

// GET of `url`: the whole body of any answer, whatever its status (an empty body is an
// empty text); none when no answer came.
[[nodiscard]] std::optional<std::string> HTTPGetText(HTTPClient& client, const std::string& url);

// Largest answer body accepted; a longer one fails the request.
inline constexpr std::size_t kHTTPBodyLimit = 64u << 20;

}  // namespace tally::utils
