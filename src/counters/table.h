#pragma once
// The counter table: every known counter under its serial number, with what is stored of it
// (written into the configuration file's "Counters" object), its live values, its count of
// failed requests, the room tables of the day and the heat-map slots. One lock guards all of
// it. Every operation takes the lock for its own short scope and hands out copies: no caller
// ever holds it, and nothing else is locked while it is held.
//
//   std::optional<counters::Counter> c = counters::Table().Get(serial);
//   counters::Table().Update(serial, [](counters::Counter& c) { c.Auth.Check = true; });
//   config::Save();  // a stored value changed: the configuration saver writes it
//
// Only this table looks a counter up by its serial number; callers name the counter and say
// what they want done.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "counters/record.h"
#include "db/intersects.h"
#include "db/positions.h"
#include "toolbox/mutex.h"
#include "utils/http.h"
#include "utils/visits.h"

namespace tally::counters {

// The outcome of a naming rule.
enum class Naming { Done, NoSuchCounter, CounterNameTaken, RoomNameTaken };

// What a request to the counter needs of it.
struct DeviceTarget {
    std::string Address;
    std::string Authorization;  // BasicAuthHeader of the stored credentials
    std::string Room;
    std::string Name;
    int64_t LastTrack = 0;      // position of the next track request
    int64_t LastIntersect = 0;  // position of the next crossing request
};

// What a counter's live values stand for: they count the day of its latest collected track,
// which is a past day while the counter's backlog is still being collected.
struct LiveDay {
    int64_t Day = 0;        // yyyymmdd of the latest track collected since start; 0: none
    bool CaughtUp = false;  // its latest page of tracks was not full: no backlog is left
};

class CounterTable {
  public:
    // ---- One counter, and the whole table
    std::optional<Counter> Get(const std::string& serial) const;
    bool Contains(const std::string& serial) const;
    std::vector<Counter> All() const;  // in serial order
    std::vector<std::string> Serials() const;
    // Runs `change` on the counter with the lock held (it must take no other lock); false
    // when the counter is not in the table.
    bool Update(const std::string& serial, const std::function<void(Counter&)>& change);
    // Adds the counter under `serial`, or replaces the one there.
    void Put(const std::string& serial, Counter counter);
    void Remove(const std::string& serial);

    // ---- The configuration file's "Counters" object
    std::map<std::string, Counter> Records() const;
    // Replaces the table's counters (their live values start afresh).
    void Load(std::map<std::string, Counter> records);
    // Gives every counter whose lines were never fetched an empty line table.
    void FillMissingLineTables();

    // ---- Naming rules
    // A counter answered a search at `address`: a new serial gets a record with the address
    // and its default name; a known one only has Disconnected cleared (address, name, room
    // and credentials stay).
    void Found(const std::string& serial, const std::string& address);
    // Gives the counter its default name if it has none; true when it got one.
    bool NameIfUnnamed(const std::string& serial);
    // A counter's name is unique within its room, and outside any room among all counters.
    Naming Rename(const std::string& serial, const std::string& name);
    // Any room name as given, "" for none.
    bool MoveToRoom(const std::string& serial, const std::string& room);
    // A room's new name may be neither another room's nor that of a counter outside rooms.
    Naming RenameRoom(const std::string& room, const std::string& newName);
    // Every counter of the room is left outside any room.
    void DissolveRoom(const std::string& room);

    // ---- For reports and device requests
    // Serial → the name its report rows go under: its room, or outside a room its own name.
    std::map<std::string, std::string> RowNames() const;
    std::optional<DeviceTarget> Target(const std::string& serial) const;
    std::shared_ptr<CounterHeatMapSlot> HeatMapSlot(const std::string& serial) const;

    // ---- Failed track requests (the fault mail's outage detection)
    // Counts one failure. The tenth in a row that is a refused connection completes an
    // outage: the counter is marked Disconnected and a copy given for the mail. The tenth
    // that is a time-out or silence starts the count again.
    std::optional<Counter> CountFailure(const std::string& serial, utils::HTTPFailure failure);
    void ClearFailures(const std::string& serial);
    int Failures(const std::string& serial) const;

    // ---- Collection and today's live values
    // Counters with stored credentials, in serial order.
    std::vector<std::string> SerialsToCollect() const;
    // Opens the room tables of the counter's room; false when the counter has left the
    // table or has no credentials.
    bool OpenCollection(const std::string& serial);
    // The database's positions replace the table's; a counter the database has none for
    // (a new database) keeps its own, returned so that they are stored as its first.
    std::vector<std::pair<std::string, db::StoredPosition>> AdoptPositions(
        const std::map<std::string, db::StoredPosition>& stored);
    void SetCaughtUp(const std::string& serial, bool caughtUp);
    // A track entering on `day` (yyyymmdd): a later day than the counter's latest resets its
    // live counts (true: its heat map is to be cleared too), a later day than the room's
    // latest resets the room's durations and pending entries. None when the counter has left.
    std::optional<bool> StartTrackDay(const std::string& serial, int64_t day);
    // Adds a stored page of crossings to the live values and moves the crossing position;
    // false when the counter has left the table.
    bool CountCrossings(const std::string& serial, const std::vector<db::Intersect>& page,
                        int64_t position);
    // Room name → seconds of today's finished visits.
    std::map<std::string, int64_t> RoomsDurations() const;
    // Serial → live day, for every counter collected since the start.
    std::map<std::string, LiveDay> LiveDays() const;
    // Empties the rooms' durations and pending entries and forgets the live days (the
    // collection's start).
    void ClearLiveTables();

  private:
    Counter* findLocked(const std::string& serial) REQUIRES(lock_);
    const Counter* findLocked(const std::string& serial) const REQUIRES(lock_);
    bool nameTakenLocked(const std::string& serial, const std::string& room,
                         const std::string& name) const REQUIRES(lock_);

    mutable toolbox::Mutex lock_;
    std::map<std::string, Counter> counters_ GUARDED_BY(lock_);
    // Serial → consecutive failed track requests.
    std::map<std::string, int> failures_ GUARDED_BY(lock_);
    // Room name → seconds of today's finished visits, and entry moments not yet matched by
    // an exit, oldest first.
    std::map<std::string, int64_t> roomDurations_ GUARDED_BY(lock_);
    std::map<std::string, utils::EntryQueue> roomEntries_ GUARDED_BY(lock_);
    // The day (yyyymmdd) of the latest track seen, per counter and per room.
    std::map<std::string, int64_t> counterDay_ GUARDED_BY(lock_);
    std::map<std::string, int64_t> roomDay_ GUARDED_BY(lock_);
    // Counters whose latest page of tracks was not full.
    std::map<std::string, bool> caughtUp_ GUARDED_BY(lock_);
};

// The process's one table; it lives until the process ends.
CounterTable& Table();

// "Счётчик " + the third and fourth parts of a dotted address (10.1.2.3 → "Счётчик 23"); for
// an address of fewer than four parts (a host name) the whole address follows ("Счётчик
// camera.local"). A counter with a name keeps it.
void FixName(Counter& counter);
// "Basic " + Base64 of "user:password" of the stored credentials.
std::string BasicAuthHeader(const Counter& counter);

}  // namespace tally::counters
