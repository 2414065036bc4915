#pragma once
// The brake on password guessing: an address that tried to log in too often within a minute
// is refused at once for a minute, without the costly password check, so a guessing script
// cannot keep the password hash busy for everyone else. An attempt is counted before its
// password is checked, so attempts sent in parallel are held to the same limit.
#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>

#include "toolbox/mutex.h"

namespace tally::views {

class LoginBrake {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Verdict {
        Allowed,  // counted; go on and check the password
        Refused,  // the address is braked
        Tripped,  // this attempt was one too many: the brake starts now, the attempt is refused
    };

    LoginBrake(size_t limit, Clock::duration window);

    // Counts an attempt of `address` at `now`, before its password is checked.
    Verdict Attempt(const std::string& address, Clock::time_point now);
    // A successful login forgets the address's attempts.
    void Succeeded(const std::string& address);

  private:
    struct Attempts {
        std::deque<Clock::time_point> times;  // within the window, oldest first
        Clock::time_point brakedUntil{};
    };

    void forgetOldLocked(Clock::time_point now) REQUIRES(mutex_);

    const size_t limit_;
    const Clock::duration window_;
    toolbox::Mutex mutex_;
    std::unordered_map<std::string, Attempts> byAddress_ GUARDED_BY(mutex_);
};

// The brake of the login and the credential change: 20 failed attempts within a minute stop an
// address for a minute.
LoginBrake& TheLoginBrake();

}  // namespace tally::views
