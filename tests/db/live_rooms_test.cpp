// The outbox, alerts, display links and room settings on each storage (db_pg runs this file on
// PostgreSQL): what the live thread and a room's rename rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/live.h"
#include "db/rooms.h"
#include "db_fixture.h"

namespace tally::db {
namespace {

using testing::DbTest;

Delivery delivery(const std::string& target, const std::string& event, int64_t at) {
    Delivery d;
    d.Kind = "webhook";
    d.Target = target;
    d.Event = event;
    d.Body = "{\"event\":\"" + event + "\"}";
    d.NextAt = d.CreatedAt = at;
    return d;
}

std::vector<std::string> dueEvents(int64_t now) {
    std::vector<std::string> events;
    for (const Delivery& d : DeliveriesDue(now, 50)) events.push_back(d.Target + " " + d.Event);
    return events;
}

TEST_F(DbTest, EachTargetsDeliveriesGoInTheOrderOfTheirEvents) {
    DeliveriesAdd({delivery("a", "occupancy.warning", 100), delivery("b", "occupancy.warning", 100),
                   delivery("a", "occupancy.full", 101), delivery("a", "occupancy.normal", 102)});
    // Only the first of each target is due; b does not wait for a.
    EXPECT_EQ(dueEvents(200),
              (std::vector<std::string>{"a occupancy.warning", "b occupancy.warning"}));
    const std::vector<Delivery> first = DeliveriesDue(200, 50);
    // A failed attempt keeps the target's later events behind it until it is made.
    DeliveryFailed(first[0].ID, "HTTP 500", 300, false);
    EXPECT_EQ(dueEvents(200), (std::vector<std::string>{"b occupancy.warning"}));
    EXPECT_EQ(NextDeliveryDue(), 100);  // b's, still pending
    DeliveryDone(first[1].ID, 200);
    EXPECT_EQ(NextDeliveryDue(), 101);  // a's later ones wait behind the failed one, due at 300
    EXPECT_FALSE(DeliveryIfDue(first[0].ID, 299));
    ASSERT_TRUE(DeliveryIfDue(first[0].ID, 300));
    EXPECT_EQ(DeliveryIfDue(first[0].ID, 300)->Attempts, 1);
    DeliveryDone(first[0].ID, 300);
    EXPECT_EQ(dueEvents(300), (std::vector<std::string>{"a occupancy.full"}));
    // Given up, a delivery no longer holds up the next.
    DeliveryFailed(DeliveriesDue(300, 50)[0].ID, "HTTP 500", 400, true);
    EXPECT_EQ(dueEvents(300), (std::vector<std::string>{"a occupancy.normal"}));
    const std::vector<Delivery> latest = DeliveriesLatest("webhook", 10);
    ASSERT_EQ(latest.size(), 4u);
    EXPECT_EQ(latest[1].Status, "failed");
    EXPECT_EQ(latest[1].LastError, "HTTP 500");
    EXPECT_EQ(latest[2].Status, "delivered");
}

TEST_F(DbTest, AnAlertAndItsDeliveriesAreStoredTogetherOrNotAtAll) {
    const Alert warning{"Кафе", 100, "occupancy.warning", 5, "normal"};
    AlertRaise(warning, {delivery("a", warning.Event, 100)});
    ASSERT_EQ(AlertsSince(0, 10).size(), 1u);
    EXPECT_EQ(LastAlertSince("Кафе", 0)->Event, "occupancy.warning");
    EXPECT_EQ(DeliveriesLatest("webhook", 10).size(), 1u);

    // A delivery the database refuses takes its alert with it.
    rawExec(onPostgres()
                ? "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN "
                  "RAISE EXCEPTION 'refused by test'; END $$ LANGUAGE plpgsql; "
                  "CREATE TRIGGER refuse BEFORE INSERT ON deliveries FOR EACH ROW "
                  "WHEN (NEW.target = 'refused') EXECUTE FUNCTION refuse();"
                : "CREATE TRIGGER refuse BEFORE INSERT ON deliveries "
                  "WHEN NEW.target = 'refused' BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    const Alert full{"Кафе", 101, "occupancy.full", 8, "warning"};
    EXPECT_THROW(
        AlertRaise(full, {delivery("a", full.Event, 101), delivery("refused", full.Event, 101)}),
        Error);
    EXPECT_EQ(LastAlertSince("Кафе", 0)->Event, "occupancy.warning");
    EXPECT_EQ(DeliveriesLatest("webhook", 10).size(), 1u);
    // The connection goes on working.
    AlertRaise(full, {delivery("a", full.Event, 101)});
    EXPECT_EQ(LastAlertSince("Кафе", 0)->Event, "occupancy.full");
}

TEST_F(DbTest, ARenamedRoomTakesItsSettingsAndDisplayLinks) {
    RoomSettingsPut("Кафе", R"({"capacity_max":50})");
    RoomSettingsPut("Бар", R"({"capacity_max":9})");
    const int64_t cafe = DisplayAdd("Кафе", "hash-cafe", 100);
    DisplayAdd("Бар", "hash-bar", 100);
    RoomSettingsRename("Кафе", "Бар");
    DisplaysRename("Кафе", "Бар");
    EXPECT_FALSE(RoomSettingsGet("Кафе"));
    EXPECT_EQ(RoomSettingsGet("Бар"), R"({"capacity_max":50})");
    EXPECT_TRUE(Displays("Кафе").empty());
    ASSERT_EQ(Displays("Бар").size(), 1u);
    EXPECT_EQ(Displays("Бар")[0].ID, cafe);
    EXPECT_FALSE(DisplayFind("hash-bar"));
    EXPECT_EQ(DisplayFind("hash-cafe")->Owner, "Бар");

    RoomSettingsDelete("Бар");
    DisplaysDelete("Бар");
    EXPECT_TRUE(RoomSettingsAll().empty());
    EXPECT_FALSE(DisplayFind("hash-cafe"));
}

}  // namespace
}  // namespace tally::db
