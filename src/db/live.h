#pragma once
// What the database keeps for live occupancy and for the tools outside: the corrections of a
// room's occupancy, the capacity alerts raised, read-only API tokens and public display links
// (each kept only as the SHA-256 hash of its secret), the webhooks, and the outbox of
// deliveries (webhook calls and alert mails), which outlives a restart until each is made.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tally::db {

struct Correction {
    int64_t At = 0, From = 0, To = 0;
};
void CorrectionAdd(const std::string& room, const Correction& c);
// Newest first.
std::vector<Correction> Corrections(const std::string& room);
// The latest correction of the room at or after `since`.
std::optional<Correction> LastCorrectionSince(const std::string& room, int64_t since);

struct Alert {
    std::string Room;
    int64_t At = 0;
    std::string Event;  // "occupancy.warning", "occupancy.full", "occupancy.normal"
    int64_t Inside = 0;
    std::string From;  // the state before: "normal", "warning", "full"
};
// Alerts at or after `since`, newest first, at most `limit`.
std::vector<Alert> AlertsSince(int64_t since, int limit);
std::optional<Alert> LastAlertSince(const std::string& room, int64_t since);

// One thing to deliver: a webhook call (kind "webhook", target its URL) or an alert mail
// (kind "mail", target the addresses). `Status`: "pending", "delivered", "failed".
struct Delivery {
    int64_t ID = 0;
    std::string Kind, Target, Event, Body;
    std::string Status = "pending";
    int64_t Attempts = 0, NextAt = 0;
    std::string LastError;
    int64_t CreatedAt = 0, DeliveredAt = 0;
};
// The alert and its deliveries, in one transaction.
void AlertRaise(const Alert& alert, const std::vector<Delivery>& deliveries);
void DeliveriesAdd(const std::vector<Delivery>& deliveries);
// Pending deliveries due at `now`, oldest first; one waits while an earlier one to the same
// target is pending.
std::vector<Delivery> DeliveriesDue(int64_t now, int limit);
// The delivery as stored now when it is still pending and due at `now`, else none (a list of
// due deliveries is stale once one of them has been made).
std::optional<Delivery> DeliveryIfDue(int64_t id, int64_t now);
// The earliest moment a pending delivery is due; none without one.
std::optional<int64_t> NextDeliveryDue();
void DeliveryDone(int64_t id, int64_t at);
// A failed attempt: tried again at `nextAt`, or given up (status "failed") when `gaveUp`.
void DeliveryFailed(int64_t id, const std::string& error, int64_t nextAt, bool gaveUp);
// The latest deliveries of a kind, newest first.
std::vector<Delivery> DeliveriesLatest(const std::string& kind, int limit);

struct Webhook {
    std::string URL, Secret;
    std::vector<std::string> Events;
};
std::vector<Webhook> Webhooks();
void WebhooksPut(const std::vector<Webhook>& hooks);

// An API token or a display link as listed: `Owner` is the token's name or the display's room.
struct Credential {
    int64_t ID = 0;
    std::string Owner;
    int64_t CreatedAt = 0, LastUsed = 0;  // 0: never used
};
int64_t TokenAdd(const std::string& name, const std::string& hash, int64_t at);
std::vector<Credential> Tokens();
bool TokenDelete(int64_t id);
std::optional<Credential> TokenFind(const std::string& hash);
void TokenUsed(int64_t id, int64_t at);

int64_t DisplayAdd(const std::string& room, const std::string& hash, int64_t at);
std::vector<Credential> Displays(const std::string& room);
bool DisplayDelete(int64_t id);
std::optional<Credential> DisplayFind(const std::string& hash);
std::optional<Credential> DisplayGet(int64_t id);
void DisplaySeen(int64_t id, int64_t at);
// A room's links follow its rename (the new name's own are dropped) and go with it.
void DisplaysRename(const std::string& from, const std::string& to);
void DisplaysDelete(const std::string& room);

}  // namespace tally::db
