#pragma once
// WebSocket connections (RFC 6455, on Boost.Beast) over the request's own connection.
//
//   return ctx.WebSocket([](web::Socket& ws) {
//       std::string msg;
//       while (!ws.Read(msg)) ws.WriteString(msg);   // echo until the peer goes
//   });
//
// The handshake takes the connection over (Hijack) and runs the handler in the request's
// own thread; the connection is closed when the handler returns. A handshake without an
// "Origin" header, with one that is not a URL, or from another origin than the request's
// "Host" is refused with 403 and the handler does not run (ServeWebSocket takes another
// origin rule). A Socket belongs to its request: it goes back to its pool when the
// request's context is released, and sending from another thread needs the caller's lock.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "web/context.h"

namespace tally::web {

enum class MessageType { Text, Binary };

class Socket {
  public:
    using Clock = std::chrono::steady_clock;

    Socket();
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Receives one whole message (pings and pongs are answered on the way).
    Error Read(std::string& out, MessageType* type = nullptr);
    // Sends one message.
    Error Write(std::string_view data, MessageType type = MessageType::Binary);
    Error WriteString(std::string_view text) { return Write(text, MessageType::Text); }
    Error Ping(std::string_view payload = {});
    // Sends the close frame (1000, normal) and waits briefly for the peer's; later reads
    // and writes fail. The connection itself ends when the handler returns.
    Error Close();

    template <class T>
    Error WriteJSON(const T& value) {
        return WriteString(json::Encode(value));
    }
    template <class T>
    Error ReadJSON(T& dest) {
        std::string text;
        if (Error e = Read(text)) return e;
        try {
            json::Decode(text, dest);
        } catch (const std::exception& e) {
            return Error(e.what());
        }
        return {};
    }

    // Deadlines for reads and writes; nullopt: none. A read or write that passes its
    // deadline fails and the connection cannot be used any more.
    void SetDeadline(std::optional<Clock::time_point> t);
    void SetReadDeadline(std::optional<Clock::time_point> t);
    void SetWriteDeadline(std::optional<Clock::time_point> t);
    // The largest message Read accepts (32 MiB unless changed).
    void SetReadLimit(size_t bytes);

    std::string LocalAddr() const;      // "ip:port"
    std::string RemoteAddr() const;     // "ip:port"
    const Request& GetRequest() const;  // the opening handshake

  private:
    friend Error ServeWebSocket(Context&, const std::function<void(Socket&)>&,
                                const std::function<bool(std::string_view, const Request&)>&);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether an "Origin" is a URL whose host (and port) equal the request's "Host".
bool SameOrigin(std::string_view origin, const Request& request);

// Context::WebSocket with another origin rule: `allowOrigin` is asked with the non-empty
// "Origin" header of each handshake.
Error ServeWebSocket(
    Context& ctx, const std::function<void(Socket&)>& handler,
    const std::function<bool(std::string_view origin, const Request&)>& allowOrigin);

}  // namespace tally::web
