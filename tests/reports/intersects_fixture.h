#pragma once
// A fresh database in a temporary directory and a counter table of the test's choosing;
// crossings are stored through the storage layer as the collection worker stores them.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "counters/table.h"
#include "db/db.h"
#include "db/db_fixture.h"
#include "db/positions.h"
#include "db/reports.h"
#include "reports/filter.h"
#include "support/local_time.h"
#include "support/temp_dir.h"

namespace tally::reports::testing {

struct CounterSetup {
    std::string serial;
    std::string room;
    std::string name;
    counters::CounterLines lines;
};

struct Crossing {
    std::string serial;
    int64_t time;
    std::string line;
    std::string type;
    int64_t count;
};

// Unix seconds of a local calendar moment (the zone of the process).
inline int64_t at(int year, int month, int day, int hour, int minute, int second = 0) {
    return test::LocalUnix(year, month, day, hour, minute, second);
}

inline void configure(const std::vector<CounterSetup>& setups) {
    std::map<std::string, counters::Counter> table;
    for (const auto& c : setups) {
        counters::Counter& counter = table[c.serial];
        counter.SerialNumber = c.serial;
        counter.Room = c.room;
        counter.Name = c.name;
        counter.Lines = c.lines;
    }
    counters::Table().Load(std::move(table));
}

// Stores the crossings page by page, one page per run of the same counter.
inline void store(const std::vector<Crossing>& crossings) {
    std::vector<db::Intersect> page;
    auto flush = [&] {
        if (page.empty()) return;
        db::SaveIntersectsPage(page[0].CounterID, page, page.back().TimeIn.Unix() + 1);
        page.clear();
    };
    for (const auto& c : crossings) {
        if (!page.empty() && page[0].CounterID != c.serial) flush();
        db::Intersect x;
        x.CounterID = c.serial;
        x.TimeIn.SetUnix(c.time);
        x.LineName = c.line;
        x.Type = c.type;
        x.Count = c.count;
        page.push_back(x);
    }
    flush();
}

// A report over [from, to] with the default filter of the configured counters.
inline db::Report reportOver(int64_t from, int64_t to) {
    db::Report r;
    r.From.SetUnix(from);
    r.To.SetUnix(to);
    r.Filter = ReportFilter();
    return r;
}

class ReportsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tmp_ = std::make_unique<tally::test::TempDir>();
        root_ = tmp_->path;
        ::testing::internal::CaptureStderr();  // the "-- migrate" lines
        db::Start(root_ + "/database");
        ::testing::internal::GetCapturedStderr();
    }
    void TearDown() override {
        configure({});
        tmp_.reset();
    }

    // An empty database and counter table for the next case of a table.
    void Fresh() {
        TearDown();
        SetUp();
    }

    std::unique_ptr<tally::test::TempDir> tmp_;
    std::string root_;
};

// A row in one line: room, the five period fields, the counts.
inline std::string describe(const db::ReportResultRow& r) {
    std::ostringstream out;
    const auto& c = r.Counts;
    out << r.Room << " " << r.Year << "/" << r.Month << "/" << r.Week << "/" << r.Day << "/"
        << r.Hour << " e" << c.Enters << " x" << c.Exits << " v" << c.Visitors << " s"
        << c.DurationSum << " a" << c.DurationAverage;
    for (const auto& [line, n] : c.Passed) out << " " << line << ":" << n;
    return out.str();
}

inline std::vector<std::string> describe(const std::vector<db::ReportResultRow>& rows) {
    std::vector<std::string> lines;
    for (const auto& r : rows) lines.push_back(describe(r));
    return lines;
}

}  // namespace tally::reports::testing
