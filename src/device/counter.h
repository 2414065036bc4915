#pragma once
// The device protocol: every request the server makes to a counter over HTTPS.
//
// A counter is named by its serial number. Each operation takes the counter's address and
// credentials from the counter table (counters/table.h), makes its request holding no
// lock, and writes what it learnt back into the table, if the counter is still there (it
// may be removed while the request is under way). Call them without holding Locked. No
// operation throws for a network failure: results say it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/intersects.h"
#include "db/tracks.h"
#include "heatmap/heatmap.h"
#include "utils/http.h"
#include "utils/line.h"

namespace tally::device {

// The shared client of every counter request: 3 s for the whole exchange, no proxy,
// kept-alive connections, the counters' self-signed certificates accepted.
utils::HTTPClient& counterClient();

// "https://" + address + ":" + CounterPort + "/countersign". Takes the configuration lock.
std::string CounterURL(const std::string& address);

struct [[nodiscard]] LoginResult {
    bool Authorised = false;
    bool Disconnected = false;
};
// GET /checkauth with the given credentials. Empty user or password: (false, false)
// without a request; no answer: (false, true); an answer: (status ≠ 401, false). Sets the
// counter's Disconnected flag from the result when a request was made.
LoginResult Login(const std::string& serial, const std::string& user, const std::string& password);

// Login with the stored credentials into Auth.Check and Disconnected, logs
// ">> counter status <address> <check>", then FetchTrackLines.
void CheckAuth(const std::string& serial);

// Changes the credentials on the counter itself; true exactly when it answers 200. Empty
// user or password: false without a request. The caller stores them after true.
[[nodiscard]] bool PushAuth(const std::string& serial, const std::string& user,
                            const std::string& password);

// A page of records: Items is none when the answer did not decode (or nothing came).
template <class T>
struct [[nodiscard]] Fetched {
    std::optional<std::vector<T>> Items;
    bool Ok = false;
};

// Tracks from LastTrackTime on, at most pageSize. No answer: (none, false), counted
// towards the fault mail; a body that is no JSON list: (none, true); otherwise
// (list, status = 200).
Fetched<db::Track> FetchLastTracks(const std::string& serial, int64_t pageSize);
// Crossings from LastIntersectTime on, with the same results (no fault counting).
Fetched<db::Intersect> FetchLastIntersects(const std::string& serial, int64_t pageSize);
// The counter's lines. A 200 answer replaces Lines (a later line of a name wins) and
// writes the configuration file at once; no answer or no JSON list: (none, false).
Fetched<utils::Line> FetchTrackLines(const std::string& serial);
// Posts the lines (all eight keys each); on 200 replaces Lines like FetchTrackLines and
// gives true.
[[nodiscard]] bool SaveTrackLines(const std::string& serial, const std::vector<utils::Line>& lines);

// The camera's still picture, decoded; none on any failure or a body that is no picture.
[[nodiscard]] std::optional<heatmap::Raster> Camshot(const std::string& serial);

struct [[nodiscard]] TextResult {
    std::string Text;  // the answer's body, or what went wrong
    bool Ok = false;
};
// The firmware text, whatever the status; Ok false (with the failure) when no answer came.
TextResult FirmwareFetch(const std::string& serial);
// Uploads a firmware file (multipart, field "file", 60 s time-out): (body, status = 200),
// or (the failure, false).
TextResult FirmwareUpdate(const std::string& serial, std::string file, const std::string& fileName);
// The same with the content read from the file at `path` while it is sent.
TextResult FirmwareUpdateFromFile(const std::string& serial, const std::string& path,
                                  const std::string& fileName);

// The counter's live heat map, created with the configured size on first use; none when
// the counter is not in the table.
std::shared_ptr<heatmap::HeatMap> CounterHeatMap(const std::string& serial);

// Consecutive failed track requests per serial number (the fault detection's count).
int CounterFailures(const std::string& serial);

// The fault mail "Неисправный счётчик": the tenth failed track request in a row that is a
// refused connection sends one, once per outage. It goes through this sender, which
// tests may replace; nullptr restores the real one (SendEmail).
using MailSender = std::function<bool(const std::string& senderName, const std::string& subject,
                                      const std::string& body, const std::string& recipient)>;
void SetFaultMailSender(MailSender sender);
// The body of the fault mail for a counter (texts HTML-escaped).
std::string FaultMailBody(const counters::Counter& counter);

}  // namespace tally::device
