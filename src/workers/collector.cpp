// The collection task: pages of tracks and crossings from every counter with
// credentials into the database, and today's live values.
//
// Two choices of this worker:
//   - A new day is recognised per counter (and per room for the room tables): a track
//     that entered on a later calendar day than the counter's latest track resets the
//     counter's values and heat map; one on a later day than the room's latest track
//     resets the room's durations and pending entries. An earlier day (a long track that
//     began before midnight) resets nothing, and the first track after start-up only
//     sets the day, since the values start at zero anyway.
//   - The position moves past a track skipped for having no points, so that such tracks
//     are not fetched again in every cycle.
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <thread>

#include "db/positions.h"
#include "log/log.h"
#include "server/config.h"
#include "server/counter.h"
#include "workers/counters.h"

namespace tally::workers {
namespace {

void pause() {
    int64_t ms = 0;
    {
        server::Locked cfg;
        ms = cfg->CounterCollectTimeout;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t calendarDay(db::Time t) {
    return int64_t{t.Year()} * 10000 + t.Month() * 100 + t.Day();
}

bool hasCredentials(const server::Counter& c) {
    return !c.Auth.Username.empty() || !c.Auth.Password.empty();
}

// The counter under the lock, or none when it has left the table.
server::Counter* find(server::config& cfg, const std::string& serial) {
    auto it = cfg.Counters.find(serial);
    return it == cfg.Counters.end() ? nullptr : &it->second;
}

void setCheck(const std::string& serial, bool ok) {
    server::Locked cfg;
    if (auto* c = find(*cfg, serial)) c->Auth.Check = ok;
}

// A counter removed while its page was being stored must not keep the position that page
// gave it: found again, it starts from the beginning.
void forgetIfRemoved(const std::string& serial) {
    {
        server::Locked cfg;
        if (find(*cfg, serial) != nullptr) return;
    }
    db::ForgetPosition(serial);
}

// The database's positions, stored with their pages, are where collection resumes; the
// configuration's own values serve only counters the database has no position for (a new
// database), and are stored as their first position. Copied at every cycle, so the file
// is written from them.
void takeStoredPositions() {
    const auto stored = db::StoredPositions();
    std::vector<std::pair<std::string, db::StoredPosition>> seeds;
    {
        server::Locked cfg;
        for (auto& [serial, counter] : cfg->Counters) {
            auto it = stored.find(serial);
            if (it != stored.end()) {
                counter.LastTrackTime.SetUnix(it->second.LastTrackTime);
                counter.LastIntersectTime.SetUnix(it->second.LastIntersectTime);
            } else if (counter.LastTrackTime.Unix() != 0 || counter.LastIntersectTime.Unix() != 0) {
                seeds.emplace_back(serial, db::StoredPosition{counter.LastTrackTime.Unix(),
                                                              counter.LastIntersectTime.Unix()});
            }
        }
    }
    for (const auto& [serial, position] : seeds) {
        db::SeedPosition(serial, position);
        forgetIfRemoved(serial);
    }
}

}  // namespace

std::map<std::string, countersWorker::LiveDay> countersWorker::LiveDays() {
    std::map<std::string, LiveDay> days;
    server::Locked cfg;
    for (const auto& [serial, day] : counterDay) days[serial].Day = day;
    for (const auto& [serial, done] : caughtUp) days[serial].CaughtUp = done;
    return days;
}

countersWorker& Counters() {
    static countersWorker* worker = new countersWorker;  // lives until the process ends
    return *worker;
}

void countersWorker::Run() {
    {
        server::Locked cfg;
        RoomsDurations.clear();
        roomsDurStacks.clear();
    }
    std::thread([this] { tracksCollector(); }).detach();
}

void countersWorker::tracksCollector() {
    for (;;) {
        try {
            for (;;) collectCycle();
        } catch (const std::exception& e) {
            log::Printf("counters worker: {}", e.what());
        }
    }
}

void countersWorker::collectCycle() {
    pause();
    takeStoredPositions();
    std::vector<std::string> serials;
    {
        server::Locked cfg;
        for (const auto& [serial, counter] : cfg->Counters)
            if (hasCredentials(counter)) serials.push_back(serial);
    }
    for (const auto& serial : serials) collectCounter(serial);
}

void countersWorker::collectCounter(const std::string& serial) {
    int64_t pageSize = 0;
    {
        server::Locked cfg;
        const server::Counter* c = find(*cfg, serial);
        if (c == nullptr || !hasCredentials(*c)) return;  // removed, or logged out, meanwhile
        RoomsDurations.try_emplace(c->Room, 0);
        roomsDurStacks.try_emplace(c->Room);
        pageSize = cfg->CounterCollectPage;
    }
    pause();
    if (collectTracks(serial, pageSize)) collectIntersects(serial, pageSize);
}

bool countersWorker::startDayLocked(const std::string& serial, const std::string& room,
                                    int64_t day) {
    bool counterReset = false;
    auto [counterIt, counterFirst] = counterDay.try_emplace(serial, day);
    if (!counterFirst && day > counterIt->second) {
        counterIt->second = day;
        counterReset = true;
    }
    auto [roomIt, roomFirst] = roomDay.try_emplace(room, day);
    if (!roomFirst && day > roomIt->second) {
        roomIt->second = day;
        RoomsDurations[room] = 0;
        roomsDurStacks[room].Clear();
    }
    return counterReset;
}

bool countersWorker::collectTracks(const std::string& serial, int64_t pageSize) {
    auto fetched = server::FetchLastTracks(serial, pageSize);
    setCheck(serial, fetched.Ok);
    if (fetched.Ok) {
        const bool lastPage = !fetched.Items || std::ssize(*fetched.Items) < pageSize;
        server::Locked cfg;
        caughtUp[serial] = lastPage;
    }
    if (!fetched.Items || fetched.Items->empty()) return fetched.Ok;

    std::vector<db::Track> page;
    for (auto& track : *fetched.Items) {
        if (track.Points.Empty()) continue;
        track.TimeIn.SetUnix(track.TimeOut.Unix() - track.Duration);
        track.CounterID = serial;
        page.push_back(std::move(track));
    }
    const int64_t position = fetched.Items->back().TimeOut.Unix() + 1;
    db::SaveTracksPage(serial, page, position);  // throws: nothing stored, no position moved
    forgetIfRemoved(serial);

    auto heatMap = server::CounterHeatMap(serial);
    int radius = 0;
    {
        server::Locked cfg;
        radius = cfg->Heatmap.Radius;
    }
    for (const auto& track : page) {
        bool resetMap = false;
        {
            server::Locked cfg;
            server::Counter* c = find(*cfg, serial);
            if (c == nullptr) return fetched.Ok;
            resetMap = startDayLocked(serial, c->Room, calendarDay(track.TimeIn));
            if (resetMap) c->Enters = c->Exits = c->Passed = 0;
        }
        if (heatMap == nullptr) continue;
        if (resetMap) heatMap->Reset();
        heatMap->PushTrack(track.Points.WithBetweenPoints(), radius);
    }
    {
        server::Locked cfg;
        if (server::Counter* c = find(*cfg, serial)) c->LastTrackTime.SetUnix(position);
    }
    server::Save();
    return fetched.Ok;
}

void countersWorker::collectIntersects(const std::string& serial, int64_t pageSize) {
    auto fetched = server::FetchLastIntersects(serial, pageSize);
    setCheck(serial, fetched.Ok);
    if (!fetched.Items || fetched.Items->empty()) return;

    auto& page = *fetched.Items;
    for (auto& crossing : page) crossing.CounterID = serial;
    const int64_t position = page.back().TimeIn.Unix() + 1;
    db::SaveIntersectsPage(serial, page, position);  // throws: nothing stored, no position moved
    forgetIfRemoved(serial);

    {
        server::Locked cfg;
        server::Counter* c = find(*cfg, serial);
        if (c == nullptr) return;
        auto& pending = roomsDurStacks[c->Room];
        auto& duration = RoomsDurations[c->Room];
        for (const auto& crossing : page) {
            // The live values' rule: a gate count of 0 is an exit; the count is added whole,
            // with one pending moment per crossing.
            switch (utils::LiveVisitStep(crossing.Type, crossing.Count)) {
                case utils::VisitStep::Entry:
                    c->Enters += crossing.Count;
                    pending.Push(crossing.TimeIn.Unix());
                    break;
                case utils::VisitStep::Exit:
                    c->Exits -= crossing.Count;
                    duration += pending.MatchExit(crossing.TimeIn.Unix()).value_or(0);
                    break;
                case utils::VisitStep::Neither:
                    if (crossing.Type == "pass") c->Passed += crossing.Count;
                    break;
            }
        }
        c->LastIntersectTime.SetUnix(position);
    }
    server::Save();
}

}  // namespace tally::workers
