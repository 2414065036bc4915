#pragma once
// One client connection of the HTTP server: it reads the requests that have arrived, runs
// the handler on each and writes its answer (the handler's ResponseWriter and the body's
// source). The event loop (web/loop.h) owns connections and hands each to one worker at a
// time. For the server's own files.
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/request_data.h"
#include "web/server.h"
#include "web/socket_stream.h"

namespace tally::web {

class Handler;

// Milliseconds on the steady clock: the unit of a connection's moments below.
int64_t nowMs();

class Connection final : public ResponseWriter, public BodySource {
  public:
    Connection(int fd, int epfd, std::string remote, Handler& handler, const ServerOptions& options,
               std::atomic<int>& streams);
    ~Connection() override;  // closes the socket unless a handler took it over

    enum class Next { Wait, Close, Detach };
    // Serves the requests that have arrived; Wait: nothing more to read now, Close: the
    // connection is over, Detach: a handler took the socket over.
    Next Serve();
    int Fd() const { return fd_; }
    bool Hijacked() const { return hijacked_; }
    // For the time-out sweep: when the connection last went back to waiting, and
    // whether a request had begun to arrive then.
    std::atomic<int64_t> lastActive{0};
    std::atomic<bool> partial{false};
    // When the first bytes of the request being read were seen (0: none yet): the read
    // time-out covers the whole request, header and body, from then on.
    std::atomic<int64_t> requestStart{0};
    std::atomic<bool> busy{false};
    std::string host;  // the client's address without the port, for the per-address count

    // ResponseWriter
    Headers& Header() override { return headers_; }
    void WriteHeader(int code) override;
    Error Write(std::string_view data) override;
    bool CanFlush() const override { return true; }
    Error Flush() override;
    bool CanHijack() const override { return true; }
    Error Hijack(HijackedConn& out) override;
    std::shared_ptr<void> TakeStreamSlot() override;

    // BodySource
    size_t ReadBody(char* buf, size_t len) override;

  private:
    // What a head is written for: an answer whose whole body is in out_, or one whose body
    // follows it.
    enum class HeadOf { WholeAnswer, StreamedAnswer };
    // How body bytes go out after the head: as they are, or each write as a chunk.
    enum class BodyFraming { Plain, Chunked };

    boost::system::error_code readHead();
    Next refuse(int status);
    bool beginRequest();
    void resetResponse();
    bool finishRequest();
    bool discardBody(size_t limit);
    void writeSimpleError(int code, std::string_view text);
    std::string_view framedHead(HeadOf what, std::string_view firstBytes);
    Error send(std::string_view a, std::string_view b = {}, std::string_view c = {},
               BodyFraming framing = BodyFraming::Plain);
    void lingeringClose();

    int fd_;
    int epfd_;  // the event loop's set, which a hijacked socket leaves at once
    SocketStream stream_;
    Handler& handler_;
    const ServerOptions options_;
    std::atomic<int>& streams_;  // the server's streaming answers (TakeStreamSlot)
    boost::beast::flat_buffer inbuf_;
    std::optional<RequestParser> parser_;
    RequestData data_;
    bool keepAlive_ = false;
    bool expectContinue_ = false;
    bool sentContinue_ = false;

    // The answer.
    Headers headers_;
    int status_ = 0;
    bool wroteHeader_ = false;
    bool headSent_ = false;
    BodyFraming framing_ = BodyFraming::Plain;
    bool bodyAllowed_ = true;
    bool isHead_ = false;
    bool hijacked_ = false;
    bool closeAfter_ = false;
    bool keepAliveHeader_ =
        false;                 // the handler asked for "Connection: keep-alive" (event streams)
    bool broken_ = false;      // a write failed: nothing more can be sent
    bool bodyFailed_ = false;  // reading the body failed (time-out, framing)
    std::string bodyError_;
    bool hasContentType_ = false;
    int64_t declaredLength_ = -1;
    int64_t bodyWritten_ = 0;
    std::string head_;  // status line and the handler's headers, fixed at WriteHeader
    std::string frame_;
    std::string out_;  // body bytes held back until the answer ends or the buffer fills
};

}  // namespace tally::web
