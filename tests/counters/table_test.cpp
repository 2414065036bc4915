/*
 * Checks how a counter table keeps names unique and how a lone counter gets its default name and
 * authorization header. The table tests load or find counters by serial, change them through the
 * table's calls and read the outcome back. A counter in a room competes for its name with that
 * room's counters, while rooms and the counters outside them compete with one another. Tests build
 * their own tables and counters, so none relies on another having run.
 */
#include "counters/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::counters {
namespace {

Counter counter(std::string serial, std::string name, std::string room) {
    Counter c;
    c.SerialNumber = std::move(serial);
    c.Name = std::move(name);
    c.Room = std::move(room);
    return c;
}

// Two rooms and a counter outside any room.
void loadSample(CounterTable& table) {
    table.Load({{"A", counter("A", "Вход", "Кафе")},
                {"B", counter("B", "Выход", "Кафе")},
                {"C", counter("C", "Вход", "Зал")},
                {"D", counter("D", "Касса", "")}});
}

TEST(CounterTableNaming, RenameKeepsNamesUniqueWithinARoomAndOutsideRooms) {
    struct Case {
        const char* serial;
        const char* name;
        Naming want;
    } cases[] = {
        {"A", "Выход", Naming::CounterNameTaken},  // the same room
        {"A", "Касса", Naming::Done},              // a counter outside rooms, another room
        {"C", "Выход", Naming::Done},              // taken only in another room
        {"D", "Вход", Naming::CounterNameTaken},   // outside rooms: unique among all
        {"A", "Вход", Naming::Done},               // its own name
        {"X", "Новый", Naming::NoSuchCounter},
    };
    for (const auto& c : cases) {
        // A fresh table for each case keeps earlier renames out of later answers: on a shared one
        // A would be "Касса" and C "Выход" by the fourth case, leaving no "Вход" to refuse D.
        CounterTable table;
        loadSample(table);
        EXPECT_EQ(table.Rename(c.serial, c.name), c.want) << c.serial << " → " << c.name;
        if (c.want == Naming::Done) EXPECT_EQ(table.Get(c.serial)->Name, c.name);
    }
}

TEST(CounterTableNaming, RoomsAreRenamedDissolvedAndJoined) {
    CounterTable table;
    loadSample(table);
    EXPECT_EQ(table.RenameRoom("Кафе", "Зал"), Naming::RoomNameTaken);
    // Refused because of D, which stands outside rooms under this name.
    EXPECT_EQ(table.RenameRoom("Кафе", "Касса"), Naming::CounterNameTaken);
    EXPECT_EQ(table.RenameRoom("Кафе", "Буфет"), Naming::Done);
    EXPECT_EQ(table.Get("A")->Room, "Буфет");
    EXPECT_EQ(table.Get("B")->Room, "Буфет");

    table.DissolveRoom("Буфет");
    EXPECT_EQ(table.Get("A")->Room, "");
    // With their room gone A and B appear under their own names, while C is still listed under its
    // room's name.
    EXPECT_EQ(table.RowNames(), (std::map<std::string, std::string>{
                                    {"A", "Вход"}, {"B", "Выход"}, {"C", "Зал"}, {"D", "Касса"}}));

    EXPECT_TRUE(table.MoveToRoom("D", "Зал"));
    EXPECT_FALSE(table.MoveToRoom("X", "Зал"));
    EXPECT_EQ(table.Get("D")->Room, "Зал");
}

TEST(CounterTableNaming, AFoundCounterIsAddedOnceWithItsDefaultName) {
    CounterTable table;
    table.Found("S1", "10.1.2.3");
    table.Update("S1", [](Counter& c) {
        c.Name = "Вход";
        c.Disconnected = true;
    });
    // Finding a known serial again clears Disconnected but keeps the name given since.
    table.Found("S1", "10.9.9.9");
    const Counter c = *table.Get("S1");
    EXPECT_EQ(c.Name, "Вход");
    EXPECT_EQ(c.IPAddress, "10.1.2.3") << "a known counter keeps its address";
    EXPECT_FALSE(c.Disconnected);

    table.Found("S2", "10.0.12.5");
    EXPECT_EQ(table.Get("S2")->Name, "Счётчик 125");
    EXPECT_EQ(table.Serials(), (std::vector<std::string>{"S1", "S2"}));
}

// A name already set stays. An empty one is built from the last two numbers of a dotted address,
// joined without a separator (1 and 23 give 123), or else from the whole address.
TEST(CounterNames, FixName) {
    struct Case {
        std::string name, address, want;
    } cases[] = {
        {"Зал", "10.1.2.3", "Зал"},
        {"", "10.1.2.3", "Счётчик 23"},
        {"", "192.168.1.23", "Счётчик 123"},
        {"", "10.0.12.5", "Счётчик 125"},
        {"", "camera.local", "Счётчик camera.local"},
        {"", "counter", "Счётчик counter"},
    };
    for (const auto& c : cases) {
        Counter counter;
        counter.Name = c.name;
        counter.IPAddress = c.address;
        FixName(counter);
        EXPECT_EQ(counter.Name, c.want) << c.address;
    }
}

TEST(CounterNames, BasicAuthHeader) {
    Counter c;
    c.Auth.Username = "Aladdin";
    c.Auth.Password = "open sesame";
    // Basic authentication encodes "name:password" in Base64; these 19 bytes leave one over after
    // six groups of three, hence the two padding signs.
    EXPECT_EQ(BasicAuthHeader(c), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

}  // namespace
}  // namespace tally::counters
