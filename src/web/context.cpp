/*
 * Serves one request's reads and its answer through a pooled state object, which each Context
 * handle points to. A state is taken from the pool, bound to a writer and a request by Reset,
 * emptied by Release and put back for reuse. Reads go from Context to Request and on to the parsed
 * message or the body source. The write operations set their headers first, then pass through
 * WriteHeader, which lets only the first status through, and Write, which counts the bytes. Client
 * address and HTTPS detection depend on the list of trusted proxies.
 */
#include "web/context.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#include "toolbox/mutex.h"
#include "web/context_state.h"
#include "web/request_data.h"

namespace tally::web {

// ---- the pool ----

namespace {

// Holds idle states only: one that has been handed out is not in the list, so its user can work on
// it without the lock.
struct Pool {
    toolbox::Mutex mu;
    std::vector<ContextState*> free GUARDED_BY(mu);
};

// The language makes the first call's initialisation of the static thread-safe, so the lock is
// needed only for the list itself.
Pool& pool() {
    static Pool* p = new Pool;  // lives for the whole program: threads may still release
    return *p;
}

}  // namespace

// Reuses the state put back last, or allocates one when the list is empty. A reused state still
// carries the status and route entries of its last request until Reset runs.
ContextState* TakeContextState() {
    Pool& p = pool();
    {
        // The inner block ends the lock before the allocation below, so other threads do not wait
        // for it.
        toolbox::Lock lock(p.mu);
        if (!p.free.empty()) {
            ContextState* s = p.free.back();
            p.free.pop_back();
            return s;
        }
    }
    auto* s = new ContextState;
    // Clearing a vector keeps its capacity, so a recycled state can usually store its route values
    // without allocating again.
    s->route.reserve(4);
    s->routeInt.reserve(4);
    return s;
}

// Stores the state as it is, without emptying it: Release is what drops the request's objects. A
// state put back twice could be handed to two requests at once.
void PutContextState(ContextState* state) {
    Pool& p = pool();
    toolbox::Lock lock(p.mu);
    p.free.push_back(state);
}

// Does not touch the values or the form, user agent, event stream and socket objects; they go in
// Release, so both calls are needed between two requests.
void ContextState::Reset(ResponseWriter& w, const Request& r) {
    request = r;
    writer = &w;
    // Both pointers start at the same writer. SetWriter later moves only `writer`, so `connection`
    // still reaches the original one.
    connection = &w;
    statusCode = 0;
    writed = 0;
    route.clear();
    routeInt.clear();
    routeTail = {};
    routePath = {};
    wrapper = nullptr;
}

// Afterwards both writer pointers are null, so no operation that writes may run on this state
// until the next Reset.
void ContextState::Release() {
    userAgent.reset();
    sse.reset();
    socket.reset();
    form.reset();
    values.clear();
    writer = connection = nullptr;
}

// Keeps one entry per name: setting a name again overwrites its value, so lookups need not
// consider duplicates. The linear search suits the handful of parameters a route has.
void ContextState::SetRouteText(std::string_view name, std::string_view value) {
    for (auto& v : route)
        if (v.name == name) {
            v.value = value;
            return;
        }
    route.push_back({name, value});
}

void ContextState::SetRouteNumber(std::string_view name, int64_t value) {
    for (auto& v : routeInt)
        if (v.name == name) {
            v.value = value;
            return;
        }
    routeInt.push_back({name, value});
}

// ---- Request ----

std::string_view Request::Method() const {
    return d_->method;
}
std::string_view Request::Target() const {
    return d_->target;
}
std::string_view Request::Path() const {
    return d_->path;
}
std::string_view Request::RawQuery() const {
    return d_->rawQuery;
}
std::string_view Request::Host() const {
    return Header("Host");
}
std::string_view Request::RemoteAddr() const {
    return d_->remoteAddr;
}
// Without a parsed message the request counts as HTTP/1.1.
unsigned Request::Version() const {
    return d_->message ? d_->message->version() : 11;
}

std::string_view Request::Header(std::string_view name) const {
    if (!d_->message) return {};
    const auto& fields = d_->message->base();
    auto it = fields.find(boost::beast::string_view(name.data(), name.size()));
    if (it == fields.end()) return {};
    auto v = it->value();
    // The view points into the parsed message and copies nothing, so it must not outlive that
    // message.
    return {v.data(), v.size()};
}

std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
    std::vector<std::string_view> out;
    if (!d_->message) return out;
    auto range =
        d_->message->base().equal_range(boost::beast::string_view(name.data(), name.size()));
    for (auto it = range.first; it != range.second; ++it)
        out.emplace_back(it->value().data(), it->value().size());
    return out;
}

// Unlike HeaderValues, this copies names and values, so the result stays usable after the message
// is gone.
std::vector<Headers::Field> Request::HeaderFields() const {
    std::vector<Headers::Field> out;
    if (!d_->message) return out;
    for (const auto& field : d_->message->base())
        out.push_back({std::string(field.name_string()), std::string(field.value())});
    return out;
}

int64_t Request::ContentLength() const {
    if (!d_->message) return 0;
    // Chunked framing is tested before the header, because such a body has no length known in
    // advance.
    if (d_->message->chunked()) return -1;
    std::string_view v = Header("Content-Length");
    if (v.empty()) return 0;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // A number too large for 64 bits, or text that does not start with one, gives -1, the same
    // answer as for an unknown length.
    return ec == std::errc() ? n : -1;
}

namespace {

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Looking for b in `a=1; b="x"` skips the part `a=1`, trims the blank before b, and returns x
// without its quotes. The name must match exactly, including letter case.
std::optional<std::string_view> Request::Cookie(std::string_view name) const {
    if (!d_->message) return std::nullopt;
    // Straight over the header fields: this runs for every request, twice.
    auto range = d_->message->base().equal_range(boost::beast::http::field::cookie);
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view line(it->value().data(), it->value().size());
        while (!line.empty()) {
            size_t semi = line.find(';');
            std::string_view part = trimBlanks(line.substr(0, semi));
            // The rest of the line is fixed before the part is tested, so the `continue` below
            // moves on to the next cookie instead of looping on this one.
            line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
            size_t eq = part.find('=');
            if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
            std::string_view value = part.substr(eq + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return std::nullopt;
}

// Names are decoded before they are compared, so an escaped spelling of the name matches too. A
// pair whose name cannot be decoded is skipped.
std::string Request::Query(std::string_view name) const {
    std::string_view q = d_->rawQuery;
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        size_t eq = pair.find('=');
        auto key = QueryUnescape(pair.substr(0, eq));
        if (!key || *key != name) continue;
        // A name without "=" ends the search with an empty result, even if a later pair gives the
        // same name a value.
        if (eq == std::string_view::npos) return {};
        auto value = QueryUnescape(pair.substr(eq + 1));
        // When the value cannot be decoded, the search goes on to the next pair of that name.
        if (value) return *value;
    }
    return {};
}

size_t Request::ReadBody(char* buf, size_t len) const {
    if (!d_ || !d_->body || len == 0) return 0;
    return d_->body->ReadBody(buf, len);
}

// ---- Context: request side ----

const Request& Context::GetRequest() const {
    return s_->request;
}

std::string Context::RequestURI() const {
    const Request& r = s_->request;
    std::string uri(r.Path());
    if (!r.RawQuery().empty()) {
        uri.push_back('?');
        uri.append(r.RawQuery());
    }
    return uri;
}

namespace {

// "host:port" or "[v6]:port" → host and port; both empty when it cannot be split.
std::pair<std::string, std::string> splitHostPort(std::string_view addr) {
    // Splitting at the last colon turns "[a:b]:80" into "a:b" and "80". In "a:b:80" the host part
    // would be "a:b"; without brackets that is ambiguous, so it is refused below.
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return {};
    std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']') return {};
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return {};
    }
    return {std::string(host), std::string(port)};
}

}  // namespace

namespace {

// The proxies whose forwarding headers are believed ("TALLYD_TRUSTED_PROXIES", addresses
// separated by commas or blanks), read once; none set: every request's are, as always.
const std::optional<std::vector<std::string>>& trustedProxies() {
    static const std::optional<std::vector<std::string>> proxies =
        ParseTrustedProxies(std::getenv("TALLYD_TRUSTED_PROXIES"));
    return proxies;
}

// Compares the text exactly: another spelling of the same address does not match, and neither does
// a range.
bool isTrusted(const std::vector<std::string>& proxies, std::string_view address) {
    return std::find(proxies.begin(), proxies.end(), address) != proxies.end();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Behind trusted proxies: the nearest address of X-Forwarded-For that is not one of them
// (each proxy appends the address it got the request from), else the peer itself.
std::string forwardedClient(const Request& r, const std::vector<std::string>& proxies) {
    std::string peer = splitHostPort(r.RemoteAddr()).first;
    // An unlisted peer could have written the header itself, so its own address is the answer and
    // the header is not looked at.
    if (!isTrusted(proxies, peer)) return peer;
    std::string_view fwd = r.Header("X-Forwarded-For");
    // Walks from the right, where the nearest hop stands. With P1 and P2 listed, peer P1 and
    // header "X, C, P2", P2 is passed over and C is returned; X, which C may have made up, is
    // never reached.
    while (!fwd.empty()) {
        const size_t comma = fwd.rfind(',');
        const std::string_view hop =
            trim(comma == std::string_view::npos ? fwd : fwd.substr(comma + 1));
        fwd = comma == std::string_view::npos ? std::string_view() : fwd.substr(0, comma);
        if (hop.empty()) continue;
        if (!isTrusted(proxies, hop)) return std::string(hop);
        // Remembers the farthest listed proxy so far, which is the result when every hop turns out
        // to be listed.
        peer = hop;
    }
    return peer;
}

}  // namespace

// "a, b" gives a, then an empty item between the comma and the blank, which is dropped, then b. A
// setting of separators alone gives an empty list, not nullopt: then no peer is trusted and
// forwarding headers are ignored.
std::optional<std::vector<std::string>> ParseTrustedProxies(const char* setting) {
    if (setting == nullptr || *setting == '\0') return std::nullopt;
    std::vector<std::string> out;
    std::string_view rest(setting);
    while (!rest.empty()) {
        const size_t sep = rest.find_first_of(", ");
        const std::string_view item = rest.substr(0, sep);
        if (!item.empty()) out.emplace_back(item);
        rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    }
    return out;
}

bool Context::RequestThroughTLSProxy() const {
    const auto& proxies = trustedProxies();
    if (!proxies) return false;
    const Request& r = s_->request;
    // The peer is checked first, so the header counts only when a listed proxy sent it. Without a
    // list the answer is false, whatever the header says.
    return isTrusted(*proxies, splitHostPort(r.RemoteAddr()).first) &&
           EqualFold(trim(r.Header("X-Forwarded-Proto")), "https");
}

std::string Context::RequestRealIP() const {
    const Request& r = s_->request;
    // Once a list is set, X-Real-IP is not consulted at all, not even from a listed proxy.
    if (const auto& proxies = trustedProxies()) return forwardedClient(r, *proxies);
    if (std::string_view ip = r.Header("X-Real-IP"); !ip.empty()) return std::string(ip);
    if (std::string_view fwd = r.Header("X-Forwarded-For"); !fwd.empty()) {
        size_t sep = fwd.find(", ");
        return std::string(fwd.substr(0, sep));
    }
    return splitHostPort(r.RemoteAddr()).first;
}

std::pair<std::string, std::string> Context::RequestHost() const {
    return splitHostPort(s_->request.RemoteAddr());
}

size_t Context::ReadBody(char* buf, size_t len) {
    return s_->request.ReadBody(buf, len);
}

Reader Context::Body() {
    // Captures the state and not this handle, so the reader still works after the handle is gone,
    // but only while the state belongs to this request.
    ContextState* s = s_;
    return [s](char* buf, size_t len) { return s->request.ReadBody(buf, len); };
}

Error Context::ReadAllBody(std::string& out, size_t limit) {
    out.clear();
    try {
        char buf[16384];
        while (size_t n = ReadBody(buf, sizeof buf)) {
            // Checked before appending, so `out` never grows past the limit: with a limit of 10
            // and 8 bytes held, 2 more pass and 3 more fail. On any error `out` keeps what was
            // read before, and those bytes are gone from the body.
            if (out.size() + n > limit) return Error("http: request body too large");
            out.append(buf, n);
        }
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    return {};
}

Error Context::requestBodyText(std::string& text, size_t limit) {
    if (Error e = ReadAllBody(text, limit)) return e;
    if (text.empty()) return Error("EOF");
    return {};
}

Error ParseFirstJSON(std::string_view text, json::Value& value) {
    if (text.empty()) return Error("EOF");
    // Only the first JSON value counts; whatever follows it is left unread.
    std::istringstream in{std::string(text)};
    // Malformed text makes the parser throw; the exception is turned into an Error here so that
    // callers have one way to handle failure.
    try {
        in >> value;
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    return {};
}

void Context::SetMultipartForm(std::shared_ptr<MultipartForm> form) {
    s_->form = std::move(form);
}
MultipartForm* Context::GetMultipartForm() const {
    return s_->form.get();
}

// ---- route values ----

std::string_view Context::Route(std::string_view name) const {
    for (const auto& v : s_->route)
        if (v.name == name) return v.value;
    return {};
}

// A parameter whose value is 0 looks the same as a missing one.
int64_t Context::RouteInt(std::string_view name) const {
    for (const auto& v : s_->routeInt)
        if (v.name == name) return v.value;
    return 0;
}

std::string_view Context::RouteTail() const {
    return s_->routeTail;
}
std::string_view Context::RoutePath() const {
    return s_->routePath;
}

// Contains the text parameters only; the numbers kept for RouteInt are not included.
std::map<std::string, std::string> Context::RouteAll() const {
    std::map<std::string, std::string> all;
    for (const auto& v : s_->route) all.emplace(v.name, v.value);
    return all;
}

// ---- response state and plumbing ----

Headers& Context::Header() {
    return s_->writer->Header();
}

void Context::WriteHeader(int code) {
    // The first status wins. Operations such as WriteString called after it still append their
    // body, but their code has no effect.
    if (s_->statusCode != 0) return;
    s_->statusCode = code;
    s_->writer->WriteHeader(code);
}

Error Context::Write(std::string_view data) {
    if (s_->statusCode == 0) WriteHeader(200);
    Error e = s_->writer->Write(data);
    // Only writes that succeeded are counted, so after a failure the total may be lower than what
    // went out.
    if (!e) s_->writed += static_cast<int64_t>(data.size());
    return e;
}

int Context::StatusCode() const {
    return s_->statusCode;
}
int64_t Context::Writed() const {
    return s_->writed;
}

void Context::SetCookie(const Cookie& cookie) {
    std::string v;
    // Works on a copy, so the caller's cookie stays unchanged, and a cookie already marked Secure
    // skips the proxy check.
    if (!cookie.Secure && RequestThroughTLSProxy()) {
        Cookie secure = cookie;
        secure.Secure = true;
        v = secure.String();
    } else {
        v = cookie.String();
    }
    // Add, not Set: each cookie needs its own Set-Cookie field, and Set would drop the earlier
    // ones. A cookie that yields no text adds no field.
    if (!v.empty()) Header().Add("Set-Cookie", v);
}

ResponseWriter& Context::Writer() const {
    return *s_->writer;
}
void Context::SetWriter(ResponseWriter& writer) {
    s_->writer = &writer;
}
bool Context::CanFlush() const {
    return s_->writer->CanFlush();
}

Error Context::Flush() {
    // Returns before touching the status, so flushing a writer that cannot flush does not commit
    // the answer to 200.
    if (!s_->writer->CanFlush()) return {};
    if (s_->statusCode == 0) WriteHeader(200);
    return s_->writer->Flush();
}

bool Context::CanHijack() const {
    return s_->writer->CanHijack();
}
Error Context::Hijack(HijackedConn& out) {
    return s_->writer->Hijack(out);
}

std::shared_ptr<void> Context::TakeStreamSlot() {
    // Asks the original writer, not a replacement: one that does not override this method would
    // inherit the unlimited default and bypass the server's count.
    return s_->connection->TakeStreamSlot();
}

bool Context::Done() const {
    const RequestData* d = s_->request.Data();
    if (!d || d->fd < 0) return true;
    // A zero time-out makes poll return at once. POLLRDHUP also reports a peer that has only shut
    // down its sending side, and that counts as done.
    pollfd p{d->fd, POLLRDHUP, 0};
    // A failed poll says nothing about the peer, so the request is taken as still running.
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

Error Context::Err() const {
    return Done() ? Error("context canceled") : Error();
}

Context* Context::Wrapper() const {
    return s_->wrapper;
}

void Context::SetWrapper(Context* wrapper) {
    s_->wrapper = wrapper;
}

void Context::AddValue(std::string key, std::any value) {
    s_->values.emplace_back(std::move(key), std::move(value));
}

// Searches from the newest entry back, so a key added again hides its earlier value. The pointer
// refers to the stored entry and must not be kept beyond the request.
const std::any* Context::Value(std::string_view key) const {
    for (auto it = s_->values.rbegin(); it != s_->values.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

// ---- write operations ----

Error Context::WriteBytes(int code, std::string_view bytes) {
    WriteHeader(code);
    return Write(bytes);
}

Error Context::writeTyped(int code, std::string_view contentType, std::string_view body) {
    // The header has to be set before WriteHeader, since changes after the status have no effect.
    Header().Set("Content-Type", contentType);
    WriteHeader(code);
    return Write(body);
}

Error Context::WriteString(int code, std::string_view text) {
    return writeTyped(code, kPlainType, text);
}

Error Context::WriteStatus(int code) {
    return WriteString(code, StatusText(code));
}
Error Context::WriteOK() {
    return WriteStatus(200);
}
Error Context::WriteCreated() {
    return WriteStatus(201);
}
Error Context::WriteCreatedInt(int number) {
    return WriteString(201, std::to_string(number));
}
Error Context::WriteCreatedInt64(int64_t number) {
    return WriteString(201, std::to_string(number));
}
Error Context::WriteCreatedString(std::string_view text) {
    return WriteString(201, text);
}

// Writes no body, not even an empty one, because a 204 answer has none.
Error Context::WriteNoContent() {
    WriteHeader(204);
    return {};
}

Error Context::WriteBadRequest() {
    return WriteStatus(400);
}
Error Context::WriteError(std::string_view message) {
    return WriteString(400, message);
}
Error Context::WriteUnauthorized() {
    return WriteStatus(401);
}
Error Context::WriteForbidden() {
    return WriteStatus(403);
}
Error Context::WriteNotFound() {
    return WriteStatus(404);
}
Error Context::WriteTooLarge() {
    return WriteStatus(413);
}

// The body is the status text of 301 or 302, sent after Location is in place.
Error Context::WriteRedirect(std::string_view url, bool permanent) {
    Header().Set("Location", url);
    return WriteStatus(permanent ? 301 : 302);
}

Error Context::writeJSONText(int code, std::string_view text, bool withLength) {
    if (withLength) Header().Set("Content-Length", std::to_string(text.size()));
    return writeTyped(code, kJSONType, text);
}

Error Context::WriteJSONPieces(int code, std::initializer_list<std::string_view> pieces) {
    // The lengths are summed up front because Content-Length must go out before the first piece:
    // pieces of 1, 5 and 1 bytes announce 7. If a write then fails, the body stays shorter than
    // announced.
    size_t length = 0;
    for (std::string_view piece : pieces) length += piece.size();
    Header().Set("Content-Length", std::to_string(length));
    Header().Set("Content-Type", kJSONType);
    WriteHeader(code);
    for (std::string_view piece : pieces) {
        if (piece.empty()) continue;
        if (Error e = Write(piece)) return e;
    }
    return {};
}

Error Context::WriteHTML(int code, std::string_view text) {
    return writeTyped(code, kHTMLType, text);
}

Error Context::WriteHTMLTemplate(int code, const Template& tmpl, const json::Value& data) {
    Header().Set("Content-Type", kHTMLType);
    WriteHeader(code);
    // Each piece goes through Write, so it is counted, and a failed write reaches the template as
    // an Error. The status is already set by then, so a template that fails midway can no longer
    // change it.
    return tmpl.Execute([this](std::string_view piece) { return Write(piece); }, data);
}

Error Context::WriteTextTemplate(int code, const Template& tmpl, const json::Value& data) {
    return WriteHTMLTemplate(code, tmpl, data);
}

// Holds one 32 KiB buffer at a time, so the size of the stream does not matter for memory. A
// reader that throws ends the answer after its status was set; the caller gets the error but
// cannot send another status.
Error Context::WriteStream(int code, std::string_view contentType, const Reader& reader) {
    Header().Set("Content-Type", contentType);
    WriteHeader(code);
    std::string buf(32 * 1024, '\0');
    try {
        while (size_t n = reader(buf.data(), buf.size()))
            if (Error e = Write(std::string_view(buf.data(), n))) return e;
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    return {};
}

}  // namespace tally::web
