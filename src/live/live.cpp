/*
 * Works out how many people are in each room, raises an alert when a room's state changes, and
 * streams the figures to dashboards and displays. publishLoop recomputes the rooms on a tick or
 * after Changed() and publishes only text that differs from the last; deliveryLoop starts a thread
 * for each due webhook call or mail. All occupancy figures come from refresh(), including those
 * for outside callers, so whoever first sees a change raises its alert, under roomsMu.
 * SetFiguresSource must come before Start, as figuresSource is read without a lock.
 */
#include "live/live.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "analytics/calendar.h"
#include "analytics/opening_hours.h"
#include "analytics/room_settings.h"
#include "config/config.h"
#include "counters/table.h"
#include "db/intersects.h"
#include "db/reports.h"
#include "db/sessions.h"
#include "db/time.h"
#include "live/occupancy.h"
#include "log/log.h"
#include "mail/emails.h"
#include "reports/filter.h"
#include "toolbox/cadences.h"
#include "toolbox/mutex.h"
#include "utils/http.h"

namespace tally::live {
namespace {

// Set once at start, before the threads begin.
std::function<std::string()> figuresSource;

// A wake-up call for a worker thread: a flag and its condition.
class Wakeup {
  public:
    // The flag outlives the notification, so a ring that comes while the thread is busy makes its
    // next Wait return at once. Several rings before that Wait count as one.
    void Ring() {
        {
            toolbox::Lock lock(mu_);
            rung_ = true;
        }
        cv_.notify_all();
    }
    // Waits until rung or `d` has passed; clears the flag.
    void Wait(std::chrono::milliseconds d) {
        // A fixed end time, so that spurious wake-ups do not lengthen the wait.
        const auto until = std::chrono::steady_clock::now() + d;
        toolbox::Lock lock(mu_);
        while (!rung_)
            if (cv_.wait_until(mu_, until) == std::cv_status::timeout) break;
        rung_ = false;
    }

  private:
    toolbox::Mutex mu_;
    std::condition_variable_any cv_;
    bool rung_ GUARDED_BY(mu_) = false;
};

// Never deleted: the detached threads may still use it while static objects are being destroyed at
// exit.
Wakeup& liveWakeup() {
    static Wakeup* w = new Wakeup;
    return *w;
}
Wakeup& deliveryWakeup() {
    static Wakeup* w = new Wakeup;
    return *w;
}

// ---- occupancy ----

// The rooms with counters, each with its counters' serial numbers.
std::map<std::string, std::set<std::string>> roomsNow() {
    std::map<std::string, std::set<std::string>> rooms;
    // Counters without a room are left out, so a room exists here only while some counter names
    // it.
    for (const counters::Counter& c : counters::Table().All())
        if (!c.Room.empty()) rooms[c.Room].insert(c.SerialNumber);
    return rooms;
}

struct Period {
    bool open = false;
    int64_t since = 0;
};

// The room's current period: open since its latest opening, or closed since its latest
// closing; without opening hours open since midnight.
Period periodOf(const std::optional<analytics::OpeningHours>& hours, int64_t now) {
    const int64_t midnight = analytics::LocalMoment(analytics::DateOf(now));
    if (!hours) return {true, midnight};
    Period p{false, midnight};
    // Starting two days back also finds a span that opened yesterday and runs past midnight.
    for (const analytics::Span& span : analytics::OpenSpans(*hours, now - 2 * 86400, now + 1)) {
        if (span.first <= now && now < span.second) return {true, span.first};
        // Midnight is the lower bound. With hours 9:00 to 18:00, the closed period at 20:00 starts
        // at 18:00, but at 8:00 the next morning it starts at midnight, because yesterday's
        // closing is earlier.
        if (span.second <= now) p.since = std::max(p.since, span.second);
    }
    return p;
}

// Sums the gate crossings of the room's counters.
class GateCount final : public db::CrossingSink {
  public:
    GateCount(const std::set<std::string>& serials, Count& count)
        : serials_(serials), count_(count) {}
    // Matching rows share key 0, since only one total is kept for the room; other rows get -1.
    int32_t Key(std::string_view counter, std::string_view, std::string_view type) override {
        return type == "gate" && serials_.contains(std::string(counter)) ? 0 : -1;
    }
    bool Visit(int32_t, int64_t, int64_t count) override {
        count_.Add(count);
        return true;
    }

  private:
    // Both members are references, so the sink must not outlive the set and the Count it was made
    // from.
    const std::set<std::string>& serials_;
    Count& count_;
};

// Counts afresh from stored crossings on each call, so no running total can be lost in a restart.
// While the room is closed no crossings are read and the Count stays as constructed.
RoomOccupancy computeRoom(const std::string& room, const std::set<std::string>& serials,
                          int64_t now) {
    const Period period = periodOf(analytics::StoredRoomHours(room), now);
    Count count;
    if (period.open) {
        int64_t from = period.since;
        // A correction replaces everything counted before it. If 12 was entered at 10:00:00, the
        // count starts at 12 and adds crossings from 10:00:01 on, so those of the correction's own
        // second are not added on top.
        if (auto c = db::LastCorrectionSince(room, period.since)) {
            count.Inside = c->To;
            from = c->At + 1;
        }
        db::Report report;
        report.From.SetUnix(from);
        report.To.SetUnix(now + 86400);  // a counter's clock may run a little ahead
        report.Filter = reports::ReportFilterOf(serials);
        GateCount sink(serials, count);
        db::IntersectsRangeCoded(report, sink);
    }
    const analytics::RoomCapacity capacity = analytics::StoredRoomCapacity(room);
    RoomOccupancy r;
    r.room = room;
    r.inside = count.Inside;
    r.drift = count.Drift;
    r.open = period.open;
    r.since = period.since;
    r.capacity_warning = capacity.Warning;
    r.capacity_max = capacity.Max;
    return r;
}

struct RoomMemory {
    State state = State::Normal;
    // No real period starts at -1, so the first look at a room always takes the reload branch in
    // refresh().
    int64_t since = -1;
};

// Held by refresh() for its whole round. Without that, two callers could both see the same change
// and each raise an alert.
toolbox::Mutex roomsMu;
std::map<std::string, RoomMemory>& roomMemory() REQUIRES(roomsMu) {
    static auto* m = new std::map<std::string, RoomMemory>;
    return *m;
}

// Expects r.state to hold the new state already. The text goes to webhooks as it is, and
// sendAlertMail parses the same text back, so a renamed key must be changed there too. An unset
// capacity is written as null and the key stays present.
std::string alertBody(const RoomOccupancy& r, State from, int64_t at) {
    json::Value j = json::Value::object();
    j["event"] = "occupancy." + r.state;
    j["at"] = at;
    j["room"] = r.room;
    j["inside"] = r.inside;
    j["state"] = r.state;
    j["from"] = std::string(StateName(from));
    j["capacity_warning"] = r.capacity_warning ? json::Value(*r.capacity_warning) : json::Value();
    j["capacity_max"] = r.capacity_max ? json::Value(*r.capacity_max) : json::Value();
    return j.dump();
}

// Only builds the rows, one for each webhook whose list holds exactly this event name. NextAt
// equals `at`, which makes them due from that moment.
std::vector<db::Delivery> webhookDeliveries(const std::string& event, const std::string& body,
                                            int64_t at) {
    std::vector<db::Delivery> out;
    for (const db::Webhook& h : db::Webhooks())
        if (std::find(h.Events.begin(), h.Events.end(), event) != h.Events.end())
            out.push_back({.Kind = "webhook",
                           .Target = h.URL,
                           .Event = event,
                           .Body = body,
                           .NextAt = at,
                           .CreatedAt = at});
    return out;
}

void raiseAlert(const RoomOccupancy& r, State from, State to, int64_t at) {
    const std::string event(StateEvent(to));
    const std::string body = alertBody(r, from, at);
    std::vector<db::Delivery> deliveries = webhookDeliveries(event, body, at);
    const analytics::RoomCapacity capacity = analytics::StoredRoomCapacity(r.room);
    if (!capacity.AlertEmails.empty()) {
        std::string to;
        // The addresses are joined as "a, b" into one target, so all recipients share one delivery
        // and its retries.
        for (const std::string& a : capacity.AlertEmails) to += (to.empty() ? "" : ", ") + a;
        deliveries.push_back({.Kind = "mail",
                              .Target = to,
                              .Event = event,
                              .Body = body,
                              .NextAt = at,
                              .CreatedAt = at});
    }
    // The alert and its deliveries go to the database in one call. The ring comes after it, so
    // that the delivery thread finds the rows when it wakes.
    db::AlertRaise({r.room, at, event, r.inside, std::string(StateName(from))}, deliveries);
    log::Printf("Помещение {}: {} ({} человек)", r.room, event, r.inside);
    if (!deliveries.empty()) DeliveriesAdded();
}

// Every room's occupancy now; a room whose state changed raises its alert first.
std::vector<RoomOccupancy> refresh() {
    const int64_t now = db::Time::Now().Unix();
    std::vector<RoomOccupancy> all;
    toolbox::Lock lock(roomsMu);
    auto& memory = roomMemory();
    for (const auto& [room, serials] : roomsNow()) {
        RoomOccupancy r = computeRoom(room, serials, now);
        RoomMemory& m = memory[room];
        // Reloading the last alert keeps a restart from repeating it: a room that was already full
        // starts from that state and not from Normal, so nothing appears to have changed.
        if (m.since != r.since) {
            // A new period, or the first look since start: the state its alerts left.
            m.since = r.since;
            m.state = State::Normal;
            if (auto last = db::LastAlertSince(room, r.since))
                m.state = StateOfEvent(last->Event).value_or(State::Normal);
        }
        // The next state depends on the present one as well as on the count, which is why the
        // memory must be right before this call.
        const State next = NextState(m.state, r.inside, {r.capacity_warning, r.capacity_max});
        r.state = std::string(StateName(next));
        if (next != m.state) {
            raiseAlert(r, m.state, next, now);
            // Set only after raiseAlert has returned. If that throws, the old state stays and the
            // next round tries the alert again.
            m.state = next;
        }
        all.push_back(std::move(r));
    }
    return all;
}

// nlohmann sorts the keys, so equal figures give equal text; publishLoop relies on this when it
// compares with the last text sent.
std::string displayData(const RoomOccupancy& r) {
    json::Value j = json::Value::object();
    j["room"] = r.room;
    j["inside"] = r.inside;
    j["state"] = r.state;
    j["capacity_warning"] = r.capacity_warning ? json::Value(*r.capacity_warning) : json::Value();
    j["capacity_max"] = r.capacity_max ? json::Value(*r.capacity_max) : json::Value();
    return j.dump();
}

struct Alert {
    std::string event, room, from;
    int64_t at = 0, inside = 0;
    // Writer emits the fields in this order, so moving them changes the text that publishLoop
    // compares.
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"at", &Alert::at}, json::Field{"event", &Alert::event},
                          json::Field{"from", &Alert::from}, json::Field{"inside", &Alert::inside},
                          json::Field{"room", &Alert::room}};
    }
};

std::string adminData(const std::vector<RoomOccupancy>& rooms) {
    const int64_t midnight = analytics::LocalMoment(analytics::DateOf(db::Time::Now().Unix()));
    std::vector<Alert> alerts;
    for (const db::Alert& a : db::AlertsSince(midnight, 20))
        alerts.push_back({a.Event, a.Room, a.From, a.At, a.Inside});
    std::string data = "{";
    // The source must return bare members, without braces or a closing comma: "x":1 leads to
    // {"x":1,"alerts":[...],"occupancy":[...]}. An empty result would leave a stray comma.
    if (figuresSource) data += figuresSource() + ",";
    data += "\"alerts\":" + json::Encode(alerts) + ",\"occupancy\":" + json::Encode(rooms) + "}";
    return data;
}

// ---- the live thread ----

void publishLoop() {
    std::string lastAdmin;
    std::map<std::string, std::string> lastRooms;
    auto lastSweep = std::chrono::steady_clock::now();
    for (;;) {
        // Wait clears the flag before the gathering pause, so a change reported during the pause
        // or the round causes one more round and is not lost.
        liveWakeup().Wait(toolbox::TheCadences().liveTick);
        // Pages of several counters often arrive together: one round for all of them.
        std::this_thread::sleep_for(toolbox::TheCadences().liveGather);
        // An exception that left the thread function would end the process; caught here, it costs
        // one round. The last texts are updated only after publishing, so unsent data still counts
        // as new.
        try {
            const std::vector<RoomOccupancy> rooms = refresh();
            std::string admin = adminData(rooms);
            if (admin != lastAdmin) {
                Hub().Publish(kAdminTopic, web::EventText("live", admin));
                lastAdmin = std::move(admin);
            }
            for (const RoomOccupancy& r : rooms) {
                std::string data = displayData(r);
                std::string& last = lastRooms[r.room];
                if (data != last) {
                    Hub().Publish(RoomTopic(r.room), web::EventText("display", data));
                    last = std::move(data);
                }
            }
        } catch (const std::exception& e) {
            log::Printf("live: {}", e.what());
        }
        // Rounds can follow each other quickly when counters report, so the sweep goes by elapsed
        // time and not by rounds.
        if (std::chrono::steady_clock::now() - lastSweep >= std::chrono::seconds(5)) {
            lastSweep = std::chrono::steady_clock::now();
            // A dashboard stream ends with its session (a logout, "close the others").
            Hub().Sweep([](const web::EventHub::Stream& s) {
                // Streams of other topics are kept without a look-up; for the admin topic the
                // stream's key is looked up as a session.
                return s.Topic != kAdminTopic || db::SessionGet(s.Key).has_value();
            });
        }
    }
}

// ---- deliveries ----

struct Attempt {
    bool ok = false;
    std::string error;
};

utils::HTTPClient& webhookClient() {
    static auto* client = new utils::HTTPClient(std::chrono::seconds(10), true);
    return *client;
}

// The webhook is looked up again for each attempt, so a retry signs with the secret stored now,
// and a webhook removed in the meantime ends the delivery.
Attempt callWebhook(const db::Delivery& d) {
    std::optional<db::Webhook> hook;
    for (db::Webhook& h : db::Webhooks())
        if (h.URL == d.Target) hook = std::move(h);
    // deliver() compares this exact text to stop retrying, so both places must change together.
    if (!hook) return {false, "вебхук удалён"};
    utils::HTTPRequest request;
    request.method = "POST";
    request.url = d.Target;
    // The signature covers the stored body byte for byte. The body must be sent unchanged, as even
    // different spacing would make the receiver's check fail.
    request.headers = {"Content-Type: application/json", "X-Tallyd-Event: " + d.Event,
                       "X-Tallyd-Delivery: " + std::to_string(d.ID),
                       "X-Tallyd-Signature: " + Signature(hook->Secret, d.Body)};
    request.body = d.Body;
    const utils::HTTPResponse r = webhookClient().Do(request);
    if (!r.Answered()) return {false, r.error};
    if (r.status < 200 || r.status >= 300) return {false, "HTTP " + std::to_string(r.status)};
    return {true, {}};
}

std::string stateText(const std::string& state) {
    if (state == "full") return "заполнено";
    if (state == "warning") return "почти заполнено";
    return "свободно";
}

Attempt sendAlertMail(const db::Delivery& d) {
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends in the error below.
    const json::Value j = json::Value::parse(d.Body, nullptr, false);
    if (!j.is_object()) return {false, "неверное оповещение"};
    const std::string room = j.value("room", "");
    const int64_t inside = j.value("inside", int64_t{0});
    std::string subject =
        room + ": " + stateText(j.value("state", "")) + ", внутри " + std::to_string(inside);
    // The capacity may be null, and then the subject ends after the count. With 52 inside and a
    // limit of 50 it reads "Room: заполнено, внутри 52 из 50".
    if (j.contains("capacity_max") && j["capacity_max"].is_number_integer())
        subject += " из " + std::to_string(j["capacity_max"].get<int64_t>());
    mail::SMTPAccount account;
    {
        // The account is copied in a block of its own, so that the configuration is let go before
        // the slow exchange with the mail server.
        config::Locked cfg;
        account = {cfg->SMTP.Username, cfg->SMTP.Password, cfg->SMTP.Server};
    }
    const std::string body = subject + "<br>" + db::Time(j.value("at", int64_t{0})).String();
    if (!mail::SendEmail(account, "Счётчик посетителей", subject, body, d.Target, {}))
        return {false, "письмо не отправлено"};
    return {true, {}};
}

// Each attempt ends in one database call, either done or failed. A failure gives up once the
// delivery has reached kDeliveryLifetime since its creation, or at once when its webhook is gone.
void deliver(const db::Delivery& d) {
    const Attempt a = d.Kind == "mail" ? sendAlertMail(d) : callWebhook(d);
    const int64_t now = db::Time::Now().Unix();
    if (a.ok) return db::DeliveryDone(d.ID, now);
    const bool gaveUp = now - d.CreatedAt >= kDeliveryLifetime || a.error == "вебхук удалён";
    const auto base =
        std::chrono::duration_cast<std::chrono::seconds>(toolbox::TheCadences().deliveryRetry);
    db::DeliveryFailed(d.ID, a.error, now + RetryPause(d.Attempts, base.count()), gaveUp);
}

// The targets (kind, address) with a delivery under way. Each delivery runs on a thread of
// its own, so a receiver that answers slowly, or not at all for the client's 10 s, holds up
// only its own events; a target's next delivery starts when its last one has ended.
class Underway {
  public:
    // Limits the delivery threads running at the same time, since each one holds a claim.
    static constexpr size_t kAtOnce = 16;

    bool Claim(const std::pair<std::string, std::string>& target) {
        toolbox::Lock lock(mu_);
        // The size is tested first, so a full set is left untouched. False means either no free
        // place or a target already being served, and the caller must not call Release then.
        return targets_.size() < kAtOnce && targets_.insert(target).second;
    }
    void Release(const std::pair<std::string, std::string>& target) {
        toolbox::Lock lock(mu_);
        targets_.erase(target);
    }

  private:
    toolbox::Mutex mu_;
    std::set<std::pair<std::string, std::string>> targets_ GUARDED_BY(mu_);
};

Underway& underway() {
    static auto* u = new Underway;
    return *u;
}

void startDelivery(const db::Delivery& due) {
    std::pair<std::string, std::string> target{due.Kind, due.Target};
    // Nothing is lost on a refusal: the row stays due, and the ring at the end of a running
    // delivery makes the loop look again.
    if (!underway().Claim(target)) return;
    // The id and target are moved or copied into the thread, because `due` belongs to the loop's
    // list and may be gone before the thread runs.
    std::thread([id = due.ID, target = std::move(target)] {
        try {
            // Read again under the claim: the list it came from may predate the end of the
            // target's last delivery, which may have been this one.
            if (auto d = db::DeliveryIfDue(id, db::Time::Now().Unix())) deliver(*d);
        } catch (const std::exception& e) {
            log::Printf("deliveries: {}", e.what());
        }
        // Release must come before the ring. The other way round, the loop could wake, find the
        // target still claimed and then sleep for up to 5 s.
        underway().Release(target);
        deliveryWakeup().Ring();
    }).detach();
}

void deliveryLoop() {
    for (;;) {
        // Upper bound of the pause, also kept after an error. A next delivery due in 3 s shortens
        // it to 3000 ms; one due in 60 s leaves it at 5000.
        std::chrono::milliseconds wait(5000);
        try {
            const int64_t now = db::Time::Now().Unix();
            for (const db::Delivery& d : db::DeliveriesDue(now, 50)) startDelivery(d);
            // One due now is under way (its end rings) or waits for a free place: a ring or
            // the next check comes first. One due later: wait for it.
            if (auto next = db::NextDeliveryDue(); next && *next > now)
                wait = std::chrono::milliseconds(std::min<int64_t>((*next - now) * 1000, 5000));
        } catch (const std::exception& e) {
            log::Printf("deliveries: {}", e.what());
        }
        deliveryWakeup().Wait(wait);
    }
}

}  // namespace

void SetFiguresSource(std::function<std::string()> source) {
    figuresSource = std::move(source);
}

void Start() {
    static std::once_flag started;
    // Repeated calls start nothing more. The threads are detached and have no stop signal, so they
    // run until the process ends.
    std::call_once(started, [] {
        std::thread(publishLoop).detach();
        std::thread(deliveryLoop).detach();
    });
}

void Changed() {
    liveWakeup().Ring();
}

// More than a read: this can store and send alerts, as it runs the same round as the live thread.
std::vector<RoomOccupancy> Occupancy() {
    return refresh();
}

// Computes every room to return one, since alerts are raised along the way. A room without
// counters gives none.
std::optional<RoomOccupancy> RoomOccupancyNow(const std::string& room) {
    for (RoomOccupancy& r : refresh())
        if (r.room == room) return std::move(r);
    return std::nullopt;
}

// The first look supplies the old figure for the record and refuses unknown rooms. The second runs
// after the correction is stored, so an open room is counted from the new figure and may change
// state at once.
std::optional<RoomOccupancy> Correct(const std::string& room, int64_t inside) {
    const auto before = RoomOccupancyNow(room);
    if (!before) return std::nullopt;
    db::CorrectionAdd(room, {db::Time::Now().Unix(), before->inside, inside});
    Changed();
    return RoomOccupancyNow(room);
}

web::EventHub& Hub() {
    static auto* hub = new web::EventHub;
    return *hub;
}

std::string RoomTopic(const std::string& room) {
    return "room:" + room;
}

std::string AdminEvent() {
    return web::EventText("live", adminData(Occupancy()));
}

std::string DisplayEvent(const std::string& room) {
    // A room without counters still gets an event, with its name and the default figures.
    RoomOccupancy r;
    r.room = room;
    if (auto now = RoomOccupancyNow(room)) r = std::move(*now);
    return web::EventText("display", displayData(r));
}

// Only builds the rows: the caller has to store them and then call DeliveriesAdded(). Name and
// room are left out when the table does not know the serial number.
std::vector<db::Delivery> CounterEventDeliveries(const std::string& event,
                                                 const std::string& serial, int64_t at) {
    json::Value j = json::Value::object();
    j["event"] = event;
    j["at"] = at;
    j["counter"] = serial;
    if (auto c = counters::Table().Get(serial)) {
        j["name"] = c->Name;
        j["room"] = c->Room;
    }
    return webhookDeliveries(event, j.dump(), at);
}

void DeliveriesAdded() {
    deliveryWakeup().Ring();
}

// HMAC-SHA256 of the body as lowercase hex after "sha256=", 71 characters in all. Each byte gives
// its high half first, so 0xA7 becomes a7.
std::string Signature(const std::string& secret, const std::string& body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "sha256=";
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

int64_t RetryPause(int64_t attempts, int64_t first) {
    // A retry cadence under one second arrives here as 0, which doubling would never raise, so the
    // pause starts from at least 1.
    int64_t pause = std::max<int64_t>(1, first);
    // With a first pause of 10 s, three attempts give 80 s and nine give 5120, cut to 3600.
    // Stopping at 3600 also keeps a large attempt count from overflowing.
    for (int64_t i = 0; i < attempts && pause < 3600; ++i) pause *= 2;
    return std::min<int64_t>(pause, 3600);
}

const std::vector<std::string>& WebhookEvents() {
    static const std::vector<std::string> events{"occupancy.warning", "occupancy.full",
                                                 "occupancy.normal", "counter.offline",
                                                 "counter.online"};
    return events;
}

}  // namespace tally::live
