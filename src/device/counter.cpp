/*
 * Talks to the visitor counters over HTTPS and keeps the shared counter table in step with what
 * they answer. Each request starts from a snapshot of the counter's entry, goes through a shared
 * HTTP client and has its reply turned into a list, an image, a text or a flag. Fetching tracks
 * also counts unanswered requests and can send a fault mail, while fetching or saving lines
 * updates the table and saves the configuration. Configuration values are copied out under a short
 * lock, so that lock is not held across a request or a mail.
 */
#include "device/counter.h"

#include <chrono>
#include <ctime>
#include <map>

#include "counters/table.h"
#include "device/device_data.h"
#include "log/log.h"
#include "mail/emails.h"
#include "toolbox/base64.h"

namespace tally::device {
namespace {

using namespace std::chrono_literals;

toolbox::Mutex mailSenderMutex;
// While this is empty, fault mails go out through mail::SendEmail.
MailSender faultMailSender GUARDED_BY(mailSenderMutex);

// The clients live until the process ends (never destroyed: workers may still use them
// while the program exits).
utils::HTTPClient& firmwareClient() {
    // Serves firmware uploads only, with 60 seconds where counterClient has 3; FirmwareFetch uses
    // counterClient.
    static auto* client = new utils::HTTPClient(60s);
    return *client;
}

// Query escaping: letters, digits and "-_.~" stay, a blank becomes "+", the rest %XX.
std::string queryEscape(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative value is not allowed in isalnum and would index `hex`
    // out of range. UTF-8 is escaped byte by byte, so "a b&ü" becomes "a+b%26%C3%BC".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Works in a single pass, so the "&" of an entity just written is not escaped again: "<b>" gives
// "&lt;b&gt;".
std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// What one request needs of the counter: the table's target and the request's base URL.
struct Target : counters::DeviceTarget {
    std::string url;
};

// The result is a copy: changes to the table after this point, such as new credentials or a new
// last track, do not reach a request already being built. An unknown serial gives nullopt.
std::optional<Target> target(const std::string& serial) {
    auto found = counters::Table().Target(serial);
    if (!found) return std::nullopt;
    Target t{std::move(*found), {}};
    t.url = CounterURL(t.Address);
    return t;
}

// The two request builders: stored credentials, and the server's clock when asked.
utils::HTTPRequest newRequest(const Target& t, const std::string& path, bool serverTime) {
    utils::HTTPRequest r;
    r.url = t.url + path;
    // Authorization holds the whole header value with its scheme, in the form Login builds for
    // "Basic".
    r.headers.push_back("Authorization: " + t.Authorization);
    if (serverTime) r.headers.push_back("X-Server-Time: " + std::to_string(std::time(nullptr)));
    return r;
}

utils::HTTPRequest newPostRequest(const Target& t, const std::string& path, std::string body,
                                  bool serverTime) {
    utils::HTTPRequest r = newRequest(t, path, serverTime);
    r.method = "POST";
    r.body = std::move(body);
    return r;
}

// "/tracks/from/%d?page_size=%d" and the same for "intersects".
std::string pagePath(std::string_view kind, int64_t from, int64_t pageSize) {
    // For "tracks", 120 and 50 this gives "/tracks/from/120?page_size=50".
    return "/" + std::string(kind) + "/from/" + std::to_string(from) +
           "?page_size=" + std::to_string(pageSize);
}

// Decodes a JSON list; none when the text is no list of such records.
template <class T>
std::optional<std::vector<T>> decodeList(const std::string& body) {
    // All or nothing: a json::Error from parsing or from reading a record discards the records
    // read before it. The array check turns away valid JSON of another kind, such as an error
    // object.
    try {
        json::Value value = json::Parse(body);
        if (!value.is_array()) return std::nullopt;
        std::vector<T> items;
        json::Read(value, items);
        return items;
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

// If two lines share a name, the later one's type wins.
counters::CounterLines lineTable(const std::vector<utils::Line>& lines) {
    counters::CounterLines table;
    for (const auto& l : lines) table[l.Name] = l.Type;
    return table;
}

void storeLines(const std::string& serial, const std::vector<utils::Line>& lines) {
    // The stored table is replaced as a whole, so lines absent from the new list disappear from
    // it.
    counters::Table().Update(serial, [&](counters::Counter& c) { c.Lines = lineTable(lines); });
    if (!config::save()) config::Save();  // logged; the saver tries again
}

void sendFaultMail(const counters::Counter& counter) {
    mail::SMTPAccount account;
    {
        config::Locked cfg;
        account = {cfg->SMTP.Username, cfg->SMTP.Password, cfg->SMTP.Server};
    }
    const std::string& recipient = account.Username;  // the account warns itself
    MailSender sender;
    {
        // The sender is copied and then called without the mutex, so a slow one does not block
        // SetFaultMailSender and may even call it.
        toolbox::Lock lock(mailSenderMutex);
        sender = faultMailSender;
    }
    const std::string body = FaultMailBody(counter);
    if (sender) {
        sender("Счётчик посетителей", "Неисправный счётчик", body, recipient);
        return;
    }
    // SendEmail logs a failure itself; the mail is not tried again for this outage.
    (void)mail::SendEmail(account, "Счётчик посетителей", "Неисправный счётчик", body, recipient,
                          {});
}

}  // namespace

utils::HTTPClient& counterClient() {
    static auto* client = new utils::HTTPClient(3s);
    return *client;
}

// The port is read on every call, so a changed setting applies from the next request on.
std::string CounterURL(const std::string& address) {
    std::string port;
    {
        config::Locked cfg;
        port = cfg->CounterPort;
    }
    return "https://" + address + ":" + port + "/countersign";
}

// Tries the given credentials, not the stored ones: they replace Authorization in the local copy
// only. Any answer except 401 counts as accepted, so even a 404 or 500 passes. With an empty name
// or password, or an unknown serial, no request is made and the table stays as it was.
LoginResult Login(const std::string& serial, const std::string& user, const std::string& password) {
    if (user.empty() || password.empty()) return {};
    auto t = target(serial);
    if (!t) return {};
    t->Authorization = "Basic " + toolbox::Base64Encode(user + ":" + password);
    utils::HTTPResponse r = counterClient().Do(newRequest(*t, "/checkauth", false));
    LoginResult result{r.Answered() && r.status != 401, !r.Answered()};
    counters::Table().Update(serial,
                             [&](counters::Counter& c) { c.Disconnected = result.Disconnected; });
    return result;
}

void CheckAuth(const std::string& serial) {
    const auto counter = counters::Table().Get(serial);
    if (!counter) return;
    const std::string& address = counter->IPAddress;
    LoginResult result = Login(serial, counter->Auth.Username, counter->Auth.Password);
    // Login records only the connection state, since it may be testing other credentials; the
    // verdict on the stored ones is written here.
    counters::Table().Update(serial, [&](counters::Counter& c) {
        c.Auth.Check = result.Authorised;
        c.Disconnected = result.Disconnected;
    });
    log::Printf(">> counter status {} {}", address, result.Authorised);
    // Lines that came are stored by FetchTrackLines; without them the stored table stays.
    (void)FetchTrackLines(serial);
}

// The request is authorised with the stored credentials, while the new ones travel in the query.
// The table is not changed here, so after a true result the caller has to store the new pair, or
// later requests go out with the old one. Unlike Login, only a 200 counts as success.
bool PushAuth(const std::string& serial, const std::string& user, const std::string& password) {
    if (user.empty() || password.empty()) return false;
    auto t = target(serial);
    if (!t) return false;
    const std::string path =
        "/setauth?username=" + queryEscape(user) + "&password=" + queryEscape(password);
    utils::HTTPResponse r = counterClient().Do(newRequest(*t, path, true));
    return r.Answered() && r.status == 200;
}

// Asks for the page that starts at the table's LastTrack and does not advance it; that is left to
// the caller, so calling again without doing so requests the same position.
Fetched<db::Track> FetchLastTracks(const std::string& serial, int64_t pageSize) {
    auto t = target(serial);
    if (!t) return {};
    utils::HTTPResponse r =
        counterClient().Do(newRequest(*t, pagePath("tracks", t->LastTrack, pageSize), true));
    if (!r.Answered()) {
        // The counter comes back only when a mail is due; other failures are counted without mail
        // or log line.
        if (auto mailed = counters::Table().CountFailure(serial, r.failure)) {
            sendFaultMail(*mailed);
            log::Printf("Отключился счётчик {}", log::Escape(serial));
        }
        return {};
    }
    // Any answer ends the outage, even a 401 or a 500: failures count silence, not refusals.
    counters::Table().ClearFailures(serial);
    bool showTracks = false;
    {
        config::Locked cfg;
        showTracks = cfg->ShowTracks;
    }
    // A refusal stays a refusal whatever its body, so the counter shows as refusing its
    // credentials instead of being marked accepted by the next page request.
    auto tracks = decodeList<db::Track>(r.body);
    // Without a list only a 401 is a refusal, so a 500 with an error page gives no list and true.
    // With a list every status but 200 is one: a 403 with "[]" gives an empty list and false.
    if (!tracks) return {std::nullopt, r.status != 401};
    if (showTracks)
        log::Printf("[{}] {} : {} = {} tracks", t->Address, log::Escape(t->Room),
                    log::Escape(t->Name), tracks->size());
    return {std::move(tracks), r.status == 200};
}

// Judges replies as FetchLastTracks does, but neither counts a silent counter nor clears its
// failures, so one outage is not counted twice when both are polled.
Fetched<db::Intersect> FetchLastIntersects(const std::string& serial, int64_t pageSize) {
    auto t = target(serial);
    if (!t) return {};
    utils::HTTPResponse r = counterClient().Do(
        newRequest(*t, pagePath("intersects", t->LastIntersect, pageSize), true));
    if (!r.Answered()) return {};
    auto crossings = decodeList<db::Intersect>(r.body);
    if (!crossings) return {std::nullopt, r.status != 401};
    return {std::move(crossings), r.status == 200};
}

Fetched<utils::Line> FetchTrackLines(const std::string& serial) {
    auto t = target(serial);
    if (!t) return {};
    utils::HTTPResponse r = counterClient().Do(newRequest(*t, "/lines", true));
    if (!r.Answered()) return {};
    auto lines = decodeList<utils::Line>(r.body);
    if (!lines) return {};
    // LinesFault returns null for acceptable lines and otherwise the reason, which is logged.
    // Rejected lines are neither stored nor returned.
    if (const char* fault = LinesFault(*lines)) {
        log::Printf("Отклонены линии счётчика {}: {}", serial, fault);
        return {};
    }
    // A list that came with another status is handed back for information, but the stored table
    // stays untouched.
    if (r.status != 200) return {std::move(lines), false};
    storeLines(serial, *lines);
    return {std::move(lines), true};
}

// The counter is written first and the table only after its 200, so a failed request leaves the
// stored lines as they were.
bool SaveTrackLines(const std::string& serial, const std::vector<utils::Line>& lines) {
    auto t = target(serial);
    if (!t) return false;
    utils::HTTPResponse r =
        counterClient().Do(newPostRequest(*t, "/lines", json::Encode(lines), true));
    if (!r.Answered() || r.status != 200) return false;
    storeLines(serial, lines);
    return true;
}

std::optional<heatmap::Raster> Camshot(const std::string& serial) {
    auto t = target(serial);
    if (!t) return std::nullopt;
    utils::HTTPResponse r = counterClient().Do(newRequest(*t, "/camshot", true));
    if (!r.Answered() || r.status != 200) return std::nullopt;
    return heatmap::DecodeImage(r.body);
}

TextResult FirmwareFetch(const std::string& serial) {
    auto t = target(serial);
    if (!t) return {"no such counter", false};
    utils::HTTPResponse r = counterClient().Do(newRequest(*t, "/firmware", true));
    if (!r.Answered()) return {r.error, false};
    return {std::move(r.body), true};
}

namespace {
// Shared by both uploads. The text is the client's error when no answer came, otherwise the
// counter's own reply, and the flag is true only for a 200.
TextResult postFirmware(const std::string& serial, utils::HTTPFilePart part) {
    auto t = target(serial);
    if (!t) return {"no such counter", false};
    utils::HTTPRequest request = newRequest(*t, "/firmware", false);
    request.method = "POST";
    request.file = std::move(part);
    utils::HTTPResponse r = firmwareClient().Do(request);
    if (!r.Answered()) return {r.error, false};
    return {std::move(r.body), r.status == 200};
}
}  // namespace

TextResult FirmwareUpdate(const std::string& serial, std::string file,
                          const std::string& fileName) {
    return postFirmware(serial,
                        {"file", fileName, "application/octet-stream", std::move(file), ""});
}

// Passes the path with empty content, so the image is not loaded here; FirmwareUpdate does the
// reverse and moves the bytes in.
TextResult FirmwareUpdateFromFile(const std::string& serial, const std::string& path,
                                  const std::string& fileName) {
    return postFirmware(serial, {"file", fileName, "application/octet-stream", "", path});
}

// Creates the map on first use with the size configured at that moment; a later change of the
// setting does not resize an existing map here. The slot's lock covers only the lookup and
// creation, not what callers then do with the shared map. Configuration is read before that lock
// is taken, so the two are not held together.
std::shared_ptr<heatmap::HeatMap> CounterHeatMap(const std::string& serial) {
    std::shared_ptr<counters::CounterHeatMapSlot> slot = counters::Table().HeatMapSlot(serial);
    if (!slot) return nullptr;
    int width = 0, height = 0;
    {
        config::Locked cfg;
        width = cfg->Heatmap.Width;
        height = cfg->Heatmap.Height;
    }
    toolbox::Lock lock(slot->lock);
    if (!slot->map) slot->map = std::make_shared<heatmap::HeatMap>(width, height);
    return slot->map;
}

int CounterFailures(const std::string& serial) {
    return counters::Table().Failures(serial);
}

// Passing an empty sender brings back real mail. A mail already being sent finishes with the
// sender it copied.
void SetFaultMailSender(MailSender sender) {
    toolbox::Lock lock(mailSenderMutex);
    faultMailSender = std::move(sender);
}

// The body is HTML, so each value from the counter's entry is escaped while the <br> tags are not.
// Without a room its whole line is left out.
std::string FaultMailBody(const counters::Counter& counter) {
    std::string body = "Отключился видеосчётчик " + htmlEscape(counter.Name);
    if (!counter.Room.empty()) body += "<br>Помещение " + htmlEscape(counter.Room);
    body += "<br>IP: " + htmlEscape(counter.IPAddress) +
            "  Serial: " + htmlEscape(counter.SerialNumber);
    return body;
}

}  // namespace tally::device
