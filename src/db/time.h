#pragma once
// The one stored time type: whole Unix seconds, with calendar values, Russian month and
// weekday names and four text forms in the process's local time zone. The zone is read
// once, at the first use (TZ honoured), and kept for the life of the process.
#include <cstdint>
#include <ctime>
#include <string>

#include "json/json.h"

namespace tally::db {

class Time {
  public:
    Time() = default;
    explicit Time(int64_t unix) : seconds_(unix) {}

    void Set(const std::tm& localMoment);  // calendar moment in the local zone
    void SetUnix(int64_t seconds) { seconds_ = seconds; }
    void SetNow();
    static Time Now();

    int64_t Unix() const { return seconds_; }
    std::tm Calendar() const;  // the local calendar moment (the `Time` operation)
    double SubFloat(Time other) const { return static_cast<double>(seconds_ - other.seconds_); }

    int Year() const;
    int Month() const;  // 1-12
    int Day() const;    // 1-31
    int Hour() const;   // 0-23
    const std::string& MonthName() const;
    const std::string& WeekdayName() const;
    int MonthWeek() const;  // week of the month, 1-6, weeks from Monday to Sunday

    std::string String() const;          // 05.03.2021 09:07
    std::string StringFull() const;      // 05.03.2021 09:07:42
    std::string StringTimeFull() const;  // 09:07:42
    std::string StringSafe() const;      // 05.03.2021 0907

    friend bool operator==(Time a, Time b) = default;
    friend auto operator<=>(Time a, Time b) = default;

  private:
    int64_t seconds_ = 0;
};

// Stored and exchanged as a plain integer.
void jsonWrite(json::Writer& w, const Time& t);
void jsonRead(const json::Value& j, Time& t);

}  // namespace tally::db
