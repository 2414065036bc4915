/*
 * Keeps its state in database tables, with nothing cached in memory: readers run one query and
 * copy the rows out, writers change rows inside a `WriteTx` that they commit last. A delivery
 * enters as pending through `AlertRaise` or `DeliveriesAdd`, is picked by `DeliveriesDue`, can be
 * checked again with `DeliveryIfDue`, and leaves the pending state through `DeliveryDone` or a
 * final `DeliveryFailed`. `NextDeliveryDue` gives the time to wait for. Rows are read by column
 * index, so a SELECT list and the code that reads it have to change together.
 */
#include "db/live.h"

#include "db/sql.h"
#include "json/json.h"

namespace tally::db {

void CorrectionAdd(const std::string& room, const Correction& c) {
    sql::WriteTx tx;
    sql::Stmt(
        "INSERT INTO occupancy_corrections (room, at, from_count, to_count) VALUES (?, ?, ?, ?)")
        .Bind(1, room)
        .Bind(2, c.At)
        .Bind(3, c.From)
        .Bind(4, c.To)
        .Run();
    tx.Commit();
}

// Corrections with the same `at` are ordered by id, so the one inserted last comes first.
// `LastCorrectionSince` breaks ties the same way and therefore agrees with the head of this list.
std::vector<Correction> Corrections(const std::string& room) {
    sql::Stmt s(
        "SELECT at, from_count, to_count FROM occupancy_corrections WHERE room = ? "
        "ORDER BY at DESC, id DESC");
    s.Bind(1, room);
    std::vector<Correction> all;
    while (s.Step()) all.push_back({s.Int(0), s.Int(1), s.Int(2)});
    return all;
}

std::optional<Correction> LastCorrectionSince(const std::string& room, int64_t since) {
    sql::Stmt s(
        "SELECT at, from_count, to_count FROM occupancy_corrections WHERE room = ? AND at >= ? "
        "ORDER BY at DESC, id DESC LIMIT 1");
    // `since` itself counts: with corrections at 100 and 200, a `since` of 200 still finds the
    // second, while 201 finds none.
    if (!s.Bind(1, room).Bind(2, since).Step()) return std::nullopt;
    return Correction{s.Int(0), s.Int(1), s.Int(2)};
}

namespace {

// Expects the columns room, at, event, inside, from_state in that order, as both alert queries
// select them. The texts are copied into strings because a row's text need not outlive the
// statement's next step.
Alert readAlert(const sql::Stmt& s) {
    return {std::string(s.Text(0)), s.Int(1), std::string(s.Text(2)), s.Int(3),
            std::string(s.Text(4))};
}

// The indexes follow DELIVERY_COLUMNS; a column added in the middle there shifts every later index
// here.
Delivery readDelivery(const sql::Stmt& s) {
    Delivery d;
    d.ID = s.Int(0);
    d.Kind = s.Text(1);
    d.Target = s.Text(2);
    d.Event = s.Text(3);
    d.Body = s.Text(4);
    d.Status = s.Text(5);
    d.Attempts = s.Int(6);
    d.NextAt = s.Int(7);
    d.LastError = s.Text(8);
    d.CreatedAt = s.Int(9);
    d.DeliveredAt = s.Int(10);
    return d;
}

// A macro rather than a constant, so that it joins the neighbouring string literals into one
// statement at compile time.
#define DELIVERY_COLUMNS                                                                 \
    "id, kind, target, event, body, status, attempts, next_at, last_error, created_at, " \
    "delivered_at"

// Shared by tokens and displays: column 1 is the token's name or the display's room, column 3 is
// last_used or last_seen.
Credential readCredential(const sql::Stmt& s) {
    return {s.Int(0), std::string(s.Text(1)), s.Int(2), s.Int(3)};
}

}  // namespace

// The limit applies after the newest-first sort, so when there are more alerts than `limit` it is
// the oldest that are left out.
std::vector<Alert> AlertsSince(int64_t since, int limit) {
    sql::Stmt s(
        "SELECT room, at, event, inside, from_state FROM room_alerts WHERE at >= ? "
        "ORDER BY at DESC, id DESC LIMIT ?");
    s.Bind(1, since).Bind(2, limit);
    std::vector<Alert> all;
    while (s.Step()) all.push_back(readAlert(s));
    return all;
}

std::optional<Alert> LastAlertSince(const std::string& room, int64_t since) {
    sql::Stmt s(
        "SELECT room, at, event, inside, from_state FROM room_alerts WHERE room = ? AND at >= ? "
        "ORDER BY at DESC, id DESC LIMIT 1");
    if (!s.Bind(1, room).Bind(2, since).Step()) return std::nullopt;
    return readAlert(s);
}

// `DeliveriesAdd` opens a `WriteTx` of its own inside this one; the alert and its deliveries still
// become visible together, at the outer commit. An alert without deliveries is stored as well.
void AlertRaise(const Alert& alert, const std::vector<Delivery>& deliveries) {
    sql::WriteTx tx;
    sql::Stmt(
        "INSERT INTO room_alerts (room, at, event, inside, from_state) VALUES (?, ?, ?, ?, ?)")
        .Bind(1, alert.Room)
        .Bind(2, alert.At)
        .Bind(3, alert.Event)
        .Bind(4, alert.Inside)
        .Bind(5, alert.From)
        .Run();
    DeliveriesAdd(deliveries);
    tx.Commit();
}

// The order of the vector matters: rows are inserted one by one, and `DeliveriesDue` uses the ids
// to decide which delivery to a target goes first. Status, attempts, last error and delivery time
// start at fixed values whatever the records hold, and the new ids are not written back.
void DeliveriesAdd(const std::vector<Delivery>& deliveries) {
    if (deliveries.empty()) return;
    sql::WriteTx tx;
    for (const Delivery& d : deliveries)
        sql::Stmt(
            "INSERT INTO deliveries (kind, target, event, body, status, attempts, next_at, "
            "last_error, created_at, delivered_at) VALUES (?, ?, ?, ?, 'pending', 0, ?, '', ?, 0)")
            .Bind(1, d.Kind)
            .Bind(2, d.Target)
            .Bind(3, d.Event)
            .Bind(4, d.Body)
            .Bind(5, d.NextAt)
            .Bind(6, d.CreatedAt)
            .Run();
    tx.Commit();
}

// The inner query looks for an earlier pending row of the same kind and target, whether or not
// that row is due. Say deliveries 5 and 7 share a target, with next_at 200 and 100: at 150 neither
// is returned, since 5 is not due and 7 waits for it; at 200 only 5 is. Once 5 is delivered or
// given up it no longer blocks 7.
std::vector<Delivery> DeliveriesDue(int64_t now, int limit) {
    // Each target's deliveries go in the order of their events: one waits for the earlier.
    sql::Stmt s("SELECT " DELIVERY_COLUMNS
                " FROM deliveries d WHERE status = 'pending' AND next_at <= ? AND NOT EXISTS "
                "(SELECT 1 FROM deliveries e WHERE e.status = 'pending' AND e.kind = d.kind "
                "AND e.target = d.target AND e.id < d.id) ORDER BY id LIMIT ?");
    s.Bind(1, now).Bind(2, limit);
    std::vector<Delivery> due;
    while (s.Step()) due.push_back(readDelivery(s));
    return due;
}

// Tests only the row itself, not whether an earlier delivery to the same target is pending; that
// order comes from `DeliveriesDue`.
std::optional<Delivery> DeliveryIfDue(int64_t id, int64_t now) {
    sql::Stmt s("SELECT " DELIVERY_COLUMNS
                " FROM deliveries d WHERE id = ? AND status = 'pending' AND next_at <= ?");
    s.Bind(1, id).Bind(2, now);
    if (!s.Step()) return std::nullopt;
    return readDelivery(s);
}

std::optional<int64_t> NextDeliveryDue() {
    sql::Stmt s("SELECT min(next_at), count(*) FROM deliveries WHERE status = 'pending'");
    // An aggregate without GROUP BY yields a row even when nothing matches, with a null minimum;
    // the count tells that case from a real due time.
    if (!s.Step() || s.Int(1) == 0) return std::nullopt;
    return s.Int(0);
}

// The successful attempt is counted too: a delivery that failed twice before ends with 3 attempts
// and an empty last error.
void DeliveryDone(int64_t id, int64_t at) {
    sql::WriteTx tx;
    sql::Stmt(
        "UPDATE deliveries SET status = 'delivered', attempts = attempts + 1, last_error = '', "
        "delivered_at = ? WHERE id = ?")
        .Bind(1, at)
        .Bind(2, id)
        .Run();
    tx.Commit();
}

// `nextAt` is stored even when giving up, but has no effect then, because the due queries look at
// pending rows only.
void DeliveryFailed(int64_t id, const std::string& error, int64_t nextAt, bool gaveUp) {
    sql::WriteTx tx;
    sql::Stmt(
        "UPDATE deliveries SET status = ?, attempts = attempts + 1, last_error = ?, next_at = ? "
        "WHERE id = ?")
        .Bind(1, gaveUp ? "failed" : "pending")
        .Bind(2, error)
        .Bind(3, nextAt)
        .Bind(4, id)
        .Run();
    tx.Commit();
}

std::vector<Delivery> DeliveriesLatest(const std::string& kind, int limit) {
    sql::Stmt s("SELECT " DELIVERY_COLUMNS
                " FROM deliveries WHERE kind = ? ORDER BY id DESC LIMIT ?");
    s.Bind(1, kind).Bind(2, limit);
    std::vector<Delivery> all;
    while (s.Step()) all.push_back(readDelivery(s));
    return all;
}

std::vector<Webhook> Webhooks() {
    sql::Stmt s("SELECT url, secret, events FROM webhooks ORDER BY position");
    std::vector<Webhook> all;
    while (s.Step()) {
        Webhook h{std::string(s.Text(0)), std::string(s.Text(1)), {}};
        // Parsed without exceptions: malformed text gives a value that is no array, so the webhook
        // is still listed, with no events.
        const json::Value events = json::Value::parse(s.Text(2), nullptr, false);
        if (events.is_array())
            for (const auto& e : events)
                if (e.is_string()) h.Events.push_back(e.get<std::string>());
        all.push_back(std::move(h));
    }
    return all;
}

// Replaces the whole list, so an empty vector removes every webhook. Deleting and inserting in one
// transaction keeps readers from seeing a partial list, and positions counted from 0 preserve the
// caller's order for `Webhooks`.
void WebhooksPut(const std::vector<Webhook>& hooks) {
    sql::WriteTx tx;
    sql::Stmt("DELETE FROM webhooks").Run();
    int64_t position = 0;
    for (const Webhook& h : hooks)
        sql::Stmt("INSERT INTO webhooks (url, secret, events, position) VALUES (?, ?, ?, ?)")
            .Bind(1, h.URL)
            .Bind(2, h.Secret)
            .Bind(3, json::Value(h.Events).dump())
            .Bind(4, position++)
            .Run();
    tx.Commit();
}

// The id is returned only after the commit, so a caller never holds the id of a token that was not
// stored.
int64_t TokenAdd(const std::string& name, const std::string& hash, int64_t at) {
    sql::WriteTx tx;
    const int64_t id =
        sql::Stmt("INSERT INTO api_tokens (name, hash, created_at) VALUES (?, ?, ?) RETURNING id")
            .Bind(1, name)
            .Bind(2, hash)
            .Bind(3, at)
            .RunReturningId();
    tx.Commit();
    return id;
}

std::vector<Credential> Tokens() {
    sql::Stmt s("SELECT id, name, created_at, last_used FROM api_tokens ORDER BY id");
    std::vector<Credential> all;
    while (s.Step()) all.push_back(readCredential(s));
    return all;
}

bool TokenDelete(int64_t id) {
    sql::WriteTx tx;
    sql::Stmt("DELETE FROM api_tokens WHERE id = ?").Bind(1, id).Run();
    // Read before the commit, because the count belongs to the latest statement: on PostgreSQL the
    // COMMIT itself overwrites it. False means no token had this id.
    const bool deleted = sql::Changes() > 0;
    tx.Commit();
    return deleted;
}

std::optional<Credential> TokenFind(const std::string& hash) {
    sql::Stmt s("SELECT id, name, created_at, last_used FROM api_tokens WHERE hash = ?");
    if (!s.Bind(1, hash).Step()) return std::nullopt;
    return readCredential(s);
}

void TokenUsed(int64_t id, int64_t at) {
    sql::WriteTx tx;
    sql::Stmt("UPDATE api_tokens SET last_used = ? WHERE id = ?").Bind(1, at).Bind(2, id).Run();
    tx.Commit();
}

// A room may have several display links; each call adds another row.
int64_t DisplayAdd(const std::string& room, const std::string& hash, int64_t at) {
    sql::WriteTx tx;
    const int64_t id =
        sql::Stmt("INSERT INTO displays (room, hash, created_at) VALUES (?, ?, ?) RETURNING id")
            .Bind(1, room)
            .Bind(2, hash)
            .Bind(3, at)
            .RunReturningId();
    tx.Commit();
    return id;
}

std::vector<Credential> Displays(const std::string& room) {
    sql::Stmt s("SELECT id, room, created_at, last_seen FROM displays WHERE room = ? ORDER BY id");
    s.Bind(1, room);
    std::vector<Credential> all;
    while (s.Step()) all.push_back(readCredential(s));
    return all;
}

// Takes the change count before the commit, as `TokenDelete` does.
bool DisplayDelete(int64_t id) {
    sql::WriteTx tx;
    sql::Stmt("DELETE FROM displays WHERE id = ?").Bind(1, id).Run();
    const bool deleted = sql::Changes() > 0;
    tx.Commit();
    return deleted;
}

std::optional<Credential> DisplayFind(const std::string& hash) {
    sql::Stmt s("SELECT id, room, created_at, last_seen FROM displays WHERE hash = ?");
    if (!s.Bind(1, hash).Step()) return std::nullopt;
    return readCredential(s);
}

std::optional<Credential> DisplayGet(int64_t id) {
    sql::Stmt s("SELECT id, room, created_at, last_seen FROM displays WHERE id = ?");
    if (!s.Bind(1, id).Step()) return std::nullopt;
    return readCredential(s);
}

// An id that no longer exists matches no row, so a display deleted meanwhile is not created again.
void DisplaySeen(int64_t id, int64_t at) {
    sql::WriteTx tx;
    sql::Stmt("UPDATE displays SET last_seen = ? WHERE id = ?").Bind(1, at).Bind(2, id).Run();
    tx.Commit();
}

void DisplaysRename(const std::string& from, const std::string& to) {
    // Without this return, the DELETE below would drop the room's own links when the name has not
    // changed.
    if (from == to) return;
    sql::WriteTx tx;
    // Has to come before the UPDATE: afterwards the moved links would carry the new name too and
    // be deleted with the old ones.
    sql::Stmt("DELETE FROM displays WHERE room = ?").Bind(1, to).Run();
    sql::Stmt("UPDATE displays SET room = ? WHERE room = ?").Bind(1, to).Bind(2, from).Run();
    tx.Commit();
}

void DisplaysDelete(const std::string& room) {
    sql::WriteTx tx;
    sql::Stmt("DELETE FROM displays WHERE room = ?").Bind(1, room).Run();
    tx.Commit();
}

}  // namespace tally::db
