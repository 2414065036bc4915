#include "views/login_brake.h"

namespace tally::views {
namespace {

// Addresses kept before old ones are swept out; keeps a scan of many addresses from growing
// the table without bound.
constexpr size_t kSweepAbove = 4096;

}  // namespace

LoginBrake::LoginBrake(size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

bool LoginBrake::Braked(const std::string& address, Clock::time_point now) {
    toolbox::Lock lock(mutex_);
    auto it = byAddress_.find(address);
    return it != byAddress_.end() && now < it->second.brakedUntil;
}

void LoginBrake::Failed(const std::string& address, Clock::time_point now) {
    toolbox::Lock lock(mutex_);
    if (byAddress_.size() > kSweepAbove) forgetOldLocked(now);
    Failures& f = byAddress_[address];
    while (!f.times.empty() && f.times.front() <= now - window_) f.times.pop_front();
    f.times.push_back(now);
    if (f.times.size() >= limit_) {
        f.brakedUntil = now + window_;
        f.times.clear();
    }
}

void LoginBrake::Succeeded(const std::string& address) {
    toolbox::Lock lock(mutex_);
    byAddress_.erase(address);
}

void LoginBrake::forgetOldLocked(Clock::time_point now) {
    std::erase_if(byAddress_, [&](const auto& entry) {
        const Failures& f = entry.second;
        bool recent = !f.times.empty() && f.times.back() > now - window_;
        return !recent && now >= f.brakedUntil;
    });
}

LoginBrake& TheLoginBrake() {
    static LoginBrake brake(20, std::chrono::minutes(1));
    return brake;
}

}  // namespace tally::views
