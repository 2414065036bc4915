// The collection task: pages of tracks and crossings from every counter with
// credentials into the database, and today's live values.
//
// Two choices of this worker (the day rule is the table's StartTrackDay):
//   - A new day is recognised per counter (and per room for the room tables): a track
//     that entered on a later calendar day than the counter's latest track resets the
//     counter's values and heat map; one on a later day than the room's latest track
//     resets the room's durations and pending entries. An earlier day (a long track that
//     began before midnight) resets nothing, and the first track after start-up only
//     sets the day, since the values start at zero anyway.
//   - The position moves past a track skipped for having no points, so that such tracks
//     are not fetched again in every cycle.
#include <chrono>
#include <climits>
#include <ctime>
#include <exception>
#include <optional>
#include <thread>

#include "config/config.h"
#include "counters/table.h"
#include "db/positions.h"
#include "db/rooms.h"
#include "device/counter.h"
#include "live/live.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "toolbox/cadences.h"
#include "workers/collection_clock.h"
#include "workers/counters.h"

namespace tally::workers {
namespace {

void pause() {
    int64_t ms = 0;
    {
        config::Locked cfg;
        ms = cfg->CounterCollectTimeout;
    }
    const auto longest = toolbox::TheCadences().collectPause;
    if (longest.count() > 0) ms = std::min<int64_t>(ms, longest.count());
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t calendarDay(db::Time t) {
    return int64_t{t.Year()} * 10000 + t.Month() * 100 + t.Day();
}

void setCheck(const std::string& serial, bool ok) {
    counters::Table().Update(serial, [&](counters::Counter& c) { c.Auth.Check = ok; });
}

// A counter removed while its page was being stored must not keep the position that page
// gave it: found again, it starts from the beginning.
void forgetIfRemoved(const std::string& serial) {
    if (!counters::Table().Contains(serial)) db::ForgetPosition(serial);
}

// The database's positions, stored with their pages, are where collection resumes; the
// configuration's own values serve only counters the database has no position for (a new
// database), and are stored as their first position. Copied at every cycle, so the file
// is written from them.
void takeStoredPositions() {
    const auto seeds = counters::Table().AdoptPositions(db::StoredPositions());
    for (const auto& [serial, position] : seeds) {
        db::SeedPosition(serial, position);
        forgetIfRemoved(serial);
    }
}

}  // namespace

countersWorker& Counters() {
    static countersWorker* worker = new countersWorker;  // lives until the process ends
    return *worker;
}

void countersWorker::Run() {
    counters::Table().ClearLiveTables();
    NoteCollectionCycle();
    std::thread([this] { tracksCollector(); }).detach();
}

void countersWorker::tracksCollector() {
    for (;;) {
        try {
            for (;;) {
                collectCycle();
                NoteCollectionCycle();
            }
        } catch (const std::exception& e) {
            log::Printf("counters worker: {}", e.what());
        }
    }
}

void countersWorker::collectCycle() {
    pause();
    takeStoredPositions();
    for (const auto& serial : counters::Table().SerialsToCollect()) collectCounter(serial);
}

void countersWorker::collectCounter(const std::string& serial) {
    // Removed, or logged out, meanwhile: nothing to collect.
    if (!counters::Table().OpenCollection(serial)) return;
    int64_t pageSize = 0;
    {
        config::Locked cfg;
        pageSize = cfg->CounterCollectPage;
    }
    pause();
    if (collectTracks(serial, pageSize)) collectIntersects(serial, pageSize);
}

void countersWorker::noteAnswer(const std::string& serial, bool ok) {
    if (ok) metrics::CounterCollected(serial, db::Time::Now().Unix());
    if (!inGap_) {
        std::set<std::string> lasting;
        for (const db::Gap& g : db::GapsOverlapping(INT64_MAX, INT64_MAX)) lasting.insert(g.Serial);
        inGap_ = std::move(lasting);
    }
    if (ok == !inGap_->contains(serial)) return;
    const int64_t now = db::Time::Now().Unix();
    if (ok) {
        db::GapClose(serial, now, live::CounterEventDeliveries("counter.online", serial, now));
        inGap_->erase(serial);
    } else {
        db::GapOpen(serial, now, live::CounterEventDeliveries("counter.offline", serial, now));
        inGap_->insert(serial);
    }
    live::DeliveriesAdded();
    live::Changed();
}

bool countersWorker::collectTracks(const std::string& serial, int64_t pageSize) {
    auto fetched = device::FetchLastTracks(serial, pageSize);
    setCheck(serial, fetched.Ok);
    noteAnswer(serial, fetched.Ok && fetched.Items.has_value());
    if (fetched.Ok) {
        const bool lastPage = !fetched.Items || std::ssize(*fetched.Items) < pageSize;
        counters::Table().SetCaughtUp(serial, lastPage);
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

    auto heatMap = device::CounterHeatMap(serial);
    int radius = 0;
    {
        config::Locked cfg;
        radius = cfg->Heatmap.Radius;
    }
    for (const auto& track : page) {
        const auto resetMap = counters::Table().StartTrackDay(serial, calendarDay(track.TimeIn));
        if (!resetMap) return fetched.Ok;  // removed meanwhile
        if (heatMap == nullptr) continue;
        if (*resetMap) heatMap->Reset();
        heatMap->PushTrack(track.Points.WithBetweenPoints(), radius);
    }
    counters::Table().Update(serial,
                             [&](counters::Counter& c) { c.LastTrackTime.SetUnix(position); });
    config::Save();
    live::Changed();
    return fetched.Ok;
}

void countersWorker::collectIntersects(const std::string& serial, int64_t pageSize) {
    auto fetched = device::FetchLastIntersects(serial, pageSize);
    setCheck(serial, fetched.Ok);
    noteAnswer(serial, fetched.Ok && fetched.Items.has_value());
    if (!fetched.Items || fetched.Items->empty()) return;

    auto& page = *fetched.Items;
    for (auto& crossing : page) crossing.CounterID = serial;
    const int64_t position = page.back().TimeIn.Unix() + 1;
    db::SaveIntersectsPage(serial, page, position);  // throws: nothing stored, no position moved
    metrics::CountCrossingsStored(std::ssize(page));
    forgetIfRemoved(serial);

    if (counters::Table().CountCrossings(serial, page, position)) config::Save();
    live::Changed();
}

}  // namespace tally::workers
