#pragma once
// A cancellation flag shared between the one who asked for a report and the computation.
// The computation polls Cancelled() between pieces of work; the asker (a request whose client
// went away, a shutting-down worker) calls Request() from any thread.
#include <atomic>

namespace tally::reports {

class Cancel {
  public:
    void Request() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
    bool Cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> cancelled_{false};
};

}  // namespace tally::reports
