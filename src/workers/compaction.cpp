/*
 * Compacts closed days on a background thread, pass after pass; one stop signal ends both the
 * pause between days and the wait between passes.
 */
#include "workers/compaction.h"

#include <algorithm>
#include <exception>

#include "db/compaction.h"
#include "log/log.h"
#include "toolbox/cadences.h"

namespace tally::workers {

compactionWorker::~compactionWorker() {
    Stop();
}

void compactionWorker::Run() {
    thread_ = std::thread([this] { loop(); });
}

void compactionWorker::Stop() {
    stop_.Stop();
    // Not joinable before Run or after an earlier Stop, so the destructor can repeat the call.
    if (thread_.joinable()) thread_.join();
}

bool compactionWorker::pass() {
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        if (!db::CompactNextClosedDay()) return true;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        // With dayPause at 5 ms, a day that took 40 ms is followed by a 40 ms pause, one that took
        // 2 ms by 5 ms.
        if (!stop_.Wait(std::max(options_.dayPause, took))) return false;
    }
}

void compactionWorker::loop() {
    do {
        try {
            if (!pass()) return;
        } catch (const std::exception& e) {
            // An exception leaving the thread's function would terminate the process; caught here,
            // it ends only this pass.
            log::Printf("compaction: {}", e.what());
        }
    } while (stop_.Wait(options_.passInterval));
}

compactionWorker& Compaction() {
    static auto* worker =  // runs until the process ends
        new compactionWorker(
            compactionWorker::Options{.passInterval = toolbox::TheCadences().compactionPass});
    return *worker;
}

}  // namespace tally::workers
