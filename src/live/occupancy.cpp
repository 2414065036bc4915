/*
 * Judges a head count against optional warning and full limits without keeping anything itself:
 * the caller passes the previous state back into NextState, while StateEvent and StateOfEvent
 * translate states to event names and back.
 */
#include "live/occupancy.h"

#include <algorithm>

namespace tally::live {

std::string_view StateName(State s) {
    switch (s) {
        case State::Warning:
            return "warning";
        case State::Full:
            return "full";
        case State::Normal:
            break;
    }
    return "normal";
}

std::string_view StateEvent(State s) {
    switch (s) {
        case State::Warning:
            return "occupancy.warning";
        case State::Full:
            return "occupancy.full";
        case State::Normal:
            break;
    }
    return "occupancy.normal";
}

std::optional<State> StateOfEvent(std::string_view event) {
    for (State s : {State::Normal, State::Warning, State::Full})
        if (StateEvent(s) == event) return s;
    return std::nullopt;
}

int64_t Hysteresis(int64_t limit) {
    return std::max<int64_t>(1, limit / 20);
}

namespace {

// Whether the count keeps (or reaches) the level of `limit`, given whether it held it.
bool holds(std::optional<int64_t> limit, int64_t inside, bool held) {
    // A missing limit is never held, so a room without limits stays normal.
    if (!limit) return false;
    if (inside >= *limit) return true;
    return held && inside >= *limit - Hysteresis(*limit);
}

}  // namespace

State NextState(State current, int64_t inside, const Limits& limits) {
    if (holds(limits.Max, inside, current == State::Full)) return State::Full;
    // Full counts as holding the warning too: with limits 48 and 50, a fall from Full to 47 gives
    // Warning, not Normal.
    if (holds(limits.Warning, inside, current != State::Normal)) return State::Warning;
    return State::Normal;
}

}  // namespace tally::live
