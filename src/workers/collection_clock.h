#pragma once
// When the collection task last finished a cycle, for the health check: one atomic that the
// task sets and any thread reads without a lock.
//
//   if (auto why = workers::CollectionStuck(workers::LastCollectionCycle(), now, counters, pause))
//       ... 503 with *why
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tally::workers {

using SteadyTime = std::chrono::steady_clock::time_point;

// The moment the collection task last finished a cycle, or started; none while no task runs
// in this process (a command).
std::optional<SteadyTime> LastCollectionCycle();

// The collection task's mark: at its start and at the end of every cycle.
void NoteCollectionCycle();

// Why the collection counts as stuck, or none: with counters to collect, no cycle finished
// for five minutes, or for twice the pauses of one cycle ((counters + 1) × pause) when that
// is longer. No task, or nothing to collect, is not stuck.
std::optional<std::string> CollectionStuck(std::optional<SteadyTime> lastCycle, SteadyTime now,
                                           size_t counters, std::chrono::milliseconds pause);

}  // namespace tally::workers
