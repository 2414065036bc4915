#pragma once
// The brake on password guessing: an address that failed to log in too often within a minute
// is refused at once for a minute, without the costly password check, so a guessing script
// cannot keep the password hash busy for everyone else.
#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>

#include "toolbox/mutex.h"

namespace tally::views {

class LoginBrake {
  public:
    using Clock = std::chrono::steady_clock;

    LoginBrake(size_t limit, Clock::duration window);

    // Whether the address is being refused at `now`.
    bool Braked(const std::string& address, Clock::time_point now);
    // Records a failed login; the failure that reaches the limit within the window starts the
    // brake.
    void Failed(const std::string& address, Clock::time_point now);
    // A successful login forgets the address's failures.
    void Succeeded(const std::string& address);

  private:
    struct Failures {
        std::deque<Clock::time_point> times;  // within the window, oldest first
        Clock::time_point brakedUntil{};
    };

    void forgetOldLocked(Clock::time_point now) REQUIRES(mutex_);

    const size_t limit_;
    const Clock::duration window_;
    toolbox::Mutex mutex_;
    std::unordered_map<std::string, Failures> byAddress_ GUARDED_BY(mutex_);
};

// The login endpoint's brake: 20 failures within a minute stop an address for a minute.
LoginBrake& TheLoginBrake();

}  // namespace tally::views
