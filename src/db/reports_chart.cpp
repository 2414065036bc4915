#include "db/reports_chart.h"

#include <fmt/format.h>

namespace tally::db {
namespace {

struct Series {
    const char* label;
    const char* color;
};
constexpr Series series[] = {
    {"Посетители", "#00ff00"},
    {"Входы", "#0000ff"},
    {"Выходы", "#ff0000"},
    {"Пересечения", "#ffff00"},
};

std::string durationText(double seconds) {
    if (seconds > 60) return fmt::format("{} мин", static_cast<int64_t>(seconds / 60));
    return fmt::format("{} сек", static_cast<int64_t>(seconds));
}

}  // namespace

void ReportChart::Init(size_t n) {
    Labels.clear();
    Datasets.clear();
    for (const auto& s : series)
        Datasets.push_back({s.label, s.color, std::vector<double>(n, 0.0)});
    Counts.assign(n, ReportResultCounts{});
}

void ReportChart::Add(const std::string& label, double passed, const ReportResultCounts& counts) {
    if (Datasets.size() < 4) Init(0);
    Labels.push_back(label);
    Datasets[0].Data.push_back(static_cast<double>(counts.Visitors));
    Datasets[1].Data.push_back(static_cast<double>(counts.Enters));
    Datasets[2].Data.push_back(static_cast<double>(counts.Exits));
    Datasets[3].Data.push_back(passed);
    Counts.push_back(counts);
}

ReportTable ReportChart::Table() const {
    ReportTable table;
    table.Header = {"Интервал",       "Посетители",      "Входы",       "Выходы",
                    "Пересечения",    "Время посещения", "Первый вход", "Первый выход",
                    "Последний вход", "Последний выход"};
    for (size_t i = 0; i < Counts.size(); ++i) {
        const auto& c = Counts[i];
        double passed =
            Datasets.size() > 3 && i < Datasets[3].Data.size() ? Datasets[3].Data[i] : 0;
        table.Rows.push_back({i < Labels.size() ? Labels[i] : std::string(),
                              std::to_string(c.Visitors), std::to_string(c.Enters),
                              std::to_string(c.Exits), std::to_string(static_cast<int64_t>(passed)),
                              durationText(c.DurationAverage), c.FirstEnterStr, c.FirstExitStr,
                              c.LastEnterStr, c.LastExitStr});
    }
    return table;
}

void ReportCharts::Init(size_t n) {
    for (ReportChart* chart : {&Year, &Month, &Week, &Day, &Hour}) chart->Init(n);
}

}  // namespace tally::db
