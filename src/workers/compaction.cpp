#include "workers/compaction.h"

#include <algorithm>
#include <exception>

#include "db/compaction.h"
#include "log/log.h"

namespace tally::workers {

compactionWorker::~compactionWorker() {
    Stop();
}

void compactionWorker::Run() {
    thread_ = std::thread([this] { loop(); });
}

void compactionWorker::Stop() {
    {
        toolbox::Lock lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool compactionWorker::wait(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    toolbox::Lock lock(mutex_);
    while (!stop_)
        if (wake_.wait_until(mutex_, until) == std::cv_status::timeout) break;
    return !stop_;
}

bool compactionWorker::pass() {
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        if (!db::CompactNextClosedDay()) return true;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (!wait(std::max(options_.dayPause, took))) return false;
    }
}

void compactionWorker::loop() {
    do {
        try {
            if (!pass()) return;
        } catch (const std::exception& e) {
            log::Printf("compaction: {}", e.what());
        }
    } while (wait(options_.passInterval));
}

compactionWorker& Compaction() {
    static auto* worker = new compactionWorker;  // runs until the process ends
    return *worker;
}

}  // namespace tally::workers
