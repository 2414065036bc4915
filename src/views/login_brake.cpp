/*
 * Keeps, for each address, the times of its recent attempts and the moment its brake ends, in one
 * table under one mutex. Attempt must run before the password check and Succeeded after a good
 * one; stale entries are swept out only by a later Attempt.
 */
#include "views/login_brake.h"

#include "toolbox/cadences.h"

namespace tally::views {
namespace {

// Addresses kept before old ones are swept out; keeps a scan of many addresses from growing
// the table without bound.
constexpr size_t kSweepAbove = 4096;

}  // namespace

LoginBrake::LoginBrake(size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

LoginBrake::Verdict LoginBrake::Attempt(const std::string& address, Clock::time_point now) {
    toolbox::Lock lock(mutex_);
    if (byAddress_.size() > kSweepAbove) forgetOldLocked(now);
    Attempts& a = byAddress_[address];
    // A refused attempt is not recorded, so retrying does not lengthen the brake.
    if (now < a.brakedUntil) return Verdict::Refused;
    while (!a.times.empty() && a.times.front() <= now - window_) a.times.pop_front();
    // With a limit of 20, the twentieth attempt in the window is still allowed and the
    // twenty-first trips.
    if (a.times.size() >= limit_) {
        a.brakedUntil = now + window_;
        a.times.clear();
        return Verdict::Tripped;
    }
    a.times.push_back(now);
    return Verdict::Allowed;
}

void LoginBrake::Succeeded(const std::string& address) {
    toolbox::Lock lock(mutex_);
    byAddress_.erase(address);
}

void LoginBrake::forgetOldLocked(Clock::time_point now) {
    std::erase_if(byAddress_, [&](const auto& entry) {
        const Attempts& a = entry.second;
        bool recent = !a.times.empty() && a.times.back() > now - window_;
        return !recent && now >= a.brakedUntil;
    });
}

LoginBrake& TheLoginBrake() {
    static LoginBrake brake(20, toolbox::TheCadences().loginBrake);
    return brake;
}

}  // namespace tally::views
