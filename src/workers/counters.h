#pragma once
// The counter worker: discovery of counters on the local networks and the collection of
// their tracks and crossings into the database, with today's live values.
//
//   workers::Counters().Run();        // start-up: the collection task starts
//   workers::Counters().CheckAuth();  // start-up: every known counter checked once
//   workers::Counters().Search();     // a request handler: search the local networks
//
// The live values the collection keeps (counts, room durations, the day they stand for)
// live in the counter table (counters/table.h).
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "utils/http.h"

namespace tally::workers {

class countersWorker {
  public:
    // Empties the live tables of the counter table and starts the collection task;
    // returns at once.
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

    // One cycle of the collection: a pause, then one page of tracks and one of crossings
    // from every counter with credentials, each after a pause of its own. Throws what the
    // database throws; the positions of a page that was not stored do not move.
    void collectCycle();

  private:
    [[noreturn]] void tracksCollector();
    void collectCounter(const std::string& serial);
    bool collectTracks(const std::string& serial, int64_t pageSize);
    void collectIntersects(const std::string& serial, int64_t pageSize);
    // Records in the database when a counter stops answering usably (unreachable, refusing
    // its credentials, answering garbage) and when it answers again: its gaps.
    void noteAnswer(const std::string& serial, bool ok);

    // Counters whose gap lasts (read from the database at the first answer): only changes
    // are written. The collection task's own.
    std::optional<std::set<std::string>> inGap_;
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
