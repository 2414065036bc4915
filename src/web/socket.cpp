// WebSocket connections (web/socket.h): the taken-over socket under Beast's WebSocket stream,
// the socket's reads, writes and deadlines, and the opening handshake.
#include "web/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/websocket.hpp>

#include "web/context_state.h"
#include "web/pool.h"
#include "web/request_data.h"
#include "web/socket_stream.h"

namespace tally::web {

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// 32 × 1,048,576 = 33,554,432 bytes. ServeWebSocket sets it before the handshake, so it already
// holds for the handler's first read.
constexpr size_t kDefaultReadLimit = 32 << 20;
constexpr auto kCloseWait = std::chrono::seconds(2);  // for the peer's close frame

// The taken-over connection under the WebSocket stream, which closes the socket when the
// WebSocket ends. Beast's stream asks its lower layer for an executor; only the synchronous
// operations are used, so it is never run.
class TakenOverStream : public SocketStream {
  public:
    using executor_type = asio::io_context::executor_type;

    // `pending` goes to the base, whose reads hand those bytes out before they touch the socket.
    TakenOverStream(int fd, std::string pending) : SocketStream(fd, std::move(pending)) {}
    ~TakenOverStream() {
        // The base class never closes the descriptor, so this destructor does; it runs when Impl
        // is destroyed.
        if (Fd() >= 0) ::close(Fd());
    }

    executor_type get_executor() {
        // One context serves all streams. It is made on first use and never deleted, so an
        // executor handed out stays valid even while the program exits.
        static asio::io_context* io = new asio::io_context;
        return io->get_executor();
    }
};

// The end of a closing handshake: no more sending, then wait (briefly) for the peer to
// close its side.
void teardown(boost::beast::role_type, TakenOverStream& stream, error_code& ec) {
    ::shutdown(stream.Fd(), SHUT_WR);
    // One moment set before the loop bounds all its waits together: a peer that sends a byte every
    // second is dropped after about two seconds, not given two more for each read.
    stream.SetReadDeadline(Socket::Clock::now() + kCloseWait);
    char buf[512];
    // What still arrives is thrown away; a read that gives 0 bytes has set ec to eof, a time-out
    // or an error, and ends the loop.
    while (stream.read_some(asio::buffer(buf), ec) > 0) {
    }
    // The peer's end of stream is the outcome hoped for here, so it counts as success; a time-out
    // stays in ec.
    if (ec == asio::error::eof) ec = {};
}

Error wsError(std::string_view what, const error_code& ec) {
    return Error("websocket: " + std::string(what) + ": " + ec.message());
}

}  // namespace

struct Socket::Impl {
    // The bytes in conn.buffered become the stream's pending input. A client that sends its first
    // frame right behind the request head has it there, and it would be lost if only the
    // descriptor were passed on.
    Impl(HijackedConn& conn, const Request& r) : ws(conn.fd, std::move(conn.buffered)), request(r) {
        // From here on the stream owns the descriptor; -1 keeps `conn` from naming it too, so it
        // is not closed twice.
        conn.fd = -1;
    }
    websocket::stream<TakenOverStream> ws;
    // Held by value, because GetRequest hands out a reference to it; that reference ends when
    // impl_ is reset.
    Request request;
};

// Both are defined here rather than in the header, because unique_ptr can destroy an Impl only
// where the type is complete.
Socket::Socket() = default;
Socket::~Socket() = default;

Error Socket::Read(std::string& out, MessageType* type) {
    if (!impl_) return Error("websocket: not connected");
    // A flat buffer keeps the message in one contiguous piece, which the single assign below
    // relies on.
    boost::beast::flat_buffer buffer;
    error_code ec;
    impl_->ws.read(buffer, ec);
    // A close by the peer arrives here as an error too, which is what ends a handler's read loop.
    // `out` and `type` are left as they were.
    if (ec) return wsError("read", ec);
    out.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
    // got_text describes the message just read, so it is asked after the read.
    if (type) *type = impl_->ws.got_text() ? MessageType::Text : MessageType::Binary;
    return {};
}

Error Socket::Write(std::string_view data, MessageType type) {
    if (!impl_) return Error("websocket: not connected");
    // The text or binary choice is a setting that stays on the stream, so it is set again before
    // each write.
    impl_->ws.text(type == MessageType::Text);
    error_code ec;
    impl_->ws.write(asio::buffer(data.data(), data.size()), ec);
    if (ec) return wsError("write", ec);
    return {};
}

Error Socket::Ping(std::string_view payload) {
    if (!impl_) return Error("websocket: not connected");
    // A control frame carries at most 125 bytes, and building a ping_data from more would throw;
    // the check turns that into an Error.
    if (payload.size() > websocket::ping_data::static_capacity)
        return Error("websocket: ping payload too long");
    error_code ec;
    impl_->ws.ping(websocket::ping_data(payload.data(), payload.size()), ec);
    if (ec) return wsError("ping", ec);
    return {};
}

Error Socket::Close() {
    if (!impl_) return Error("websocket: not connected");
    // Makes a second Close harmless: Finish calls it after the handler, which may have closed
    // already, and also after a handshake that failed.
    if (!impl_->ws.is_open()) return {};
    TakenOverStream& stream = impl_->ws.next_layer();
    // Replaces the handler's read deadline, so waiting for the peer's close frame is bounded even
    // when the handler had set none.
    stream.SetReadDeadline(Clock::now() + kCloseWait);
    // A write deadline the handler chose is kept; without one, a peer that has stopped reading
    // could block the close frame for ever.
    if (!stream.WriteDeadline()) stream.SetWriteDeadline(Clock::now() + kCloseWait);
    error_code ec;
    impl_->ws.close(websocket::close_code::normal, ec);
    // Beast's `closed` says that both sides have finished the closing handshake, which is success
    // here.
    if (ec && ec != websocket::error::closed) return wsError("close", ec);
    return {};
}

void Socket::SetDeadline(std::optional<Clock::time_point> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
}
void Socket::SetReadDeadline(std::optional<Clock::time_point> t) {
    // Without a connection the setters do nothing, while Read, Write, Ping and Close return an
    // error.
    if (impl_) impl_->ws.next_layer().SetReadDeadline(t);
}
void Socket::SetWriteDeadline(std::optional<Clock::time_point> t) {
    if (impl_) impl_->ws.next_layer().SetWriteDeadline(t);
}
void Socket::SetReadLimit(size_t bytes) {
    if (impl_) impl_->ws.read_message_max(bytes);
}

std::string Socket::LocalAddr() const {
    if (!impl_) return {};
    // sockaddr_storage has room for either address family; FormatPeerAddress looks at ss_family to
    // tell them apart.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(impl_->ws.next_layer().Fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return {};
    return FormatPeerAddress(addr);
}

std::string Socket::RemoteAddr() const {
    return impl_ ? std::string(impl_->request.RemoteAddr()) : std::string();
}

const Request& Socket::GetRequest() const {
    // Needs a live connection: impl_ is set before the handler runs and reset once it has ended.
    return impl_->request;
}

// ---- the handshake ----

bool SameOrigin(std::string_view origin, const Request& request) {
    size_t sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (char c : origin.substr(0, sep)) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    std::string_view host = origin.substr(sep + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    // An '@' would put user information before the host, so such an origin is refused rather than
    // taken apart.
    if (host.empty() || host.find('@') != std::string_view::npos) return false;
    return EqualFold(host, request.Host());
}

Error ServeWebSocket(Context& ctx, const std::function<void(Socket&)>& handler,
                     const std::function<bool(std::string_view, const Request&)>& allowOrigin) {
    const Request& request = ctx.GetRequest();
    const BeastRequest& message = GetBeastRequest(request);
    // A refusal's answer is written as well as can be; the error returned is the refusal.
    if (!websocket::is_upgrade(message) || request.Header("Sec-WebSocket-Key").empty()) {
        (void)ctx.WriteBadRequest();
        return Error("websocket: not a websocket handshake");
    }
    if (request.Header("Sec-WebSocket-Version") != "13") {
        // Tells the client which version to retry with; it must be set before the 426 is written.
        ctx.Header().Set("Sec-WebSocket-Version", "13");
        (void)ctx.WriteStatus(426);
        return Error("websocket: unsupported version");
    }
    std::string_view origin = request.Header("Origin");
    // An empty origin is refused before the rule is asked, so allowOrigin can count on a non-empty
    // one.
    if (origin.empty() || !allowOrigin(origin, request)) {
        (void)ctx.WriteForbidden();
        return Error("websocket: origin not allowed");
    }
    HijackedConn conn;
    // Comes after all the refusals, because those are answered through ctx, which needs the
    // connection still in its hands.
    if (Error e = ctx.Hijack(conn)) return e;

    ContextState& state = ctx.State();
    // The socket is kept in the context's state, so it outlives this call and goes back to the
    // pool when the context is released.
    state.socket = Pool<Socket>::Instance().Take();
    Socket& socket = *state.socket;
    socket.impl_ = std::make_unique<Socket::Impl>(conn, request);
    socket.impl_->ws.read_message_max(kDefaultReadLimit);
    // Takes the "Server" header out of the handshake's answer. The option must be set before
    // accept, which writes that answer.
    socket.impl_->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(boost::beast::http::field::server); }));
    // The connection ends with the handler, also when it throws.
    struct Finish {
        // Declared before accept, so a failed handshake, a normal return and a throwing handler
        // all pass through this destructor.
        Socket& socket;
        ~Finish() {
            (void)socket.Close();  // the connection ends here whether the close frame went out
            // Destroys the stream, which closes the descriptor, and leaves the pooled Socket
            // without a connection for its next user.
            socket.impl_.reset();
        }
    } finish{socket};
    error_code ec;
    // The server has already read the request head, so accept is given the parsed message instead
    // of reading one from the socket.
    socket.impl_->ws.accept(message, ec);
    if (ec) return wsError("handshake", ec);
    handler(socket);
    return {};
}

Error Context::WebSocket(const std::function<void(Socket&)>& handler) {
    return ServeWebSocket(*this, handler, SameOrigin);
}

}  // namespace tally::web
