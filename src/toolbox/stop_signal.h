#pragma once
// The stop request of a background worker: its waits end early once Stop() is called.
//
//   toolbox::StopSignal stop;
//   while (stop.Wait(std::chrono::seconds(30))) doPass();   // on the worker's thread
//   stop.Stop();                                            // from anywhere, once
#include <chrono>
#include <condition_variable>

#include "toolbox/mutex.h"

namespace tally::toolbox {

class StopSignal {
  public:
    // Ends every wait, the current ones and those to come.
    void Stop() {
        {
            Lock lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
    }

    // Waits `d` unless stopped; false when stopped.
    bool Wait(std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        Lock lock(mutex_);
        while (!stopped_)
            if (wake_.wait_until(mutex_, until) == std::cv_status::timeout) break;
        return !stopped_;
    }

  private:
    Mutex mutex_;
    std::condition_variable_any wake_;
    bool stopped_ GUARDED_BY(mutex_) = false;
};

}  // namespace tally::toolbox
