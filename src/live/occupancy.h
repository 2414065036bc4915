#pragma once
// A room's occupancy: the people inside counted from its counters' gate crossings since it
// opened, never below zero, and its state against its capacity limits.
//
//   Count c;                        // 0 inside
//   c.Add(+3); c.Add(-5);           // 0 inside, 2 of drift (exits nobody made)
//   State s = NextState(State::Normal, 48, {.Warning = 40, .Max = 50});   // Warning
#include <cstdint>
#include <optional>
#include <string_view>

namespace tally::live {

struct Count {
    int64_t Inside = 0;
    int64_t Drift = 0;  // the exits that would have taken it below zero, left out
    void Add(int64_t gateCount) {
        Inside += gateCount;
        if (Inside < 0) {
            Drift -= Inside;
            Inside = 0;
        }
    }
};

enum class State { Normal, Warning, Full };
std::string_view StateName(State s);
// "occupancy.normal" and so on.
std::string_view StateEvent(State s);
std::optional<State> StateOfEvent(std::string_view event);

struct Limits {
    std::optional<int64_t> Warning, Max;
};

// How far below a limit the count must fall before the state it raised is left: a twentieth
// of the limit, at least 1, so one person stepping back and forth at the door changes nothing.
int64_t Hysteresis(int64_t limit);

// The state `inside` people make: a limit reached raises it at once; a raised state holds
// until the count falls more than the hysteresis below its limit.
State NextState(State current, int64_t inside, const Limits& limits);

}  // namespace tally::live
