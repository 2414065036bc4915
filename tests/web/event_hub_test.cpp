// The event hub over real sockets (socket pairs): events reach the streams of their topic only,
// a reader that stops reading is dropped without holding up the others, and a closed tag
// gets its last event before the end.
#include "web/event_hub.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tally::web {
namespace {

// One end for the hub, one for the test's reader.
struct Pair {
    // -1 means not open. The destructor closes just the reader's end, since the hub's end is
    // handed over with Add.
    int hub = -1, reader = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        hub = fds[0];
        reader = fds[1];
    }
    ~Pair() {
        if (reader >= 0) ::close(reader);
    }
};

// What arrives within `wait` after the last byte (EOF ends it at once).
std::string readFor(int fd, std::chrono::milliseconds wait, bool* ended = nullptr) {
    std::string got;
    char buf[65536];
    // The timeout starts again with every chunk, so a steady sender can keep this reading far
    // longer than `wait`. A timeout leaves `ended` untouched, so callers set it to false first.
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // Zero is the end of the stream; a read error counts as the end as well.
        if (n <= 0) {
            if (ended) *ended = true;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Asks up to 500 times with 10 ms between, so it gives up after about five seconds. It is meant
// for what the hub does on its own time, such as dropping a stream.
bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

TEST(EventHub, EventsGoToTheirTopicAfterTheHeadAndTheFirstEvent) {
    EventHub hub;
    Pair a, b;
    hub.Add({a.hub, {}}, {.Topic = "room:A"}, EventText("occupancy", R"({"inside":1})"));
    hub.Add({b.hub, {}}, {.Topic = "room:B"}, EventText("occupancy", R"({"inside":7})"));
    // Both streams are added before this, so only the topic can keep the event away from b.
    hub.Publish("room:A", EventText("occupancy", R"({"inside":2})"));

    const std::string gotA = readFor(a.reader, std::chrono::milliseconds(300));
    // rfind from position 0 matches at the very start only, so nothing may come before the status
    // line.
    EXPECT_EQ(gotA.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", 0), 0u) << gotA;
    const size_t first = gotA.find("data: {\"inside\":1}"),
                 second = gotA.find("data: {\"inside\":2}");
    ASSERT_NE(first, std::string::npos) << gotA;
    ASSERT_NE(second, std::string::npos) << gotA;
    // The event given to Add has to arrive ahead of the published one.
    EXPECT_LT(first, second);
    const std::string gotB = readFor(b.reader, std::chrono::milliseconds(100));
    EXPECT_NE(gotB.find("{\"inside\":7}"), std::string::npos);
    EXPECT_EQ(gotB.find("{\"inside\":2}"), std::string::npos) << "another topic's event";
    EXPECT_EQ(hub.Count(), 2u);
}

TEST(EventHub, AReaderThatStopsIsDroppedAndTheOthersGetEveryEvent) {
    EventHub hub;
    Pair stuck, live;
    // A small send buffer fills after a few events, so what the stuck reader does not take soon
    // piles up on the hub's side.
    const int small = 4096;
    ::setsockopt(stuck.hub, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    hub.Add({stuck.hub, {}}, {.Topic = "all"}, EventText("hello", "{}"));
    hub.Add({live.hub, {}}, {.Topic = "all"}, EventText("hello", "{}"));

    std::string received;
    // The live stream is read in parallel with the publishing, or it would fall behind just like
    // the stuck one. The thread alone touches `received` until the join, after which the test may
    // read it. The deadline keeps lost events from hanging the test.
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (occurrences(received, "event: big") < 300 &&
               std::chrono::steady_clock::now() < deadline)
            received += readFor(live.reader, std::chrono::milliseconds(100));
    });
    const std::string payload(8000, 'x');  // 300 events: 2.4 MB, more than a stream may owe
    // A millisecond apart, as events come: a reader that keeps up never owes a megabyte.
    for (int i = 0; i < 300; ++i) {
        hub.Publish("all", EventText("big", payload));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();

    EXPECT_EQ(occurrences(received, "event: big"), 300u) << "the reading stream lost events";
    // One stream left means that the stuck one was dropped and the live one kept.
    EXPECT_TRUE(waitFor([&] { return hub.Count() == 1; })) << hub.Count() << " streams";
    bool ended = false;
    // Bytes already in the socket can still be read after the hub closes its end, so the backlog
    // comes first and then the end. It must be less than the 300 × 8000 bytes of payload, as the
    // rest was never delivered.
    const std::string owed = readFor(stuck.reader, std::chrono::milliseconds(2000), &ended);
    EXPECT_TRUE(ended) << "the stuck stream is still open";
    EXPECT_LT(owed.size(), size_t{2'400'000});
}

TEST(EventHub, AClosedTagGetsItsLastEventAndEndsWhileOthersStay) {
    EventHub hub;
    Pair link, other;
    // Both streams share a topic and differ just in the tag, so a close that went by topic would
    // end the other one too and fail below.
    hub.Add({link.hub, {}}, {.Topic = "room:A", .Tag = 7}, EventText("display", "{}"));
    hub.Add({other.hub, {}}, {.Topic = "room:A", .Tag = 8}, EventText("display", "{}"));
    hub.CloseTag(7, EventText("revoked", "{}"));

    bool ended = false;
    const std::string got = readFor(link.reader, std::chrono::milliseconds(2000), &ended);
    EXPECT_TRUE(ended);
    EXPECT_NE(got.find("event: revoked"), std::string::npos) << got;
    // The reader may see the end before the hub has updated its count, hence the wait.
    EXPECT_TRUE(waitFor([&] { return hub.Count() == 1; }));
    hub.Publish("room:A", EventText("display", R"({"inside":3})"));
    EXPECT_NE(readFor(other.reader, std::chrono::milliseconds(300)).find("{\"inside\":3}"),
              std::string::npos);
}

TEST(EventHub, AReaderThatHangsUpIsForgotten) {
    EventHub hub;
    Pair gone;
    hub.Add({gone.hub, {}}, {.Topic = "all"}, EventText("hello", "{}"));
    EXPECT_TRUE(waitFor([&] { return hub.Count() == 1; }));
    ::close(gone.reader);
    // Keeps the destructor from closing the same number again, which could by then belong to
    // another descriptor.
    gone.reader = -1;
    // Nothing is published before this, so the hub has to notice the hang-up without a failed
    // write.
    EXPECT_TRUE(waitFor([&] { return hub.Count() == 0; }));
    hub.Publish("all", EventText("after", "{}"));  // nothing to write to, nothing breaks
}

}  // namespace
}  // namespace tally::web
