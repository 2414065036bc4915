/*
 * Serves occupancy and its corrections, event streams, display links, API tokens and webhooks. A
 * stream request is checked, its first event is prepared, and the connection then passes to the
 * hub, through which streams are also closed. Secrets for displays and tokens are random text that
 * leaves once, in the answer that creates them. The database gets a hash, and a display link is
 * found again by hashing what the browser presents. Lists therefore give ids, and a single link or
 * token is removed by its id.
 */
#include "views/live.h"

#include "counters/table.h"
#include "db/live.h"
#include "db/sessions.h"
#include "db/time.h"
#include "live/live.h"
#include "templates/templates.h"
#include "toolbox/rand.h"
#include "views/pages.h"
#include "web/event_hub.h"
#include "web/headers.h"

namespace tally::views {
namespace {

constexpr const char* kNoSuchRoom = "Нет такого помещения";
constexpr size_t kBodyLimit = 64 * 1024;
// Secrets handed out: 40 characters of 62 kinds, about 238 bits.
constexpr size_t kSecretLength = 40;

bool roomExists(const std::string& room) {
    if (room.empty()) return false;
    for (const counters::Counter& c : counters::Table().All())
        if (c.Room == room) return true;
    return false;
}

// An id of 0 or below becomes none, so the callers answer 404 without asking the database.
std::optional<int64_t> routeId(server::Context& c) {
    const int64_t id = c.RouteInt("id");
    return id > 0 ? std::optional<int64_t>(id) : std::nullopt;
}

// A stored 0 stands for a moment that has not come; it becomes none, so the answer does not show
// it as a time in 1970.
std::optional<int64_t> optionalTime(int64_t t) {
    return t == 0 ? std::nullopt : std::optional<int64_t>(t);
}

struct CorrectionForm {
    // Optional so that a missing number is told from 0, which is a valid correction for an empty
    // room.
    std::optional<int64_t> inside;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"inside", &CorrectionForm::inside}};
    }
};

struct CorrectionAnswer {
    int64_t at = 0, from = 0, to = 0;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"at", &CorrectionAnswer::at},
                          json::Field{"from", &CorrectionAnswer::from},
                          json::Field{"to", &CorrectionAnswer::to}};
    }
};

// Hands the connection to the hub, which answers with the stream's head and `first`.
web::Error handOver(server::Context& c, web::EventHub::Stream stream, std::string first) {
    // If the connection cannot be taken over, the error goes back and the hub learns nothing. Once
    // it is taken, the socket is the hub's, so the handler must not write an answer of its own.
    web::HijackedConn conn;
    if (web::Error e = c.Hijack(conn)) return e;
    live::Hub().Add(std::move(conn), std::move(stream), std::move(first));
    return {};
}

struct Created {
    int64_t id = 0;
    std::string url;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"id", &Created::id}, json::Field{"url", &Created::url}};
    }
};

// DisplaysList fills this by position in the order declared here, while jsonFields lists the keys
// in another order. Exchanging id and created would compile, as they share a type.
struct DisplayItem {
    int64_t id = 0, created = 0;
    std::optional<int64_t> last_seen;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"created", &DisplayItem::created},
                          json::Field{"id", &DisplayItem::id},
                          json::Field{"last_seen", &DisplayItem::last_seen}};
    }
};

// The display link's room, from the token in the path; none for an unknown or revoked one.
std::optional<db::Credential> displayOf(server::Context& c) {
    const std::string_view token = c.Route("token");
    // A text of the wrong length cannot be a link handed out here, so it is refused without a
    // database read.
    if (token.size() != kSecretLength) return std::nullopt;
    return db::DisplayFind(db::SessionKeyHash(token));
}

struct TokenForm {
    std::string name;
    static constexpr auto jsonFields() { return std::tuple{json::Field{"name", &TokenForm::name}}; }
};

struct TokenCreated {
    int64_t id = 0;
    std::string token;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"id", &TokenCreated::id},
                          json::Field{"token", &TokenCreated::token}};
    }
};

struct TokenItem {
    int64_t id = 0, created = 0;
    std::string name;
    std::optional<int64_t> last_used;
    static constexpr auto jsonFields() {
        return std::tuple{
            json::Field{"created", &TokenItem::created}, json::Field{"id", &TokenItem::id},
            json::Field{"last_used", &TokenItem::last_used}, json::Field{"name", &TokenItem::name}};
    }
};

// Used both ways: in a request an empty secret means the stored one, and in an answer the secret
// is left empty.
struct WebhookItem {
    std::string url, secret;
    std::vector<std::string> events;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"events", &WebhookItem::events},
                          json::Field{"secret", &WebhookItem::secret},
                          json::Field{"url", &WebhookItem::url}};
    }
};

struct DeliveryItem {
    int64_t id = 0, attempts = 0, created = 0;
    std::optional<int64_t> delivered;
    std::string event, url, status, last_error;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"attempts", &DeliveryItem::attempts},
                          json::Field{"created", &DeliveryItem::created},
                          json::Field{"delivered", &DeliveryItem::delivered},
                          json::Field{"event", &DeliveryItem::event},
                          json::Field{"id", &DeliveryItem::id},
                          json::Field{"last_error", &DeliveryItem::last_error},
                          json::Field{"status", &DeliveryItem::status},
                          json::Field{"url", &DeliveryItem::url}};
    }
};

// The first complaint about a webhook list, or none.
std::optional<std::string> webhookFault(const std::vector<WebhookItem>& list) {
    const auto& known = live::WebhookEvents();
    for (size_t i = 0; i < list.size(); ++i) {
        const WebhookItem& h = list[i];
        // The scheme is compared as written, so one in capitals is refused.
        if (!h.url.starts_with("http://") && !h.url.starts_with("https://"))
            return "Адрес вебхука должен начинаться с http:// или https://";
        if (h.url.size() > 2000 || h.url.find_first_of(" \r\n\t") != std::string::npos)
            return "Неверный адрес вебхука";
        // Comparing with the earlier entries is enough to meet every pair once. Addresses have to
        // be unique because WebhooksEdit finds a stored secret by address.
        for (size_t j = 0; j < i; ++j)
            if (list[j].url == h.url) return "Адрес вебхука повторяется: " + h.url;
        if (h.events.empty()) return "Выберите события вебхука " + h.url;
        for (const std::string& e : h.events)
            if (std::find(known.begin(), known.end(), e) == known.end())
                return "Неизвестное событие: " + e;
    }
    return std::nullopt;
}

}  // namespace

web::Error OccupancyFetch(server::Context& c) {
    return c.WriteOKJSON(live::Occupancy());
}

web::Error OccupancyCorrect(server::Context& c) {
    const std::string room(c.Route("room"));
    if (!roomExists(room)) return c.WriteError(kNoSuchRoom);
    CorrectionForm form;
    if (c.RequestJSON(form, kBodyLimit) || !form.inside || *form.inside < 0 ||
        *form.inside > 1000000)
        return c.WriteError("Укажите число людей внутри: целое от 0 до 1000000");
    const auto corrected = live::Correct(room, *form.inside);
    if (!corrected) return c.WriteError(kNoSuchRoom);
    return c.WriteOKJSON(*corrected);
}

web::Error OccupancyCorrections(server::Context& c) {
    const std::string room(c.Route("room"));
    std::vector<CorrectionAnswer> list;
    for (const db::Correction& k : db::Corrections(room)) list.push_back({k.At, k.From, k.To});
    return c.WriteOKJSON(list);
}

web::Error LiveEvents(server::Context& c) {
    return handOver(c, {.Topic = live::kAdminTopic, .Key = c.Session ? c.Session->Key : ""},
                    live::AdminEvent());
}

web::Error DisplaysCreate(server::Context& c) {
    const std::string room(c.Route("name"));
    if (!roomExists(room)) return c.WriteError(kNoSuchRoom);
    // The raw token goes into the link of this one answer; only its hash is stored, so a lost link
    // cannot be read back and needs a new one.
    const std::string token = toolbox::RandString(kSecretLength);
    const int64_t id = db::DisplayAdd(room, db::SessionKeyHash(token), db::Time::Now().Unix());
    const std::string host(c.GetRequest().Host());
    return c.WriteOKJSON(Created{id, "http://" + host + "/display/" + token});
}

web::Error DisplaysList(server::Context& c) {
    const std::string room(c.Route("name"));
    if (!roomExists(room)) return c.WriteError(kNoSuchRoom);
    std::vector<DisplayItem> list;
    for (const db::Credential& d : db::Displays(room))
        list.push_back({d.ID, d.CreatedAt, optionalTime(d.LastUsed)});
    return c.WriteOKJSON(list);
}

web::Error DisplayRevoke(server::Context& c) {
    const auto id = routeId(c);
    // The link is deleted before its streams are closed: in the other order a display could
    // connect again in between and keep its stream. CloseTag finds the streams by the tag that
    // DisplayEvents sets to the link's id.
    if (!id || !db::DisplayDelete(*id)) return c.WriteNotFound();
    live::Hub().CloseTag(*id, web::EventText("revoked", "{}"));
    return c.WriteOK();
}

web::Error DisplayEvents(server::Context& c) {
    const auto display = displayOf(c);
    if (!display) return c.WriteNotFound();
    db::DisplaySeen(display->ID, db::Time::Now().Unix());
    // The topic is built from the room's name, so a room that is renamed or deleted has its old
    // topic closed; the tag lets the streams of a single link be closed.
    return handOver(c, {.Topic = live::RoomTopic(display->Owner), .Tag = display->ID},
                    live::DisplayEvent(display->Owner));
}

web::Error TokensCreate(server::Context& c) {
    TokenForm form;
    if (c.RequestJSON(form, kBodyLimit)) return c.WriteError("Неверные данные");
    // Only leading spaces go: "  till" becomes "till". For a name of spaces alone the search gives
    // npos, erase removes everything, and the name is refused as empty.
    form.name.erase(0, form.name.find_first_not_of(' '));
    if (form.name.empty() || form.name.size() > 200)
        return c.WriteError("Укажите имя токена (до 200 символов)");
    // "tly_" names what the text is wherever it turns up; the rest is the secret.
    const std::string token = "tly_" + toolbox::RandString(kSecretLength);
    // The hash covers the whole text with its prefix, so a check must hash all 44 characters, not
    // only the secret.
    const int64_t id = db::TokenAdd(form.name, db::SessionKeyHash(token), db::Time::Now().Unix());
    return c.WriteOKJSON(TokenCreated{id, token});
}

web::Error TokensList(server::Context& c) {
    std::vector<TokenItem> list;
    // Owner holds the token's name here, and the room's name for a display.
    for (const db::Credential& t : db::Tokens())
        list.push_back({t.ID, t.CreatedAt, t.Owner, optionalTime(t.LastUsed)});
    return c.WriteOKJSON(list);
}

web::Error TokenDelete(server::Context& c) {
    const auto id = routeId(c);
    if (!id || !db::TokenDelete(*id)) return c.WriteNotFound();
    return c.WriteOK();
}

web::Error WebhooksFetch(server::Context& c) {
    std::vector<WebhookItem> list;
    for (const db::Webhook& h : db::Webhooks()) list.push_back({h.URL, "", h.Events});
    return c.WriteOKJSON(list);
}

web::Error WebhooksEdit(server::Context& c) {
    std::vector<WebhookItem> list;
    if (c.RequestJSON(list, kBodyLimit)) return c.WriteError("Неверные данные");
    if (auto fault = webhookFault(list)) return c.WriteError(*fault);
    // Read before WebhooksPut replaces the list, since the kept secrets come from here.
    const std::vector<db::Webhook> stored = db::Webhooks();
    std::vector<db::Webhook> hooks;
    for (const WebhookItem& h : list) {
        std::string secret = h.secret;
        // An empty secret keeps the one stored for the address, which is never sent back.
        if (secret.empty())
            for (const db::Webhook& s : stored)
                if (s.URL == h.url) secret = s.Secret;
        // Still empty means that no secret is stored for exactly this address, as with a new or
        // edited one. The whole list is then refused, and nothing has been stored yet.
        if (secret.empty()) return c.WriteError("Укажите секрет вебхука " + h.url);
        hooks.push_back({h.url, secret, h.events});
    }
    db::WebhooksPut(hooks);
    // Answers through the fetch, so the secrets just sent do not go back.
    return WebhooksFetch(c);
}

web::Error DeliveriesList(server::Context& c) {
    std::vector<DeliveryItem> list;
    for (const db::Delivery& d : db::DeliveriesLatest("webhook", 100))
        list.push_back({d.ID, d.Attempts, d.CreatedAt, optionalTime(d.DeliveredAt), d.Event,
                        d.Target, d.Status, d.LastError});
    return c.WriteOKJSON(list);
}

}  // namespace tally::views

namespace tally::views {

server::View DisplayPage() {
    std::shared_ptr<const web::Template> page;
    // Parsed once, when the view is built, and shared by its requests. A failure leaves the page
    // null instead of ending the start, and requests with a valid link then get 500.
    if (web::Error e = templates::ParseHTMLFile("template/display.html", page)) page = nullptr;
    const std::string& version = frontendHash();
    return [page, version](server::Context& c) {
        // The link is checked first, so a revoked one gets 404 even if the template could not be
        // read.
        if (!displayOf(c)) return c.WriteHTML(404, "Ссылка больше не действует");
        if (!page) return c.WriteStatus(500);
        // The page reads nothing but its own stream; no other page may frame it.
        c.Header().Set("Referrer-Policy", "no-referrer");
        return c.WriteHTMLTemplate(200, *page, json::Value{{"Version", version}});
    };
}

}  // namespace tally::views
