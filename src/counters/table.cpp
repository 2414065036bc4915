/*
 * Holds the counter records by serial number together with their live state, all under the one
 * lock `lock_`. Beside the records stand maps kept per serial (failure runs, track day, caught-up
 * flag) and per room (track day, visit durations, entries waiting for an exit). Public methods
 * take the lock once and hand out copies, so callers work without it; the `…Locked` helpers expect
 * it to be held already. For live counts, StartTrackDay has to see a new day before CountCrossings
 * adds that day's page, since its reset would wipe them.
 */
#include "counters/table.h"

#include "toolbox/base64.h"

namespace tally::counters {
namespace {

// Ten failed track requests in a row make the check for an outage.
constexpr int kFailuresBeforeMail = 10;

// Either half is enough: a user name with an empty password still counts as credentials.
bool hasCredentials(const Counter& c) {
    return !c.Auth.Username.empty() || !c.Auth.Password.empty();
}

}  // namespace

CounterTable& Table() {
    static auto* table = new CounterTable;  // never destroyed: workers may outlive statics
    return *table;
}

void FixName(Counter& counter) {
    if (!counter.Name.empty()) return;
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = counter.IPAddress.find('.', start);
        parts.push_back(counter.IPAddress.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    counter.Name = "Счётчик " + (parts.size() >= 4 ? parts[2] + parts[3] : counter.IPAddress);
}

std::string BasicAuthHeader(const Counter& counter) {
    return "Basic " + toolbox::Base64Encode(counter.Auth.Username + ":" + counter.Auth.Password);
}

Counter* CounterTable::findLocked(const std::string& serial) {
    auto it = counters_.find(serial);
    return it == counters_.end() ? nullptr : &it->second;
}

const Counter* CounterTable::findLocked(const std::string& serial) const {
    auto it = counters_.find(serial);
    return it == counters_.end() ? nullptr : &it->second;
}

std::optional<Counter> CounterTable::Get(const std::string& serial) const {
    toolbox::Lock lock(lock_);
    // The copy is made under the lock. It still shares the live heat map with the stored record.
    if (const Counter* c = findLocked(serial)) return *c;
    return std::nullopt;
}

bool CounterTable::Contains(const std::string& serial) const {
    toolbox::Lock lock(lock_);
    return findLocked(serial) != nullptr;
}

std::vector<Counter> CounterTable::All() const {
    toolbox::Lock lock(lock_);
    std::vector<Counter> all;
    all.reserve(counters_.size());
    for (const auto& [serial, counter] : counters_) all.push_back(counter);
    return all;
}

std::vector<std::string> CounterTable::Serials() const {
    toolbox::Lock lock(lock_);
    std::vector<std::string> serials;
    serials.reserve(counters_.size());
    for (const auto& [serial, counter] : counters_) serials.push_back(serial);
    return serials;
}

bool CounterTable::Update(const std::string& serial, const std::function<void(Counter&)>& change) {
    toolbox::Lock lock(lock_);
    Counter* c = findLocked(serial);
    if (c == nullptr) return false;
    // Runs with the table locked, so `change` must be short and must not call the table again: the
    // mutex is not recursive.
    change(*c);
    return true;
}

void CounterTable::Put(const std::string& serial, Counter counter) {
    toolbox::Lock lock(lock_);
    // Replaces the whole record of a known serial, live values included; use Update to change
    // single fields.
    counters_[serial] = std::move(counter);
}

void CounterTable::Remove(const std::string& serial) {
    toolbox::Lock lock(lock_);
    counters_.erase(serial);
}

std::map<std::string, Counter> CounterTable::Records() const {
    toolbox::Lock lock(lock_);
    return counters_;
}

void CounterTable::Load(std::map<std::string, Counter> records) {
    toolbox::Lock lock(lock_);
    // Only the records are replaced; failure runs and the live tables stay as they are.
    counters_ = std::move(records);
}

void CounterTable::FillMissingLineTables() {
    toolbox::Lock lock(lock_);
    for (auto& [serial, counter] : counters_)
        if (!counter.Lines) counter.Lines.emplace();
}

void CounterTable::Found(const std::string& serial, const std::string& address) {
    toolbox::Lock lock(lock_);
    // A serial already in the table keeps its stored address and name, and only its Disconnected
    // flag is cleared; the address is used for a new record alone.
    auto [it, added] = counters_.try_emplace(serial);
    Counter& counter = it->second;
    if (added) {
        counter.SerialNumber = serial;
        counter.IPAddress = address;
        FixName(counter);
    }
    counter.Disconnected = false;
}

bool CounterTable::NameIfUnnamed(const std::string& serial) {
    toolbox::Lock lock(lock_);
    Counter* c = findLocked(serial);
    if (c == nullptr || !c->Name.empty()) return false;
    FixName(*c);
    return true;
}

// A counter in a room needs a name unique within that room; one without a room needs a name that
// no other counter has, in whatever room. Its own record is skipped, so renaming a counter to its
// present name succeeds.
bool CounterTable::nameTakenLocked(const std::string& serial, const std::string& room,
                                   const std::string& name) const {
    for (const auto& [other, counter] : counters_) {
        if (other == serial || counter.Name != name) continue;
        if (room.empty() || counter.Room == room) return true;
    }
    return false;
}

Naming CounterTable::Rename(const std::string& serial, const std::string& name) {
    toolbox::Lock lock(lock_);
    Counter* self = findLocked(serial);
    if (self == nullptr) return Naming::NoSuchCounter;
    // Checked and set under one lock, so two simultaneous renames cannot both take the same name.
    if (nameTakenLocked(serial, self->Room, name)) return Naming::CounterNameTaken;
    self->Name = name;
    return Naming::Done;
}

bool CounterTable::MoveToRoom(const std::string& serial, const std::string& room) {
    toolbox::Lock lock(lock_);
    Counter* c = findLocked(serial);
    if (c == nullptr) return false;
    c->Room = room;
    return true;
}

Naming CounterTable::RenameRoom(const std::string& room, const std::string& newName) {
    toolbox::Lock lock(lock_);
    // The whole table is checked before anything changes, so a refusal leaves no room half
    // renamed. A room's name may not equal that of a counter without a room, because RowNames
    // shows both as row names. Giving a room its present name reports RoomNameTaken.
    for (const auto& [serial, counter] : counters_) {
        if (counter.Room == newName) return Naming::RoomNameTaken;
        if (counter.Room.empty() && counter.Name == newName) return Naming::CounterNameTaken;
    }
    for (auto& [serial, counter] : counters_)
        if (counter.Room == room) counter.Room = newName;
    return Naming::Done;
}

void CounterTable::DissolveRoom(const std::string& room) {
    toolbox::Lock lock(lock_);
    for (auto& [serial, counter] : counters_)
        if (counter.Room == room) counter.Room.clear();
}

std::map<std::string, std::string> CounterTable::RowNames() const {
    toolbox::Lock lock(lock_);
    std::map<std::string, std::string> names;
    for (const auto& [serial, counter] : counters_)
        names.emplace(serial, counter.Room.empty() ? counter.Name : counter.Room);
    return names;
}

// Copies what a request needs, with the login already encoded, so that the request itself can run
// without the lock.
std::optional<DeviceTarget> CounterTable::Target(const std::string& serial) const {
    toolbox::Lock lock(lock_);
    const Counter* c = findLocked(serial);
    if (c == nullptr) return std::nullopt;
    return DeviceTarget{c->IPAddress, BasicAuthHeader(*c),     c->Room,
                        c->Name,      c->LastTrackTime.Unix(), c->LastIntersectTime.Unix()};
}

std::shared_ptr<CounterHeatMapSlot> CounterTable::HeatMapSlot(const std::string& serial) const {
    toolbox::Lock lock(lock_);
    const Counter* c = findLocked(serial);
    // Shared ownership keeps the slot alive for the caller even if the counter is removed
    // meanwhile.
    return c == nullptr ? nullptr : c->heatMap;
}

std::optional<Counter> CounterTable::CountFailure(const std::string& serial,
                                                  utils::HTTPFailure failure) {
    toolbox::Lock lock(lock_);
    int& failures = failures_[serial];
    // Only the tenth failure in a row is acted on, and its kind alone decides. A refusal there
    // marks the counter disconnected and returns its copy; the run then goes on to 11, 12 and so
    // on, so the outage is reported once until ClearFailures starts a new run.
    if (++failures != kFailuresBeforeMail) return std::nullopt;
    if (failure != utils::HTTPFailure::Refused) {
        failures = 0;  // a time-out or silence: look again after ten more
        return std::nullopt;
    }
    Counter* c = findLocked(serial);
    if (c == nullptr) return std::nullopt;
    c->Disconnected = true;
    return *c;
}

void CounterTable::ClearFailures(const std::string& serial) {
    toolbox::Lock lock(lock_);
    failures_[serial] = 0;
}

int CounterTable::Failures(const std::string& serial) const {
    toolbox::Lock lock(lock_);
    auto it = failures_.find(serial);
    return it == failures_.end() ? 0 : it->second;
}

std::vector<std::string> CounterTable::SerialsToCollect() const {
    toolbox::Lock lock(lock_);
    std::vector<std::string> serials;
    for (const auto& [serial, counter] : counters_)
        if (hasCredentials(counter)) serials.push_back(serial);
    return serials;
}

bool CounterTable::OpenCollection(const std::string& serial) {
    toolbox::Lock lock(lock_);
    const Counter* c = findLocked(serial);
    if (c == nullptr || !hasCredentials(*c)) return false;
    // try_emplace keeps totals already gathered; a new room starts at 0 and so shows in
    // RoomsDurations before its first crossing.
    roomDurations_.try_emplace(c->Room, 0);
    roomEntries_.try_emplace(c->Room);
    return true;
}

// Positions from `stored` win over those in the records. A counter absent there but with a
// position of its own is returned for the caller; one with both positions at 0 is left out. Stored
// serials unknown to the table are ignored.
std::vector<std::pair<std::string, db::StoredPosition>> CounterTable::AdoptPositions(
    const std::map<std::string, db::StoredPosition>& stored) {
    std::vector<std::pair<std::string, db::StoredPosition>> own;
    toolbox::Lock lock(lock_);
    for (auto& [serial, counter] : counters_) {
        auto it = stored.find(serial);
        if (it != stored.end()) {
            counter.LastTrackTime.SetUnix(it->second.LastTrackTime);
            counter.LastIntersectTime.SetUnix(it->second.LastIntersectTime);
        } else if (counter.LastTrackTime.Unix() != 0 || counter.LastIntersectTime.Unix() != 0) {
            own.emplace_back(serial, db::StoredPosition{counter.LastTrackTime.Unix(),
                                                        counter.LastIntersectTime.Unix()});
        }
    }
    return own;
}

void CounterTable::SetCaughtUp(const std::string& serial, bool caughtUp) {
    toolbox::Lock lock(lock_);
    caughtUp_[serial] = caughtUp;
}

std::optional<bool> CounterTable::StartTrackDay(const std::string& serial, int64_t day) {
    toolbox::Lock lock(lock_);
    Counter* c = findLocked(serial);
    if (c == nullptr) return std::nullopt;
    bool counterReset = false;
    auto [counterIt, counterFirst] = counterDay_.try_emplace(serial, day);
    // The first day seen is only noted and keeps the present counts; after that only a later day
    // resets them, so a late track from an earlier day does no harm.
    if (!counterFirst && day > counterIt->second) {
        counterIt->second = day;
        counterReset = true;
        c->Enters = c->Exits = c->Passed = 0;
    }
    // The room has its own day because several counters can share it. When the day goes from 100
    // to 101, the first counter to get there clears the room's totals; the next finds 101 already
    // noted and resets only its own counts. The result tells of the counter's reset, not the
    // room's.
    auto [roomIt, roomFirst] = roomDay_.try_emplace(c->Room, day);
    if (!roomFirst && day > roomIt->second) {
        roomIt->second = day;
        roomDurations_[c->Room] = 0;
        roomEntries_[c->Room].Clear();
    }
    return counterReset;
}

bool CounterTable::CountCrossings(const std::string& serial, const std::vector<db::Intersect>& page,
                                  int64_t position) {
    toolbox::Lock lock(lock_);
    Counter* c = findLocked(serial);
    if (c == nullptr) return false;
    // Entries wait per room, not per counter, so someone who came in through one counter's gate
    // can be matched when leaving through another's.
    auto& pending = roomEntries_[c->Room];
    auto& duration = roomDurations_[c->Room];
    for (const auto& crossing : page) {
        // The live values' rule: a gate count of 0 is an exit; the count is added whole,
        // with one pending moment per crossing.
        switch (utils::LiveVisitStep(crossing.Type, crossing.Count)) {
            case utils::VisitStep::Entry:
                c->Enters += crossing.Count;
                pending.Push(crossing.TimeIn.Unix());
                break;
            case utils::VisitStep::Exit:
                // Subtracting turns a negative count into a positive total: -2 raises Exits by 2.
                // A count of 0 leaves Exits alone but still looks for a waiting entry; without a
                // match no duration is added.
                c->Exits -= crossing.Count;
                duration += pending.MatchExit(crossing.TimeIn.Unix()).value_or(0);
                break;
            case utils::VisitStep::Neither:
                if (crossing.Type == "pass") c->Passed += crossing.Count;
                break;
        }
    }
    // Moved under the same lock as the counts, so no reader sees the page counted with the old
    // position. An empty page moves it too.
    c->LastIntersectTime.SetUnix(position);
    return true;
}

std::map<std::string, int64_t> CounterTable::RoomsDurations() const {
    toolbox::Lock lock(lock_);
    return roomDurations_;
}

std::map<std::string, LiveDay> CounterTable::LiveDays() const {
    toolbox::Lock lock(lock_);
    std::map<std::string, LiveDay> days;
    // Either map may know a serial the other does not; the missing half then keeps LiveDay's
    // default.
    for (const auto& [serial, day] : counterDay_) days[serial].Day = day;
    for (const auto& [serial, done] : caughtUp_) days[serial].CaughtUp = done;
    return days;
}

// The records, with their Enters, Exits and Passed, and the failure runs are not touched.
void CounterTable::ClearLiveTables() {
    toolbox::Lock lock(lock_);
    roomDurations_.clear();
    roomEntries_.clear();
    counterDay_.clear();
    roomDay_.clear();
    caughtUp_.clear();
}

}  // namespace tally::counters
