#pragma once
// The five charts of a report (year, month, week, day, hour). Each chart has one column
// per period and four series: visitors, enters, exits, passed-by crossings. Once filled,
// Labels, Counts and the Data of every series have the same length.
#include <string>
#include <tuple>
#include <vector>

#include "db/reports_result_row.h"
#include "json/json.h"

namespace tally::db {

struct ReportChartDataset {
    std::string Label;
    std::string Color;  // "#rrggbb"
    std::vector<double> Data;

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"label", &ReportChartDataset::Label},
                          json::Field{"backgroundColor", &ReportChartDataset::Color},
                          json::Field{"data", &ReportChartDataset::Data}};
    }
};

// A chart as the PDF report prints it.
struct ReportTable {
    std::vector<std::string> Header;
    std::vector<std::vector<std::string>> Rows;
};

struct ReportChart {
    std::vector<std::string> Labels;
    std::vector<ReportResultCounts> Counts;
    std::vector<ReportChartDataset> Datasets;

    // Empties the labels and sets up the four series with n zero columns and n zero counts.
    void Init(size_t n);
    // Appends one column after any pre-sized ones.
    void Add(const std::string& label, double passed, const ReportResultCounts& counts);
    // Header of ten columns and one row per column of the chart.
    ReportTable Table() const;

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"labels", &ReportChart::Labels},
                          json::Field{"counts", &ReportChart::Counts},
                          json::Field{"datasets", &ReportChart::Datasets}};
    }
};

struct ReportCharts {
    ReportChart Year;
    ReportChart Month;
    ReportChart Week;
    ReportChart Day;
    ReportChart Hour;

    // Init of each of the five charts with the same n.
    void Init(size_t n);

    static constexpr auto jsonFields() {
        return std::tuple{
            json::Field{"year", &ReportCharts::Year}, json::Field{"month", &ReportCharts::Month},
            json::Field{"week", &ReportCharts::Week}, json::Field{"day", &ReportCharts::Day},
            json::Field{"hour", &ReportCharts::Hour}};
    }
};

}  // namespace tally::db
