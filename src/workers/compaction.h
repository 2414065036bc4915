#pragma once
// The compaction task: moves the crossings of closed days into compact blocks
// (db/compaction.h), one counter-day per transaction. A pass starts at once and then every
// 30 seconds, so a day is compacted within a minute of its closing crossing being stored, a
// catch-up's days as the counter hands them over, and whatever a stop left at the next start.
// Between two days it pauses at least as long as the last one took, so collection's pages
// find the database's writer lock free most of the time.
//
//   workers::Compaction().Run();   // start-up: the task starts; returns at once
#include <chrono>
#include <thread>

#include "toolbox/stop_signal.h"

namespace tally::workers {

class compactionWorker {
  public:
    struct Options {
        std::chrono::milliseconds passInterval{30000};  // the wait between passes
        std::chrono::milliseconds dayPause{5};          // the least pause between two days
    };

    compactionWorker() = default;
    explicit compactionWorker(Options options) : options_(options) {}
    ~compactionWorker();

    // Starts the loop on its own thread and returns.
    void Run();
    // Ends the waits and the loop (tests; the server's worker runs until the process ends).
    void Stop();

    // One pass: every closed day that holds rows. Throws what the database throws; false
    // when stopped meanwhile.
    bool pass();

  private:
    void loop();

    Options options_;
    toolbox::StopSignal stop_;
    std::thread thread_;
};

// The process's one worker.
compactionWorker& Compaction();

}  // namespace tally::workers
