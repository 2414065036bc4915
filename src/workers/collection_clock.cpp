/*
 * Keeps the time of the collection task's last mark in one atomic and judges from it whether
 * collection has gone quiet for too long.
 */
#include "workers/collection_clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace tally::workers {
namespace {

// Nanoseconds of the steady clock; 0 until the task starts.
std::atomic<int64_t> lastCycleNs{0};

}  // namespace

std::optional<SteadyTime> LastCollectionCycle() {
    const int64_t ns = lastCycleNs.load(std::memory_order_relaxed);
    if (ns == 0) return std::nullopt;
    return SteadyTime(std::chrono::nanoseconds(ns));
}

void NoteCollectionCycle() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Zero means that no mark was made, so a real mark is at least 1. Relaxed order is enough
    // because no other data is published with it.
    lastCycleNs.store(std::max<int64_t>(1, std::chrono::nanoseconds(now).count()),
                      std::memory_order_relaxed);
}

std::optional<std::string> CollectionStuck(std::optional<SteadyTime> lastCycle, SteadyTime now,
                                           size_t counters, std::chrono::milliseconds pause) {
    if (!lastCycle || counters == 0) return std::nullopt;
    // With a 2 s pause, 99 counters give 2 × 2 × 100 = 400 s, while 9 give 40 s and the five
    // minutes apply.
    const auto limit = std::max<std::chrono::milliseconds>(
        std::chrono::minutes(5), 2 * pause * static_cast<int64_t>(counters + 1));
    const auto quiet = now - *lastCycle;
    if (quiet <= limit) return std::nullopt;
    return fmt::format("collection: no cycle finished for {} s ({} counters to collect)",
                       std::chrono::duration_cast<std::chrono::seconds>(quiet).count(), counters);
}

}  // namespace tally::workers
