/*
 * Simulates a counting device that serves tracks and line crossings over HTTP, either generated by
 * a seeded crowd or loaded from a JSON file. Handle and Control each take the mutex, call advance
 * to bring generated data up to the clock, and then dispatch to private methods that rely on the
 * lock being held. Records are stored as finished JSON text keyed by time, so serving a page is a
 * walk over a key range. The mode set through Control decides how Handle misbehaves. Pictures are
 * drawn and the mode callback is run only after the lock is released.
 */
#include "device.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "json/json.h"
#include "toolbox/base64.h"

namespace tally::sim {
namespace {

// Lower-case hex SHA-256 of the bytes: lets a test tell that an upload arrived intact.
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // The high half of the byte comes first: 0xAF gives index 10, 'a', then index 15, 'f'.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// Bounds log_: Handle drops the oldest entry once this many are exceeded.
constexpr size_t kLogSize = 1000;
// Like a device's own storage, the newest records are kept, the oldest dropped.
constexpr size_t kKeepRecords = 50000;
constexpr int64_t kDefaultPage = 50;
// A larger page_size is cut to this, not refused: 5000 gives at most 1000 records.
constexpr int64_t kMaxPage = 1000;
// Body of the "garbage" mode. The status and content type still promise JSON, so a client finds
// out only when it parses.
constexpr const char* kNoJSON = "this is no JSON";

// Wall clock in seconds with a fraction. Record times are whole seconds on the same scale, so the
// two can be compared directly.
double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// What the device sends: only the keys it knows.
struct TrackRecord {
    int64_t TimeIn = 0;
    int64_t TimeOut = 0;
    // Worked out after TimeOut has been moved to a free second, so it equals TimeOut - TimeIn in
    // the stored record.
    int64_t Duration = 0;
    // Names of the crossed lines, each once, in the order of the first crossing.
    std::vector<std::string> Lines;
    std::vector<utils::Point> Points;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"TimeIn", &TrackRecord::TimeIn},
                          json::Field{"TimeOut", &TrackRecord::TimeOut},
                          json::Field{"Duration", &TrackRecord::Duration},
                          json::Field{"Lines", &TrackRecord::Lines},
                          json::Field{"Points", &TrackRecord::Points}};
    }
};

// One crossing of one line. TimeIn is also the key under which the encoded record is stored, so
// the two must stay equal.
struct IntersectRecord {
    int64_t TimeIn = 0;
    std::string LineName;
    std::string Type;
    int64_t Count = 0;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"TimeIn", &IntersectRecord::TimeIn},
                          json::Field{"LineName", &IntersectRecord::LineName},
                          json::Field{"Type", &IntersectRecord::Type},
                          json::Field{"Count", &IntersectRecord::Count}};
    }
};

Reply answer(int status, std::string body, std::string type = "text/plain; charset=utf-8") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(type);
    return r;
}

Reply jsonAnswer(std::string body) {
    return answer(200, std::move(body), "application/json; charset=utf-8");
}

// A page with a script, and the headers with which a rogue device would take over the
// origin of whoever relays it: the relay's session and CSRF cookies, a redirect, CORS.
Reply hostile(const Mode& mode) {
    // The mode's status applies here too, so with a 3xx status the Location header below becomes a
    // real redirect.
    Reply r = answer(mode.status,
                     mode.body.empty() ? "<script>document.title='pwned'</script>" : mode.body,
                     "text/html; charset=utf-8");
    r.extraHeaders = {{"Set-Cookie", "session_id=planted; Path=/"},
                      {"Set-Cookie", "_csrf=planted; Path=/"},
                      {"Access-Control-Allow-Origin", "*"},
                      {"Access-Control-Allow-Credentials", "true"},
                      {"Location", "http://elsewhere.test/"},
                      {"Refresh", "0; url=http://elsewhere.test/"},
                      {"Content-Disposition", "inline; filename=page.html"},
                      {"X-Device-Header", "kept?"}};
    return r;
}

// Default body for the "status" mode when none was set. A code not listed gives its number, such
// as "Status 418".
std::string statusText(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status " + std::to_string(status);
    }
}

// Decodes one name or value of a query. A malformed escape is no error but is copied as it stands:
// "%zz" stays "%zz", and "a%2" keeps its '%' because two digits must follow.
std::string percentDecode(std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out.push_back(' ');
        } else if (in[i] == '%' && i + 2 < in.size() + 0 &&
                   std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            // Both digits were checked above, so stoi cannot throw here: "%41" becomes 'A'.
            out.push_back(
                static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
            // Skips the two digits; the loop's own step passes the '%'.
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// Returns the first parameter of that name. An absent name gives nullopt, while "name" and "name="
// both give an empty string, so callers can tell missing from empty.
std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        // The pair is split before it is decoded, so an escaped separator stays in the value:
        // "body=a%26b" gives "a&b".
        if (percentDecode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string()
                                                : percentDecode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Accepts only text that is a number to its end. Overflow and text without digits make stoll
// throw, which becomes nullopt.
std::optional<int64_t> toInt(std::string_view text) {
    if (text.empty()) return std::nullopt;
    try {
        size_t used = 0;
        long long v = std::stoll(std::string(text), &used);
        // For "12x" stoll stops after 2 of 3 characters, so the text is refused instead of being
        // read as 12.
        if (used != text.size()) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The one file part of a multipart/form-data body with the given field name.
struct FilePart {
    std::string fileName;
    std::string content;
};

// Walks the parts from delimiter to delimiter and returns the first whose headers carry the field
// name. A part without an end delimiter counts as broken, so a truncated upload yields nothing.
std::optional<FilePart> multipartFile(const std::string& contentType, const std::string& body,
                                      std::string_view field) {
    size_t at = contentType.find("boundary=");
    if (contentType.rfind("multipart/form-data", 0) != 0 || at == std::string::npos)
        return std::nullopt;
    std::string boundary = contentType.substr(at + 9);
    // Cuts off parameters that follow the boundary; the quotes around it, if present, go next,
    // since the body repeats the boundary without them.
    if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
    if (boundary.size() >= 2 && boundary.front() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    const std::string delimiter = "--" + boundary;
    size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        size_t headersStart = pos + delimiter.size();
        if (body.compare(headersStart, 2, "--") == 0) break;  // the closing delimiter
        headersStart += 2;                                    // CRLF
        size_t headersEnd = body.find("\r\n\r\n", headersStart);
        if (headersEnd == std::string::npos) break;
        // The CRLF before a delimiter belongs to the delimiter, not to the content. Searching from
        // headersEnd + 4 also finds it when the content is empty, as the CRLF then stands right
        // there.
        size_t next = body.find("\r\n" + delimiter, headersEnd + 4);
        if (next == std::string::npos) break;
        std::string headers = body.substr(headersStart, headersEnd - headersStart);
        if (headers.find("name=\"" + std::string(field) + "\"") != std::string::npos) {
            FilePart part;
            // 10 is the length of filename=" with its quote, so the name starts at f + 10.
            if (size_t f = headers.find("filename=\""); f != std::string::npos) {
                size_t end = headers.find('"', f + 10);
                part.fileName = headers.substr(f + 10, end - f - 10);
            }
            part.content = body.substr(headersEnd + 4, next - headersEnd - 4);
            return part;
        }
        // Steps over the CRLF, so pos is again at the "--" of a delimiter, as the loop expects.
        pos = next + 2;
    }
    return std::nullopt;
}

// Keys of the records given by tests are matched like the server matches them.
int64_t timeKey(const json::Value& record, std::string_view key) {
    // A record without a usable integer time gets key 0, so it sorts to the front and is seen only
    // by pages that start at 0 or below.
    if (!record.is_object()) return 0;
    for (const auto& [name, value] : record.items())
        if (json::keyEqualFold(name, key) && value.is_number_integer()) return value.get<int64_t>();
    return 0;
}

// Rounds to five decimals: 0.1234567 becomes 12346 / 1e5 = 0.12346.
double round5(double v) {
    return std::round(v * 1e5) / 1e5;
}

}  // namespace

Device::Device(const Options& o)
    : serial_(o.serial),
      username_(o.username),
      password_(o.password),
      firmware_(o.firmware),
      lines_(DefaultLines()),
      mode_(o.mode) {
    // The two sources exclude each other. With a records file crowd_ stays empty, which turns
    // advance into a no-op and makes every record visible at once.
    if (!o.records.empty()) {
        std::ifstream in(o.records, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + o.records);
        std::stringstream text;
        text << in.rdbuf();
        json::Value file = json::Parse(text.str());
        if (!file.is_object()) throw std::runtime_error(o.records + ": not a JSON object");
        if (file.contains("lines")) {
            // The file's lines replace the default ones; without a "lines" key the defaults stay.
            lines_.clear();
            json::Read(file["lines"], lines_);
        }
        // The same path as POST /records. Its error reply becomes an exception here, so a bad file
        // stops the construction.
        Reply added = addRecords(text.str());
        if (added.status != 200) throw std::runtime_error(o.records + ": " + added.body);
    } else {
        // Without a given start the crowd begins an hour ago, so there is history to serve from
        // the first request on.
        double start = o.start ? static_cast<double>(*o.start) : std::floor(nowSeconds()) - 3600;
        crowd_.emplace(o.seed, start, o.rate, o.people);
        // Generates everything from the start time up to now, so later calls only add what is new.
        advance();
    }
}

Mode Device::CurrentMode() const {
    std::lock_guard lock(mu_);
    return mode_;
}

// The last second whose records may be shown. A person is generated whole on entry, so the stores
// also hold crossings and exits that are still to come; at 100.7 records up to 100 are visible.
// Loaded records have no such limit.
int64_t Device::visibleUntil() const {
    return crowd_ ? static_cast<int64_t>(std::floor(nowSeconds()))
                  : std::numeric_limits<int64_t>::max();
}

// Brings the generated people up to now. Every record of a person lies at or after the
// person's entry, so once all people who entered by now are generated, the records up to
// now are final: later people only add records after now.
void Device::advance() {
    if (!crowd_) return;
    // Read once, so that entering, leaving and counting below all use the same moment.
    const double now = nowSeconds();
    while (crowd_->NextEntry() <= now) addWalker(crowd_->Next());
    while (!walking_.empty() && walking_.front().End() < now - 1) walking_.pop_front();
    // Crossings wait here in time order until their second has come, so the lines' counters never
    // run ahead of the visible records.
    for (auto it = uncounted_.begin(); it != uncounted_.end() && it->first <= now;) {
        for (auto& line : lines_)
            if (line.Name == it->second.line)
                (it->second.count > 0 ? line.Enters : line.Exits) += 1;
        // erase returns the next element, so the loop has no step of its own.
        it = uncounted_.erase(it);
    }
}

// Turns one generated person into a track and its crossings. The caller holds the lock, and the
// lines in force now decide the crossings: lines posted later don't change stored records.
void Device::addWalker(Walker w) {
    TrackRecord t;
    int64_t timeIn = static_cast<int64_t>(std::floor(w.Begin()));
    // Begin is rounded down and End up: a walk from 100.2 to 130.4 gives TimeIn 100, TimeOut 131
    // and Duration 31. If 131 is taken, TimeOut moves to 132 and Duration to 32.
    t.TimeOut = static_cast<int64_t>(std::ceil(w.End()));
    while (tracks_.count(t.TimeOut)) ++t.TimeOut;  // one track per second
    t.TimeIn = timeIn;
    t.Duration = t.TimeOut - timeIn;
    for (const auto& p : w.points) t.Points.push_back({round5(p.X), round5(p.Y)});
    for (const auto& c : CrossingsOf(w, lines_)) {
        if (std::find(t.Lines.begin(), t.Lines.end(), c.line) == t.Lines.end())
            t.Lines.push_back(c.line);
        addCrossing(c);
    }
    tracks_.emplace(t.TimeOut, json::Encode(t));
    // The map is ordered by time, so its first element is the oldest record.
    if (tracks_.size() > kKeepRecords) tracks_.erase(tracks_.begin());
    // Moved last, because the points and crossings above are still read from w.
    walking_.push_back(std::move(w));
}

void Device::addCrossing(const Crossing& c) {
    IntersectRecord r{c.time, c.line, c.type, c.count};
    while (intersects_.count(r.TimeIn)) ++r.TimeIn;  // one crossing per second
    intersects_.emplace(r.TimeIn, json::Encode(r));
    if (intersects_.size() > kKeepRecords) intersects_.erase(intersects_.begin());
    // The waiting copy takes the shifted time, so the counter changes in the same second in which
    // the record becomes visible.
    Crossing counted = c;
    counted.time = r.TimeIn;
    uncounted_.emplace(r.TimeIn, counted);
}

// walking_ may hold people who have left, since advance removes them only from the front and a
// slower person there holds up those behind. Hence both ends are tested for each.
std::vector<Figure> Device::figures(double now) const {
    std::vector<Figure> out;
    for (const auto& w : walking_)
        if (w.Begin() <= now && now <= w.End()) out.push_back({w.At(now), w.color});
    return out;
}

std::string Device::Frame() {
    std::vector<Figure> people;
    {
        // The lock covers only the copying of the figures; drawing works on that copy, so it
        // doesn't hold up other requests.
        std::lock_guard lock(mu_);
        advance();
        people = figures(nowSeconds());
    }
    return RenderJPEG(people);
}

// User name and password are compared as one decoded string against the current pair, so a change
// made by setAuth holds from the next request on.
bool Device::authorised(const std::string& header) const {
    constexpr std::string_view prefix = "Basic ";
    if (header.size() < prefix.size() ||
        !json::keyEqualFold(header.substr(0, prefix.size()), prefix))
        return false;
    return toolbox::Base64Decode(std::string_view(header).substr(prefix.size())) ==
           username_ + ":" + password_;
}

// An empty filter means every path; otherwise it is a prefix: "/tracks" covers "/tracks/from/5"
// but not "/lines".
bool Device::misbehavesOn(const std::string& rel) const {
    return mode_.only.empty() || rel.rfind(mode_.only, 0) == 0;
}

Reply Device::Handle(const Request& req) {
    const size_t q = req.target.find('?');
    const std::string path = req.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
    Reply reply;
    // Set under the lock when a picture is needed, and drawn after it is released.
    std::optional<std::vector<Figure>> picture;
    {
        std::lock_guard lock(mu_);
        advance();
        const std::string_view base = "/countersign";
        // Tested before the path, so in this mode even requests outside the base path are dropped.
        if (mode_.name == "refuse") {
            reply.kind = Reply::Kind::Drop;
        } else if (path.rfind(base, 0) != 0 ||
                   (path.size() > base.size() && path[base.size()] != '/')) {
            // The base must end at a slash or at the end of the path: "/countersign/lines" passes
            // and leaves "/lines", while "/countersigns" is not found.
            reply = answer(404, "Not Found");
        } else {
            std::string rel = path.substr(base.size());
            reply = route(req, rel, query);
            // Only records the delay in the reply. Sleeping here would hold the lock and stall all
            // other requests.
            if (mode_.name == "slow" && misbehavesOn(rel)) reply.delayMs = mode_.delayMs;
            // The empty body is route's sign that a picture is still to be drawn. A body set by a
            // mode is not empty and is therefore left alone.
            if (rel == "/camshot" && reply.status == 200 && reply.body.empty())
                picture = figures(nowSeconds());
        }
        // Logged once the outcome is known; a dropped request gets status 0, as nothing was
        // answered.
        log_.push_back({req.method, req.target, req.serverTime, req.contentType, req.host,
                        req.forwardedHost, req.originHost, req.cookie,
                        reply.kind == Reply::Kind::Drop ? 0 : reply.status});
        if (log_.size() > kLogSize) log_.pop_front();
    }
    if (picture) reply.body = RenderJPEG(*picture);
    return reply;
}

// The order of the tests matters: the greeting and the serial are answered without credentials and
// in spite of the modes handled below, "status" comes before the credential check, and "hostile"
// and "garbage" come after it.
Reply Device::route(const Request& req, const std::string& rel, const std::string& query) {
    const bool get = req.method == "GET", post = req.method == "POST";
    if (rel.empty() || rel == "/") return answer(200, "it's counter!");
    if (rel == "/serial") return answer(200, serial_);
    const bool misbehave = misbehavesOn(rel);
    if (mode_.name == "status" && misbehave)
        return answer(mode_.status, mode_.body.empty() ? statusText(mode_.status) : mode_.body);
    if (!authorised(req.authorization)) {
        Reply r = answer(401, "Unauthorized");
        r.askCredentials = true;
        return r;
    }
    if (mode_.name == "hostile" && misbehave) return hostile(mode_);
    const bool garbage = mode_.name == "garbage" && misbehave;
    // Replaces only successful answers and keeps their content type, so a bad position still gets
    // its 400.
    auto maybeGarbage = [&](Reply r) {
        return garbage && r.status == 200 ? answer(200, kNoJSON, r.contentType) : r;
    };

    if (rel == "/checkauth" && get) return answer(200, "OK");
    if (rel == "/setauth" && get) return setAuth(query);
    if (rel.rfind("/tracks/from/", 0) == 0 && get) return maybeGarbage(tracks(rel, query));
    if (rel.rfind("/intersects/from/", 0) == 0 && get) return maybeGarbage(intersects(rel, query));
    if (rel == "/lines" && get) return maybeGarbage(jsonAnswer(json::Encode(lines_)));
    if (rel == "/lines" && post) return postLines(req.body);
    if (rel == "/camshot" && get) return answer(200, "", "image/jpeg");  // drawn outside the lock
    if (rel == "/firmware" && get) return answer(200, firmware_);
    if (rel == "/firmware" && post) return postFirmware(req);
    if (rel == "/video" && get) {
        Reply r;
        // Carries no body; the kind alone tells the caller to serve a video.
        r.kind = Reply::Kind::Video;
        return r;
    }
    // A path in this list that got this far was asked with the wrong method, hence 405. The track
    // and crossing paths aren't listed, so a POST to them gives 404.
    static const char* known[] = {"/checkauth", "/setauth",  "/lines",
                                  "/camshot",   "/firmware", "/video"};
    for (const char* k : known)
        if (rel == k) return answer(405, "Method Not Allowed");
    return answer(404, "Not Found");
}

Reply Device::page(const std::multimap<int64_t, std::string>& records, const std::string& from,
                   const std::string& query) const {
    // The position is the rest of the path and must be a whole number: both "" and "5/x" are
    // refused.
    auto start = toInt(from);
    if (!start) return answer(400, "bad position");
    int64_t size = kDefaultPage;
    if (auto text = queryParam(query, "page_size")) {
        auto n = toInt(*text);
        if (!n || *n < 1) return answer(400, "bad page_size");
        size = std::min(*n, kMaxPage);
    }
    const int64_t until = visibleUntil();
    std::string body = "[";
    int64_t n = 0;
    // The start is inclusive and found by key: with records at 100, 101 and 105, position 101 and
    // page_size=1 give just the record at 101. The bound on until hides generated records that
    // still lie ahead.
    for (auto it = records.lower_bound(*start);
         it != records.end() && it->first <= until && n < size; ++it, ++n) {
        // Stored records are already JSON, so they are only joined with commas; no match gives
        // "[]".
        if (n) body += ',';
        body += it->second;
    }
    body += ']';
    return jsonAnswer(std::move(body));
}

Reply Device::tracks(const std::string& rel, const std::string& query) {
    return page(tracks_, rel.substr(std::string_view("/tracks/from/").size()), query);
}

Reply Device::intersects(const std::string& rel, const std::string& query) {
    return page(intersects_, rel.substr(std::string_view("/intersects/from/").size()), query);
}

Reply Device::setAuth(const std::string& query) {
    auto user = queryParam(query, "username");
    auto password = queryParam(query, "password");
    // Both values are checked before either is stored, so a refused change leaves the old pair in
    // force.
    if (!user || !password || user->empty() || password->empty())
        return answer(400, "username and password needed");
    username_ = *user;
    password_ = *password;
    return answer(200, "OK");
}

Reply Device::postLines(const std::string& body) {
    // Read into a local list first, so a bad body leaves the current lines untouched.
    std::vector<utils::Line> lines;
    try {
        json::Value value = json::Parse(body);
        if (!value.is_array()) return answer(400, "a JSON list of lines expected");
        json::Read(value, lines);
    } catch (const json::Error& e) {
        return answer(400, std::string("bad lines: ") + e.what());
    }
    // Replaces the whole list. Crossings still waiting in uncounted_ keep their line's name and
    // count only if a line of that name exists when they fall due.
    lines_ = std::move(lines);
    return answer(200, "OK");
}

Reply Device::postFirmware(const Request& req) {
    auto file = multipartFile(req.contentType, req.body, "file");
    if (!file) return answer(400, "no file in the form");
    if (file->content.empty()) return answer(400, "empty firmware file");
    // The file itself isn't kept, only its size and hash, which state reports.
    firmwareSize_ = static_cast<int64_t>(file->content.size());
    firmwareSHA256_ = sha256Hex(file->content);
    // Served by GET /firmware from now on: 10 bytes named fw.bin give "tallyd-sim firmware fw.bin
    // (10 bytes)".
    firmware_ = "tallyd-sim firmware " + file->fileName + " (" +
                std::to_string(file->content.size()) + " bytes)";
    return answer(200, "firmware " + file->fileName + " installed, " +
                           std::to_string(file->content.size()) + " bytes");
}

// ---- control ----

Reply Device::Control(const Request& req) {
    const size_t q = req.target.find('?');
    const std::string path = req.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
    Reply reply;
    // A copy taken under the lock. The callback runs after the release, so it may call
    // CurrentMode, which takes the same lock.
    std::optional<Mode> changed;
    {
        std::lock_guard lock(mu_);
        advance();
        // The "set" parameter alone makes this a change, whatever the method; a GET without it
        // reads the mode.
        if (path == "/mode" && queryParam(query, "set")) {
            reply = setMode(query);
            if (reply.status == 200) changed = mode_;
        } else if (path == "/mode" && req.method == "GET") {
            json::Value m = {{"mode", mode_.name},
                             {"status", mode_.status},
                             {"body", mode_.body},
                             {"delay", mode_.delayMs},
                             {"only", mode_.only}};
            reply = jsonAnswer(m.dump());
        } else if (path == "/records" && req.method == "POST") {
            reply = addRecords(req.body);
        } else if (path == "/requests" && req.method == "GET") {
            reply = requestLog();
        } else if (path == "/state" && req.method == "GET") {
            reply = state();
        } else {
            reply = answer(404, "Not Found");
        }
    }
    if (changed && onModeChange_) onModeChange_(*changed);
    return reply;
}

Reply Device::setMode(const std::string& query) {
    // Starts from a fresh Mode, so a parameter left out falls back to its default and not to the
    // value of the previous mode.
    Mode m;
    // Control calls this only when "set" is present, so the optional holds a value.
    m.name = *queryParam(query, "set");
    if (!IsKnownMode(m.name)) return answer(400, "unknown mode " + m.name);
    // A missing parameter is fine and leaves out as it was; only text that is no number makes this
    // false.
    auto number = [&](const char* key, int& out) {
        auto text = queryParam(query, key);
        if (!text) return true;
        auto n = toInt(*text);
        if (!n) return false;
        out = static_cast<int>(*n);
        return true;
    };
    if (!number("status", m.status) || !number("delay", m.delayMs))
        return answer(400, "bad number");
    m.body = queryParam(query, "body").value_or("");
    m.only = queryParam(query, "only").value_or("");
    mode_ = m;
    json::Value out = {{"mode", m.name},
                       {"status", m.status},
                       {"body", m.body},
                       {"delay", m.delayMs},
                       {"only", m.only}};
    return jsonAnswer(out.dump());
}

// Records given by tests are kept as they are and served in time order.
Reply Device::addRecords(const std::string& body) {
    json::Value value;
    try {
        value = json::Parse(body);
    } catch (const json::Error& e) {
        return answer(400, e.what());
    }
    if (!value.is_object()) return answer(400, "a JSON object expected");
    size_t added = 0;
    // Tracks are ordered by when they end, crossings by when they happen, the same keys that
    // generated records use.
    for (auto [key, store, time] : {std::tuple{"tracks", &tracks_, "TimeOut"},
                                    std::tuple{"intersects", &intersects_, "TimeIn"}}) {
        if (!value.contains(key)) continue;
        const json::Value& list = value[key];
        if (!list.is_array()) return answer(400, std::string(key) + " must be a list");
        for (const auto& record : list) {
            // Unlike generated records, these aren't moved to a free second: the multimap keeps
            // equal times side by side. While a crowd is running, a record dated ahead stays
            // hidden until its second comes.
            store->emplace(timeKey(record, time), record.dump());
            ++added;
        }
    }
    return jsonAnswer(json::Value{{"added", added}}.dump());
}

Reply Device::state() const {
    const int64_t until = visibleUntil();
    auto visible = [&](const std::multimap<int64_t, std::string>& m) {
        // upper_bound includes records at until itself, matching the test in page: times 5, 8 and
        // 9 with until 8 count as 2.
        return std::distance(m.begin(), m.upper_bound(until));
    };
    // Encoded and parsed again so that the lines are nested in the answer as JSON and not as a
    // quoted string.
    json::Value lines = json::Parse(json::Encode(lines_));
    json::Value s = {{"serial", serial_},
                     {"username", username_},
                     {"password", password_},
                     {"firmware", firmware_},
                     {"lines", lines},
                     {"tracks", visible(tracks_)},
                     {"intersects", visible(intersects_)},
                     {"visible_until", until},
                     {"connections", connections_.load()},
                     {"videos_served", videosServed_.load()},
                     {"videos_active", videosActive_.load()},
                     {"firmware_size", firmwareSize_},
                     {"firmware_sha256", firmwareSHA256_}};
    return jsonAnswer(s.dump());
}

Reply Device::requestLog() const {
    // Made an array from the start, so an empty log is sent as "[]". Entries come oldest first,
    // and only requests to Handle appear, as Control doesn't log.
    json::Value list = json::Value::array();
    for (const auto& l : log_)
        list.push_back({{"method", l.method},
                        {"target", l.target},
                        {"status", l.status},
                        {"server_time", l.serverTime},
                        {"content_type", l.contentType},
                        {"host", l.host},
                        {"x_forwarded_host", l.forwardedHost},
                        {"x_origin_host", l.originHost},
                        {"cookie", l.cookie}});
    return jsonAnswer(list.dump());
}

}  // namespace tally::sim
