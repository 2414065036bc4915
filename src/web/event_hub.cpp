/*
 * Runs server-sent event streams on one thread built around epoll. Public calls that change or
 * feed streams only queue a command under a mutex and signal an eventfd; the thread wakes, runs
 * the commands in order and does the socket work itself, so the table of streams needs no lock.
 * Output that a socket refuses waits in that stream's buffer until epoll reports room. A stream
 * ends when its peer closes, its socket fails, its backlog grows too large, a command closes it or
 * the hub is destroyed.
 */
#include "web/event_hub.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <vector>

#include "toolbox/mutex.h"

namespace tally::web {

// The fixed parts come to 28 bytes, so the extra 32 keeps this to one reservation. A line break
// inside `data` would begin a new field of the event.
std::string EventText(std::string_view name, std::string_view data) {
    std::string text;
    text.reserve(name.size() + data.size() + 32);
    text += "event: ";
    text += name;
    text += "\ndata: ";
    text += data;
    text += "\nretry: 3000\n\n";
    return text;
}

namespace {

// In bytes (1048576), compared after a write attempt; a backlog of exactly this size is still
// kept.
constexpr size_t kMaxPending = 1 << 20;
constexpr auto kKeepAlive = std::chrono::seconds(15);
// No Content-Length is announced, so the end of the connection marks the end of the stream.
constexpr std::string_view kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "X-Accel-Buffering: no\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";

struct Sub {
    int fd = -1;
    EventHub::Stream stream;
    std::string out;  // bytes not yet taken by the socket
    // True while EPOLLOUT is registered for `fd`; send() keeps the two in step.
    bool wantsWrite = false;
};

}  // namespace

struct EventHub::State {
    int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    toolbox::Mutex mu;
    std::vector<std::function<void()>> commands GUARDED_BY(mu);
    std::atomic<bool> stop{false};
    // Copy of subs.size() that other threads can read; it lags behind commands still queued.
    std::atomic<size_t> count{0};
    // Only the hub's thread touches the streams.
    std::unordered_map<int, Sub> subs;
    std::thread thread;

    State() {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake;
        ::epoll_ctl(epfd, EPOLL_CTL_ADD, wake, &ev);
        // Started in the body, once the members that run() uses are initialised.
        thread = std::thread([this] { run(); });
    }
    ~State() {
        // Set before the wake-up, so the loop sees it on its next check. The join must come before
        // the closes, because until then the thread still uses `subs` and both descriptors.
        stop = true;
        post([] {});
        thread.join();
        for (auto& [fd, sub] : subs) ::close(fd);
        ::close(wake);
        ::close(epfd);
    }

    void post(std::function<void()> command) {
        {
            // The command is queued before the signal, so the woken thread finds it.
            toolbox::Lock lock(mu);
            commands.push_back(std::move(command));
        }
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    void run() {
        auto nextPing = std::chrono::steady_clock::now() + kKeepAlive;
        std::vector<epoll_event> events(256);
        while (!stop) {
            // The one-second limit lets the keep-alive check run while no socket is active. On
            // failure `n` is -1 and the event loop below is skipped.
            const int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()), 1000);
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<size_t>(i)].data.fd;
                if (fd == wake) {
                    runCommands();
                    continue;
                }
                handle(fd, events[static_cast<size_t>(i)].events);
            }
            if (std::chrono::steady_clock::now() >= nextPing) {
                nextPing = std::chrono::steady_clock::now() + kKeepAlive;
                // The descriptors are copied first because send() may drop a stream, and erasing
                // from `subs` would break a walk over it.
                std::vector<int> fds;
                for (auto& [fd, sub] : subs) fds.push_back(fd);
                for (int fd : fds) send(fd, ": keep-alive\n\n");
            }
            count = subs.size();
        }
    }

    // The eventfd is cleared before the queue is taken. A command pushed after the swap therefore
    // leaves a fresh signal; in the opposite order its signal could be swallowed and the command
    // left waiting.
    void runCommands() {
        uint64_t value = 0;
        (void)!::read(wake, &value, sizeof value);
        std::vector<std::function<void()>> todo;
        {
            toolbox::Lock lock(mu);
            todo.swap(commands);
        }
        for (auto& command : todo) command();
        count = subs.size();
    }

    void handle(int fd, uint32_t what) {
        auto it = subs.find(fd);
        // An earlier event of the same batch, such as a command closing the stream, may have
        // removed it.
        if (it == subs.end()) return;
        if (what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) return drop(fd);
        if (what & EPOLLIN) {
            // A client of an event stream sends nothing more; what it sends is dropped, and
            // its end of the connection closes the stream.
            char buf[512];
            // Reads at most 512 bytes per event; epoll is level-triggered here and reports the
            // rest again.
            const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return drop(fd);
        }
        if (what & EPOLLOUT) send(fd, {});
    }

    void add(HijackedConn conn, Stream stream, std::string first) {
        const int fd = conn.fd;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        Sub& sub = subs[fd];
        sub.fd = fd;
        sub.stream = std::move(stream);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
        // The table entry and the epoll registration must exist by now: send() looks the stream up
        // and may modify its registration.
        std::string text(kHead);
        text += first;
        send(fd, text);
    }

    // Appends `text` to what waits for the stream and writes what the socket takes.
    void send(int fd, std::string_view text) {
        auto it = subs.find(fd);
        if (it == subs.end()) return;
        Sub& sub = it->second;
        // New text goes behind older unsent bytes, so events never overtake or split each other.
        sub.out += text;
        while (!sub.out.empty()) {
            const ssize_t wrote = ::send(fd, sub.out.data(), sub.out.size(), MSG_NOSIGNAL);
            if (wrote > 0) {
                sub.out.erase(0, static_cast<size_t>(wrote));
                continue;
            }
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return drop(fd);
        }
        if (sub.out.size() > kMaxPending) return drop(fd);
        // EPOLLOUT is asked for only while bytes wait; otherwise a writable socket would wake the
        // loop over and over.
        const bool wants = !sub.out.empty();
        if (wants != sub.wantsWrite) {
            sub.wantsWrite = wants;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | (wants ? EPOLLOUT : 0u);
            ev.data.fd = fd;
            ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
        }
    }

    void drop(int fd) {
        ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        // Destroys the Sub, so callers must not touch a reference or iterator to it afterwards.
        subs.erase(fd);
    }

    // The last bytes go out as far as the socket takes them at once; then the stream ends.
    void closeAfter(int fd, std::string_view last) {
        send(fd, last);
        // send() may already have dropped the stream. Bytes still in its buffer are discarded.
        if (subs.contains(fd)) {
            ::shutdown(fd, SHUT_WR);
            drop(fd);
        }
    }

    template <class Pred>
    std::vector<int> matching(Pred pred) {
        std::vector<int> fds;
        for (auto& [fd, sub] : subs)
            if (pred(sub.stream)) fds.push_back(fd);
        return fds;
    }
};

EventHub::EventHub() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it.
EventHub::~EventHub() = default;

void EventHub::Add(HijackedConn conn, Stream stream, std::string first) {
    // std::function requires a copyable callable, and the shared_ptr makes the capture copyable.
    // The raw `s` stays valid because ~State joins the thread that runs the commands.
    auto shared = std::make_shared<HijackedConn>(std::move(conn));
    state_->post(
        [s = state_.get(), shared, stream = std::move(stream), first = std::move(first)]() mutable {
            s->add(std::move(*shared), std::move(stream), std::move(first));
        });
}

void EventHub::Publish(std::string topic, std::string text) {
    state_->post([s = state_.get(), topic = std::move(topic), text = std::move(text)] {
        for (int fd : s->matching([&](const Stream& st) { return st.Topic == topic; }))
            s->send(fd, text);
    });
}

void EventHub::CloseTag(int64_t tag, std::string last) {
    state_->post([s = state_.get(), tag, last = std::move(last)] {
        for (int fd : s->matching([&](const Stream& st) { return st.Tag == tag; }))
            s->closeAfter(fd, last);
    });
}

void EventHub::CloseTopic(std::string topic) {
    state_->post([s = state_.get(), topic = std::move(topic)] {
        for (int fd : s->matching([&](const Stream& st) { return st.Topic == topic; }))
            s->closeAfter(fd, {});
    });
}

// `keep` runs once per open stream, and a slow one delays all of them; whatever it captures must
// live until the command has run.
void EventHub::Sweep(std::function<bool(const Stream&)> keep) {
    state_->post([s = state_.get(), keep = std::move(keep)] {
        for (int fd : s->matching([&](const Stream& st) { return !keep(st); }))
            s->closeAfter(fd, {});
    });
}

size_t EventHub::Count() const {
    return state_->count.load();
}

}  // namespace tally::web
