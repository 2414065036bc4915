#pragma once
// The counter worker: discovery of counters on the local networks and the collection of
// their tracks and crossings into the database, with today's live values.
//
//   workers::Counters().Run();        // start-up: the collection task starts
//   workers::Counters().CheckAuth();  // start-up: every known counter checked once
//   workers::Counters().Search();     // a request handler: search the local networks
//
// The worker's room tables are guarded by the configuration lock (server::Locked), like
// the counters themselves: a handler reads RoomsDurations while holding it.
#include <cstdint>
#include <map>
#include <string>

#include "db/time.h"
#include "server/config.h"
#include "utils/http.h"
#include "utils/visits.h"

namespace tally::workers {

class countersWorker {
  public:
    // Creates the room tables empty and starts the collection task; returns at once.
    void Run();

    // Probes every candidate address of the local networks (getAllLocalAddresses) and adds
    // each new counter found to the table; a known one only has Disconnected cleared.
    // Returns when every probe has ended, then marks the configuration changed.
    void Search();
    // The same for one address as given (an IPv4 address or a host name without port).
    // An address that is no plain host name is not probed.
    void SearchByAddress(const std::string& address);
    // Start-up: checks the credentials and lines of every known counter in turn and gives
    // it its default name, between the lines "start counters chech auth" and
    // "finish counters chech auth".
    void CheckAuth();

    // Room name → seconds of today's finished visits. Read under server::Locked.
    std::map<std::string, int64_t> RoomsDurations GUARDED_BY(server::ConfigMutex);

    // What a counter's live values stand for: they count the day of its latest collected
    // track, which is a past day while the counter's backlog is still being collected.
    struct LiveDay {
        int64_t Day = 0;        // yyyymmdd of the latest track collected since start; 0: none
        bool CaughtUp = false;  // its latest page of tracks was not full: no backlog is left
    };
    // Serial → live day, for every counter collected since start. Takes the lock.
    std::map<std::string, LiveDay> LiveDays();

    // One cycle of the collection: a pause, then one page of tracks and one of crossings
    // from every counter with credentials, each after a pause of its own. Throws what the
    // database throws; the positions of a page that was not stored do not move.
    void collectCycle();

  private:
    [[noreturn]] void tracksCollector();
    void collectCounter(const std::string& serial);
    bool collectTracks(const std::string& serial, int64_t pageSize);
    void collectIntersects(const std::string& serial, int64_t pageSize);
    // Resets the counter's (and when needed its room's) live values for a track entering on
    // a later day than the last one seen; true when the counter's heat map is to be cleared.
    bool startDayLocked(const std::string& serial, const std::string& room, int64_t day)
        REQUIRES(server::ConfigMutex);

    // Room name → entry moments not yet matched by an exit, oldest first. Under the lock.
    std::map<std::string, utils::EntryQueue> roomsDurStacks GUARDED_BY(server::ConfigMutex);
    // The day (yyyymmdd) of the latest track seen, per counter and per room. Written by the
    // collection task only, under the lock.
    std::map<std::string, int64_t> counterDay GUARDED_BY(server::ConfigMutex);
    // Counters whose latest page of tracks was not full. Under the lock.
    std::map<std::string, bool> caughtUp GUARDED_BY(server::ConfigMutex);
    std::map<std::string, int64_t> roomDay GUARDED_BY(server::ConfigMutex);
};

// The process's one worker.
countersWorker& Counters();

// The probes' client: 2 s for the whole exchange, no proxy, no credentials, any
// certificate accepted, connections reused.
utils::HTTPClient& searchClient();

// One probe of `address` through `client`: a counter answering "it's counter!" and a
// non-empty serial number is added to the table, or, when known, marked connected.
void search(utils::HTTPClient& client, const std::string& address);

}  // namespace tally::workers
