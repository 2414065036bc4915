/*
 * Turns a request's answer into an event stream: the first ServerSideEvents call takes a pooled
 * connection and sends the headers, and each event is then written and flushed over it.
 */
#include "web/sse.h"

#include <fmt/format.h>

#include "web/context_state.h"
#include "web/pool.h"

namespace tally::web {

void SSEConn::Init() {
    Header().Set("Content-Type", "text/event-stream");
    Header().Set("Cache-Control", "no-cache");
    Header().Set("Connection", "keep-alive");
    (void)Write("\n");
    (void)Flush();
}

void SSEConn::writeEvent(int retryMs, std::string_view event, std::string_view json) {
    // One write per event, so an event never leaves the server in pieces.
    std::string text;
    if (!event.empty()) text += fmt::format("event: {}\n", event);
    text += "data: ";
    text += json;
    text += '\n';
    // The empty line ends the event; without it the client would go on collecting fields.
    text += fmt::format("retry: {}\n\n", retryMs);
    (void)Write(text);
    (void)Flush();
}

void SSEConn::WriteRetry(int retryMs) {
    (void)Write(fmt::format("retry: {}\n\n", retryMs));
    (void)Flush();
}

SSEConn& Context::ServerSideEvents() {
    ContextState& s = State();
    // Later calls in the same request get the same connection, so the headers are sent once.
    if (!s.sse) {
        s.sse = Pool<SSEConn>::Instance().TakeNew(s);
        s.sse->Init();
    }
    return *s.sse;
}

}  // namespace tally::web
