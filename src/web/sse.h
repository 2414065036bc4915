#pragma once
// Server-sent events: a request turned into an endless "text/event-stream" answer.
//
//   web::SSEConn& sse = ctx.ServerSideEvents();   // headers, status 200, flushed
//   sse.WriteEvent(3000, "tick", 5);              // event: tick / data: 5 / retry: 3000
//
// The connection comes from a pool and goes back when the request's context is
// released: the handler must finish with it before it returns. Sending from another
// thread at the same time needs the caller's own lock.
#include <string>
#include <string_view>

#include "json/json.h"
#include "web/context.h"

namespace tally::web {

class SSEConn : public Context {
  public:
    explicit SSEConn(ContextState& state) noexcept : Context(state) {}

    // Sets "Content-Type: text/event-stream", "Cache-Control: no-cache" and
    // "Connection: keep-alive", writes one line feed (status 200) and flushes.
    void Init();

    // One event: "event: <name>\n" (only for a name), "data: <JSON>\n",
    // "retry: <ms>\n\n", then a flush. Write errors are not reported: a gone client
    // shows through Done().
    template <class T>
    void WriteEvent(int retryMs, std::string_view event, const T& data) {
        std::string text;
        if constexpr (JSONMarshaler<T>) {
            if (data.MarshalJSON(text)) return;
        } else {
            text = json::Encode(data);
        }
        writeEvent(retryMs, event, text);
    }

    // "retry: <ms>\n\n", then a flush.
    void WriteRetry(int retryMs);

  private:
    void writeEvent(int retryMs, std::string_view event, std::string_view json);
};

}  // namespace tally::web
