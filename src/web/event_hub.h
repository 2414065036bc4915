#pragma once
// Server-sent event streams that hold no worker: a handler hands its connection over (after
// Context::Hijack) and returns, and one thread of the hub writes every event to every
// stream of its topic, without blocking on a slow reader.
//
//   web::EventHub hub;
//   web::HijackedConn conn;
//   if (!ctx.Hijack(conn)) hub.Add(std::move(conn), {.Topic = "room:Зал", .Tag = 7},
//                                  web::EventText("display", json));
//   hub.Publish("room:Зал", web::EventText("display", changed));
//   hub.CloseTag(7, web::EventText("revoked", "{}"));   // a revoked link ends at once
//
// A stream's first bytes are the answer's head and its first event; a client that stops
// reading is dropped once a megabyte waits for it; every 15 s each stream gets a comment
// line, so a vanished peer is noticed and proxies keep the connection.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/context.h"

namespace tally::web {

// One event as it travels: "event: <name>\ndata: <data>\n\n" (`data` on one line), with a
// reconnection pause of 3 s.
std::string EventText(std::string_view name, std::string_view data);

class EventHub {
  public:
    struct Stream {
        std::string Topic;
        int64_t Tag = 0;  // what CloseTag names (a display link's id), 0: none
        std::string Key;  // what a sweep looks at (a session's key)
    };

    EventHub();
    ~EventHub();  // ends the thread and closes every stream
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // Takes the connection over: sends the head of an event-stream answer and `first`.
    void Add(HijackedConn conn, Stream stream, std::string first);
    // `text` to every stream of the topic.
    void Publish(std::string topic, std::string text);
    // Sends `last` to the streams of the tag, then closes them.
    void CloseTag(int64_t tag, std::string last);
    // Closes the streams of the topic (their clients reconnect).
    void CloseTopic(std::string topic);
    // Closes every stream for which `keep` says false (called on the hub's thread).
    void Sweep(std::function<bool(const Stream&)> keep);
    // Streams open now (as the hub's thread last saw them).
    size_t Count() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tally::web
