#pragma once
// The simulated counter: its credentials, lines, records and misbehaviour, and the
// answers to device and control requests. Transport-free: the HTTPS layer hands in a
// parsed request and writes out the reply. Safe to use from many threads.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "people.h"
#include "picture.h"
#include "utils/line.h"

namespace tally::sim {

struct Request {
    std::string method;
    std::string target;  // path and query
    std::string authorization;
    std::string contentType;
    std::string serverTime;  // X-Server-Time
    std::string host;
    std::string forwardedHost;  // X-Forwarded-Host
    std::string originHost;     // X-Origin-Host
    std::string cookie;
    std::string body;
};

struct Reply {
    enum class Kind { Answer, Video, Drop };
    Kind kind = Kind::Answer;
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    bool askCredentials = false;                                    // add WWW-Authenticate
    std::vector<std::pair<std::string, std::string>> extraHeaders;  // mode "hostile"
    int delayMs = 0;  // wait this long before answering
};

class Device {
  public:
    // Throws std::runtime_error when the records file cannot be used.
    explicit Device(const Options& options);

    Reply Handle(const Request& request);
    Reply Control(const Request& request);

    // Counts an accepted connection (shown by the control endpoint's /state).
    void CountConnection() { ++connections_; }
    // Counts video streams: started, and running now (shown by /state).
    void VideoStarted() {
        ++videosServed_;
        ++videosActive_;
    }
    void VideoEnded() { --videosActive_; }

    // The current picture, for the video stream.
    std::string Frame();
    Mode CurrentMode() const;
    const std::string& Serial() const { return serial_; }

    // Called, outside the device's lock, after every change of the misbehaviour.
    void OnModeChange(std::function<void(const Mode&)> callback) {
        onModeChange_ = std::move(callback);
    }

  private:
    struct Logged {
        std::string method, target, serverTime, contentType, host, forwardedHost, originHost,
            cookie;
        int status;
    };

    Reply route(const Request& request, const std::string& rel, const std::string& query);
    Reply tracks(const std::string& rel, const std::string& query);
    Reply intersects(const std::string& rel, const std::string& query);
    Reply setAuth(const std::string& query);
    Reply postLines(const std::string& body);
    Reply postFirmware(const Request& request);
    Reply page(const std::multimap<int64_t, std::string>& records, const std::string& from,
               const std::string& query) const;
    Reply setMode(const std::string& query);
    Reply addRecords(const std::string& body);
    Reply state() const;
    Reply requestLog() const;

    void advance();
    void addWalker(Walker w);
    void addCrossing(const Crossing& c);
    std::vector<Figure> figures(double now) const;
    bool authorised(const std::string& header) const;
    bool misbehavesOn(const std::string& rel) const;
    int64_t visibleUntil() const;

    mutable std::mutex mu_;
    const std::string serial_;
    std::string username_;
    std::string password_;
    std::string firmware_;
    std::vector<utils::Line> lines_;
    std::multimap<int64_t, std::string> tracks_;      // by TimeOut: encoded track
    std::multimap<int64_t, std::string> intersects_;  // by TimeIn: encoded crossing
    std::multimap<int64_t, Crossing> uncounted_;      // crossings whose moment has not come
    std::optional<Crowd> crowd_;                      // none when serving a records file
    std::deque<Walker> walking_;                      // people who may still be in the picture
    Mode mode_;
    std::deque<Logged> log_;
    std::function<void(const Mode&)> onModeChange_;
    std::atomic<int64_t> connections_{0};
    std::atomic<int64_t> videosServed_{0};
    std::atomic<int64_t> videosActive_{0};
    std::string firmwareSHA256_;  // of the last uploaded file
    int64_t firmwareSize_ = 0;
};

}  // namespace tally::sim
