/*
 * Talks to the counters over HTTPS. A call copies what it needs under the configuration lock,
 * sends its request without that lock, and writes results back by looking the serial number up
 * again, since the table may have changed meanwhile. Failed track requests are counted per serial
 * number: the tenth in a row, if it was refused, marks the counter disconnected and causes a mail,
 * and an answer to a track request clears the count.
 */
#include "server/counter.h"

#include <chrono>
#include <ctime>
#include <map>

#include "log/log.h"
#include "server/device_data.h"
#include "server/emails.h"
#include "toolbox/base64.h"

namespace tally::server {
namespace {

using namespace std::chrono_literals;

// Ten failed track requests in a row make the check for an outage.
constexpr int kFailuresBeforeMail = 10;

// Serial number → consecutive failed track requests. Guarded by the configuration lock.
std::map<std::string, int> countersStatus GUARDED_BY(ConfigMutex);

// Held just long enough to copy or replace the sender, so a slow mail does not block
// SetFaultMailSender.
toolbox::Mutex mailSenderMutex;
MailSender faultMailSender GUARDED_BY(mailSenderMutex);

// The clients live until the process ends (never destroyed: workers may still use them
// while the program exits).
utils::HTTPClient& firmwareClient() {
    static auto* client = new utils::HTTPClient(60s);
    return *client;
}

// Query escaping: letters, digits and "-_.~" stay, a blank becomes "+", the rest %XX.
std::string queryEscape(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            // Works byte by byte, so a UTF-8 letter becomes several groups: 0xD0 splits into 13
            // and 0 and gives "%D0".
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Replaces each character once on its way to a new string, so the "&" of an inserted entity is not
// escaped again.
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

// What one request needs of the counter, read under the lock.
struct Target {
    std::string url;
    std::string auth;  // the Authorization value of the stored credentials
    std::string address;
    std::string room;
    std::string name;
    int64_t lastTrack = 0;
    int64_t lastIntersect = 0;
};

// Returns copies because the lock ends with this function and the entry may change or vanish
// during the request. For an unknown serial number there is none, and callers send nothing.
std::optional<Target> target(const std::string& serial) {
    Locked cfg;
    auto it = cfg->Counters.find(serial);
    if (it == cfg->Counters.end()) return std::nullopt;
    const Counter& c = it->second;
    return Target{URL(c),
                  BasicAuthHeader(c),
                  c.IPAddress,
                  c.Room,
                  c.Name,
                  c.LastTrackTime.Unix(),
                  c.LastIntersectTime.Unix()};
}

// Runs `change` on the counter under the lock, if it is still in the table.
template <class F>
void update(const std::string& serial, F change) {
    Locked cfg;
    auto it = cfg->Counters.find(serial);
    if (it != cfg->Counters.end()) change(it->second);
}

// The two request builders: stored credentials, and the server's clock when asked.
utils::HTTPRequest newRequest(const Target& t, const std::string& path, bool serverTime) {
    utils::HTTPRequest r;
    r.url = t.url + path;
    r.headers.push_back("Authorization: " + t.auth);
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
    return "/" + std::string(kind) + "/from/" + std::to_string(from) +
           "?page_size=" + std::to_string(pageSize);
}

// Decodes a JSON list; none when the text is no list of such records.
template <class T>
std::optional<std::vector<T>> decodeList(const std::string& body) {
    // An empty JSON list gives an empty vector, which differs from none, the sign of an unusable
    // answer. A json::Error in one record discards the whole list.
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

CounterLines lineTable(const std::vector<utils::Line>& lines) {
    CounterLines table;
    for (const auto& l : lines) table[l.Name] = l.Type;
    return table;
}

// Replaces the whole table rather than merging, so lines absent from the new list disappear.
void storeLines(const std::string& serial, const std::vector<utils::Line>& lines) {
    update(serial, [&](Counter& c) { c.Lines = lineTable(lines); });
    if (!save()) Save();  // logged; the saver tries again
}

void sendFaultMail(const Counter& counter) {
    SMTPAccount account;
    {
        Locked cfg;
        account = {cfg->SMTP.Username, cfg->SMTP.Password, cfg->SMTP.Server};
    }
    const std::string& recipient = account.Username;  // the account warns itself
    MailSender sender;
    {
        toolbox::Lock lock(mailSenderMutex);
        sender = faultMailSender;
    }
    const std::string body = FaultMailBody(counter);
    if (sender) {
        sender("Счётчик посетителей", "Неисправный счётчик", body, recipient);
        return;
    }
    // SendEmail logs a failure itself; the mail is not tried again for this outage.
    (void)SendEmail(account, "Счётчик посетителей", "Неисправный счётчик", body, recipient, {});
}

// Counts a failed track request; true when it completes an outage worth a mail.
bool countFailure(const std::string& serial, utils::HTTPFailure failure, Counter& mailed) {
    // Marking and copying happen under one lock, so the copy in mailed already shows the counter
    // as disconnected. On false, mailed is untouched.
    Locked cfg;
    int& failures = countersStatus[serial];
    // Equality keeps one outage to one mail: with refusals throughout, calls one to nine return
    // false, the tenth true, and the eleventh makes the count 11 and returns false. The kind of
    // the tenth failure alone decides.
    if (++failures != kFailuresBeforeMail) return false;
    if (failure != utils::HTTPFailure::Refused) {
        failures = 0;  // a time-out or silence: look again after ten more
        return false;
    }
    auto it = cfg->Counters.find(serial);
    if (it == cfg->Counters.end()) return false;
    it->second.Disconnected = true;
    mailed = it->second;
    return true;
}

}  // namespace

utils::HTTPClient& counterClient() {
    static auto* client = new utils::HTTPClient(3s);
    return *client;
}

std::string URL(const Counter& counter) {
    return "https://" + counter.IPAddress + ":" + C.CounterPort + "/countersign";
}

// Gives the header's value without its name. User "a" with password "b" encodes "a:b" and yields
// "Basic YTpi".
std::string BasicAuthHeader(const Counter& counter) {
    return "Basic " + toolbox::Base64Encode(counter.Auth.Username + ":" + counter.Auth.Password);
}

// Keeps a name that is set. Otherwise the third and fourth parts of the address are joined without
// a dot, so "1" and "20" give "Счётчик 120"; with fewer than four parts the whole address is used.
void FixName(Counter& counter) {
    if (!counter.Name.empty()) return;
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = counter.IPAddress.find('.', start);
        // For the last part dot is npos, so the length reaches past the end and substr cuts it to
        // what is left.
        parts.push_back(counter.IPAddress.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    counter.Name = "Счётчик " + (parts.size() >= 4 ? parts[2] + parts[3] : counter.IPAddress);
}

// Tries the given credentials without storing them; only the Disconnected mark is written back. A
// 401 means not authorised, no answer means disconnected, and any other status counts as
// authorised. An empty user or password, or an unknown serial number, sends and marks nothing.
LoginResult Login(const std::string& serial, const std::string& user, const std::string& password) {
    if (user.empty() || password.empty()) return {};
    auto t = target(serial);
    if (!t) return {};
    t->auth = "Basic " + toolbox::Base64Encode(user + ":" + password);
    utils::HTTPResponse r = counterClient().Do(newRequest(*t, "/checkauth", false));
    LoginResult result{r.Answered() && r.status != 401, !r.Answered()};
    update(serial, [&](Counter& c) { c.Disconnected = result.Disconnected; });
    return result;
}

void CheckAuth(const std::string& serial) {
    std::string user, password, address;
    {
        // The block releases the lock before Login, which takes it again and waits for the
        // network; hence copies instead of the iterator.
        Locked cfg;
        auto it = cfg->Counters.find(serial);
        if (it == cfg->Counters.end()) return;
        user = it->second.Auth.Username;
        password = it->second.Auth.Password;
        address = it->second.IPAddress;
    }
    LoginResult result = Login(serial, user, password);
    update(serial, [&](Counter& c) {
        c.Auth.Check = result.Authorised;
        c.Disconnected = result.Disconnected;
    });
    log::Printf(">> counter status {} {}", address, result.Authorised);
    // Lines that came are stored by FetchTrackLines; without them the stored table stays.
    (void)FetchTrackLines(serial);
}

// Sends the new credentials while signing in with the stored ones. The table is not changed here,
// so until the new pair is stored, later requests still use the old one.
bool PushAuth(const std::string& serial, const std::string& user, const std::string& password) {
    if (user.empty() || password.empty()) return false;
    auto t = target(serial);
    if (!t) return false;
    const std::string path =
        "/setauth?username=" + queryEscape(user) + "&password=" + queryEscape(password);
    utils::HTTPResponse r = counterClient().Do(newRequest(*t, path, true));
    return r.Answered() && r.status == 200;
}

// Asks for tracks from LastTrackTime on but does not advance that time, so repeated calls ask for
// the same page until it is updated elsewhere. Silence is counted, and may send the mail.
Fetched<db::Track> FetchLastTracks(const std::string& serial, int64_t pageSize) {
    auto t = target(serial);
    if (!t) return {};
    utils::HTTPResponse r =
        counterClient().Do(newRequest(*t, pagePath("tracks", t->lastTrack, pageSize), true));
    if (!r.Answered()) {
        Counter mailed;
        if (countFailure(serial, r.failure, mailed)) {
            sendFaultMail(mailed);
            log::Printf("Отключился счётчик {}", log::Escape(serial));
        }
        return {};
    }
    bool showTracks = false;
    {
        Locked cfg;
        // Any answer ends the outage, a 401 included, because the counter was reached; ten later
        // failures can cause a new mail.
        countersStatus[serial] = 0;
        showTracks = cfg->ShowTracks;
    }
    // A refusal stays a refusal whatever its body, so the counter shows as refusing its
    // credentials instead of being marked accepted by the next page request.
    auto tracks = decodeList<db::Track>(r.body);
    if (!tracks) return {std::nullopt, r.status != 401};
    if (showTracks)
        log::Printf("[{}] {} : {} = {} tracks", t->address, log::Escape(t->room),
                    log::Escape(t->name), tracks->size());
    return {std::move(tracks), r.status == 200};
}

// Works like FetchLastTracks from LastIntersectTime, but silence is not counted towards the fault
// mail.
Fetched<db::Intersect> FetchLastIntersects(const std::string& serial, int64_t pageSize) {
    auto t = target(serial);
    if (!t) return {};
    utils::HTTPResponse r = counterClient().Do(
        newRequest(*t, pagePath("intersects", t->lastIntersect, pageSize), true));
    if (!r.Answered()) return {};
    auto crossings = decodeList<db::Intersect>(r.body);
    if (!crossings) return {std::nullopt, r.status != 401};
    return {std::move(crossings), r.status == 200};
}

// The lines are checked before the status, so a list LinesFault objects to is neither stored nor
// returned. Readable lines with a status other than 200 are returned with false, unstored.
Fetched<utils::Line> FetchTrackLines(const std::string& serial) {
    auto t = target(serial);
    if (!t) return {};
    utils::HTTPResponse r = counterClient().Do(newRequest(*t, "/lines", true));
    if (!r.Answered()) return {};
    auto lines = decodeList<utils::Line>(r.body);
    if (!lines) return {};
    if (const char* fault = LinesFault(*lines)) {
        log::Printf("Отклонены линии счётчика {}: {}", serial, fault);
        return {};
    }
    if (r.status != 200) return {std::move(lines), false};
    storeLines(serial, *lines);
    return {std::move(lines), true};
}

// The counter comes first: without its 200 the server keeps the lines it had.
bool SaveTrackLines(const std::string& serial, const std::vector<utils::Line>& lines) {
    auto t = target(serial);
    if (!t) return false;
    utils::HTTPResponse r =
        counterClient().Do(newPostRequest(*t, "/lines", json::Encode(lines), true));
    if (!r.Answered() || r.status != 200) return false;
    storeLines(serial, lines);
    return true;
}

std::optional<Raster> Camshot(const std::string& serial) {
    auto t = target(serial);
    if (!t) return std::nullopt;
    utils::HTTPResponse r = counterClient().Do(newRequest(*t, "/camshot", true));
    if (!r.Answered() || r.status != 200) return std::nullopt;
    return DecodeImage(r.body);
}

// The flag says only that an answer came; the body is passed on whatever its status.
TextResult FirmwareFetch(const std::string& serial) {
    auto t = target(serial);
    if (!t) return {"no such counter", false};
    utils::HTTPResponse r = counterClient().Do(newRequest(*t, "/firmware", true));
    if (!r.Answered()) return {r.error, false};
    return {std::move(r.body), true};
}

namespace {
// Uses newRequest because the content travels as a file part, not as the body. The flag needs a
// 200, but the counter's text is returned either way.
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

TextResult FirmwareUpdateFromFile(const std::string& serial, const std::string& path,
                                  const std::string& fileName) {
    return postFirmware(serial, {"file", fileName, "application/octet-stream", "", path});
}

// The map is created on first use with the size configured then; later size changes do not reach
// an existing map. An unknown serial number gives null.
std::shared_ptr<HeatMap> CounterHeatMap(const std::string& serial) {
    std::shared_ptr<CounterHeatMapSlot> slot;
    int width = 0, height = 0;
    {
        Locked cfg;
        auto it = cfg->Counters.find(serial);
        if (it == cfg->Counters.end()) return nullptr;
        slot = it->second.heatMap;
        width = cfg->Heatmap.Width;
        height = cfg->Heatmap.Height;
    }
    // The configuration lock is already released, so the two are not nested. The shared pointer
    // keeps the slot alive if the counter is removed meanwhile, and this lock makes simultaneous
    // first calls share one map.
    toolbox::Lock lock(slot->lock);
    if (!slot->map) slot->map = std::make_shared<HeatMap>(width, height);
    return slot->map;
}

// Uses find so that asking does not create an entry. The value passes ten while refusals go on.
int CounterFailures(const std::string& serial) {
    Locked cfg;
    auto it = countersStatus.find(serial);
    return it == countersStatus.end() ? 0 : it->second;
}

void SetFaultMailSender(MailSender sender) {
    toolbox::Lock lock(mailSenderMutex);
    faultMailSender = std::move(sender);
}

// The texts are escaped because the body is HTML; an empty room drops its line.
std::string FaultMailBody(const Counter& counter) {
    std::string body = "Отключился видеосчётчик " + htmlEscape(counter.Name);
    if (!counter.Room.empty()) body += "<br>Помещение " + htmlEscape(counter.Room);
    body += "<br>IP: " + htmlEscape(counter.IPAddress) +
            "  Serial: " + htmlEscape(counter.SerialNumber);
    return body;
}

}  // namespace tally::server
