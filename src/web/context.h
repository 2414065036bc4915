#pragma once
// The request context: one per request, taken from a pool by the router and given back
// when the handler has returned. It reads the request (headers, cookies, route values,
// the body on demand) and writes the answer through a fixed vocabulary of operations
// (WriteOK, WriteJSON, WriteFile, ...), each with its status, content type and body.
//
// `Context` is a light handle around the pooled state of one request. A wrapper type of
// the application may derive from it (copying the handle) to add its own fields; every
// operation then stays available on the wrapper under the same name. The wrapper registers
// itself with SetWrapper, and Wrapper() then finds it from any handle of the request
// without a type test.
//
// The request body is never read before the handler asks for it: ReadBody / Body()
// pull it from the socket in pieces, so a refused request never buffers its body and a
// large upload never has to sit in memory whole.
#include <fmt/format.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "web/headers.h"

namespace tally::web {

// An error value: empty on success, otherwise it carries a message. It cannot be dropped
// silently: act on it, return it, or cast it to void with a comment saying why.
class [[nodiscard]] Error {
  public:
    Error() = default;
    Error(std::string message) : failed_(true), message_(std::move(message)) {}
    Error(const char* message) : failed_(true), message_(message) {}
    explicit operator bool() const { return failed_; }
    const std::string& Message() const { return message_; }

  private:
    bool failed_ = false;
    std::string message_;
};

// Raised by body readers when the body cannot be read: the connection broke or timed
// out, or its framing (chunked encoding, declared length) is malformed.
struct BodyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A source of bytes: fills up to `len` bytes into `buf` and returns how many; 0 means the
// end. Throws (BodyError or any std::exception) when it cannot read.
// The multipart form parser reads the request body through this (Context::Body()).
using Reader = std::function<size_t(char* buf, size_t len)>;

// What Hijack hands over: the raw connection, now owned by the caller (who closes `fd`),
// and the bytes already read from it beyond the request's header.
struct HijackedConn {
    int fd = -1;
    std::string buffered;
};

// The addresses of a TALLYD_TRUSTED_PROXIES value (separated by commas or blanks); none for
// an unset or empty one.
std::optional<std::vector<std::string>> ParseTrustedProxies(const char* setting);

// The answer side as the HTTP server provides it. Replaceable through SetWriter (a
// wrapper may compress or record what passes).
class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;
    // The answer's header table; changes take effect only before the status is sent.
    virtual Headers& Header() = 0;
    // The first call sends the status (with the headers); later calls are ignored.
    virtual void WriteHeader(int code) = 0;
    // Writes body bytes (sending 200 first when no status was sent); all or an error.
    virtual Error Write(std::string_view data) = 0;
    virtual bool CanFlush() const { return false; }
    virtual Error Flush() { return {}; }
    virtual bool CanHijack() const { return false; }
    // Takes the connection over; the server neither writes to nor closes it afterwards.
    virtual Error Hijack(HijackedConn& out) { return Error("web: connection cannot be hijacked"); }
    // One of the server's few places for an answer that streams for as long as the client
    // watches, held until the token is released; null when all are taken. Without a
    // server behind the writer there is no limit.
    virtual std::shared_ptr<void> TakeStreamSlot() { return std::make_shared<char>(); }
};

class Request;
struct ContextState;
struct MultipartForm;  // web/multipart.h
struct FormFile;       // web/multipart.h
class UserAgent;       // web/useragent.h
class SSEConn;         // web/sse.h
class Socket;          // web/socket.h

// A parsed template that produces its text in pieces through `out`. HTML templates
// escape values for their context themselves; text templates do not.
class Template {
  public:
    virtual ~Template() = default;
    virtual Error Execute(const std::function<Error(std::string_view)>& out,
                          const json::Value& data) const = 0;
};

// Request forms: decoded from JSON, then trimmed and validated in place by Check.
template <class T>
concept JSONChecker = requires(T& form) {
    { form.Check() } -> std::convertible_to<bool>;
};

// A value that writes its own JSON text (out) / reads its own JSON text.
template <class T>
concept JSONMarshaler = requires(const T& v, std::string& out) {
    { v.MarshalJSON(out) } -> std::same_as<Error>;
};
template <class T>
concept JSONUnmarshaler = requires(T& v, std::string_view text) {
    { v.UnmarshalJSON(text) } -> std::same_as<Error>;
};

// Parses the first JSON value of `text` (a request body); whatever follows it is ignored.
// An empty text is an error.
Error ParseFirstJSON(std::string_view text, json::Value& value);

class Context {
  public:
    explicit Context(ContextState& state) : s_(&state) {}
    virtual ~Context() = default;
    ContextState& State() const { return *s_; }

    // ---- request side ----
    const Request& GetRequest() const;
    // Decoded path, then "?" and the raw query when the query is not empty.
    std::string RequestURI() const;
    // The client's address. Without TALLYD_TRUSTED_PROXIES: "X-Real-IP", else the first entry
    // of "X-Forwarded-For", else the peer. With it, the headers count only when the peer is a
    // listed proxy: the nearest "X-Forwarded-For" entry that is none of them, else the peer.
    std::string RequestRealIP() const;
    // The request came from a listed proxy that got it over HTTPS ("X-Forwarded-Proto"); the
    // cookies its answer sets are marked Secure.
    bool RequestThroughTLSProxy() const;
    // Host and port of the peer's address; both empty when it cannot be split.
    std::pair<std::string, std::string> RequestHost() const;
    // The parsed "User-Agent"; valid until the request ends (web/useragent.h).
    UserAgent& RequestUserAgent();

    // Reads up to `len` bytes of the request body; 0 at its end. Throws BodyError.
    // The first read of a request that sent "Expect: 100-continue" answers
    // "100 Continue" first, so a refused upload is never sent at all.
    size_t ReadBody(char* buf, size_t len);
    // The body as a Reader bound to this context.
    Reader Body();
    // Reads the whole remaining body (at most `limit` bytes; more is an error).
    Error ReadAllBody(std::string& out, size_t limit = 64u << 20);

    // Decodes the body's first JSON value into dest (keys matched regardless of letter
    // case, unknown keys ignored); an empty body, or one longer than `limit`, is an error.
    // The body is consumed.
    template <class T>
    Error RequestJSON(T& dest, size_t limit = 64u << 20);
    // RequestJSON, then the form's Check; false on a decoding error.
    template <JSONChecker T>
    [[nodiscard]] bool RequestJSONForm(T& form) {
        if (RequestJSON(form)) return false;
        return form.Check();
    }

    // Multipart forms (parsed by web/multipart.h, which defines these two and calls
    // SetMultipartForm). Neither parses the body: without a parsed form they find nothing.
    const FormFile* RequestFormFile(std::string_view key) const;
    std::vector<const FormFile*> RequestFormFiles(std::string_view key) const;
    // Keeps the parsed form (and its temporary files) until the request ends.
    void SetMultipartForm(std::shared_ptr<MultipartForm> form);
    MultipartForm* GetMultipartForm() const;

    // ---- route values ----
    std::string_view Route(std::string_view name) const;  // ":" parameters; empty if none
    int64_t RouteInt(std::string_view name) const;        // "#" parameters; 0 if none
    std::string_view RouteTail() const;                   // "*" tail
    std::string_view RoutePath() const;                   // the matched pattern
    std::map<std::string, std::string> RouteAll() const;

    // ---- response state and plumbing ----
    Headers& Header();
    void WriteHeader(int code);
    // Writes body bytes, sending 200 first when no status was sent.
    Error Write(std::string_view data);
    int StatusCode() const;
    int64_t Writed() const;
    void SetCookie(const Cookie& cookie);
    ResponseWriter& Writer() const;
    void SetWriter(ResponseWriter& writer);  // the writer must outlive the request
    bool CanFlush() const;
    Error Flush();
    bool CanHijack() const;
    Error Hijack(HijackedConn& out);
    // A place for a long-streaming answer (ResponseWriter::TakeStreamSlot); null when the
    // server has none left, which the handler answers with 503.
    std::shared_ptr<void> TakeStreamSlot();

    // Request-scoped values and cancellation: Done is true once the peer has closed
    // the connection (checked without blocking) or the request is over.
    bool Done() const;
    Error Err() const;
    std::optional<std::chrono::steady_clock::time_point> Deadline() const { return std::nullopt; }
    void AddValue(std::string key, std::any value);
    const std::any* Value(std::string_view key) const;

    // Defined with their parts of the framework: RequestUserAgent in useragent.cpp,
    // RequestFormFile(s) in multipart_context.cpp, these two in sse.cpp and socket.cpp.
    SSEConn& ServerSideEvents();
    Error WebSocket(const std::function<void(Socket&)>& handler);

    // ---- write operations ----
    Error WriteBytes(int code, std::string_view bytes);
    Error WriteString(int code, std::string_view text);
    template <class... Args>
    Error WriteStringf(int code, fmt::format_string<Args...> format, Args&&... args) {
        return WriteString(code, fmt::format(format, std::forward<Args>(args)...));
    }
    Error WriteStatus(int code);
    Error WriteOK();
    Error WriteCreated();
    Error WriteCreatedInt(int number);
    Error WriteCreatedInt64(int64_t number);
    Error WriteCreatedString(std::string_view text);
    Error WriteNoContent();
    Error WriteBadRequest();
    Error WriteError(std::string_view message);
    Error WriteUnauthorized();
    Error WriteForbidden();
    Error WriteNotFound();
    Error WriteTooLarge();
    Error WriteRedirect(std::string_view url, bool permanent);
    template <class T>
    Error WriteJSON(int code, const T& value);
    template <class T>
    Error WriteOKJSON(const T& value) {
        return WriteJSON(200, value);
    }
    template <class T>
    Error WriteCreatedJSON(const T& value) {
        return WriteJSON(201, value);
    }
    template <class T>
    Error WriteErrorJSON(const T& value) {
        return WriteJSON(400, value);
    }
    // A JSON text given in pieces, sent one after the other with the length of the whole.
    Error WriteJSONPieces(int code, std::initializer_list<std::string_view> pieces);
    Error WriteHTML(int code, std::string_view text);
    Error WriteHTMLBytes(int code, std::string_view bytes) { return WriteHTML(code, bytes); }
    Error WriteHTMLTemplate(int code, const Template& tmpl, const json::Value& data);
    Error WriteTextTemplate(int code, const Template& tmpl, const json::Value& data);
    Error WriteStream(int code, std::string_view contentType, const Reader& reader);
    // Serves a stored file: content type by extension, Last-Modified, If-Modified-Since
    // (304), byte ranges (206), no body for HEAD; 404 for a missing file or a directory.
    Error WriteFile(const std::string& fileName);

    // The application's wrapper of this request registered by SetWrapper, or null.
    Context* Wrapper() const;

  protected:
    Context(const Context&) = default;  // for wrappers that share the state
    Context& operator=(const Context&) = delete;
    // Registers `wrapper` (a wrapper sharing this state, of the one application type) as the
    // request's wrapper, or clears it with null.
    void SetWrapper(Context* wrapper);

  private:
    Error writeTyped(int code, std::string_view contentType, std::string_view body);
    Error writeJSONText(int code, std::string_view text, bool withLength);
    Error requestBodyText(std::string& text, size_t limit);

    ContextState* s_;
};

// The content types of the write operations.
inline constexpr std::string_view kPlainType = "text/plain; charset=utf8";
inline constexpr std::string_view kJSONType = "application/json; charset=utf8";
inline constexpr std::string_view kHTMLType = "text/html; charset=utf8";

// The request as the server parsed it. Views stay valid until the request ends.
class Request {
  public:
    std::string_view Method() const;
    std::string_view Target() const;      // the request target as sent ("/a%20b?x=1")
    std::string_view Path() const;        // the decoded path, without the query
    std::string_view RawQuery() const;    // the query as sent, without "?"
    std::string_view Host() const;        // the "Host" header
    std::string_view RemoteAddr() const;  // "ip:port" of the peer
    unsigned Version() const;             // 11 for HTTP/1.1, 10 for HTTP/1.0
    // The first value of a header (case-insensitive name), empty when missing.
    std::string_view Header(std::string_view name) const;
    std::vector<std::string_view> HeaderValues(std::string_view name) const;
    // Every header field as received, in order (names as sent).
    std::vector<Headers::Field> HeaderFields() const;
    // The declared body length; -1 when unknown (chunked), 0 without a body.
    int64_t ContentLength() const;
    // The value of the first cookie with that name, as sent; nullopt when missing.
    std::optional<std::string_view> Cookie(std::string_view name) const;
    // The decoded first value of a query parameter; empty when missing.
    std::string Query(std::string_view name) const;

    // Reads up to `len` bytes of the body; 0 at its end. Throws BodyError.
    size_t ReadBody(char* buf, size_t len) const;

    // For the HTTP server, which owns the data (web/request_data.h).
    explicit Request(struct RequestData* data = nullptr) : d_(data) {}
    RequestData* Data() const { return d_; }

  private:
    RequestData* d_;
};

// ---- templates ----

template <class T>
Error Context::RequestJSON(T& dest, size_t limit) {
    std::string text;
    if (Error e = requestBodyText(text, limit)) return e;
    if constexpr (JSONUnmarshaler<T>) {
        return dest.UnmarshalJSON(text);
    } else {
        json::Value value;
        if (Error e = ParseFirstJSON(text, value)) return e;
        try {
            json::Read(value, dest);
        } catch (const std::exception& e) {
            return Error(e.what());
        }
        return {};
    }
}

template <class T>
Error Context::WriteJSON(int code, const T& value) {
    if constexpr (JSONMarshaler<T>) {
        std::string text;
        if (Error e = value.MarshalJSON(text)) return e;
        return writeJSONText(code, text, true);
    } else {
        std::string text = json::Encode(value);
        text.push_back('\n');
        return writeJSONText(code, text, false);
    }
}

}  // namespace tally::web
