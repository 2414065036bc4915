// GET /api/reports/#id/export/:format of a stored month report, the first download of each
// format (built by its saver and kept) against the second (the kept file read back), over the
// data of bench_data.h (20 counters in 4 rooms; 500,000 crossings of a year by default).
//
// The month report (January, every counter checked) is computed and saved once. Each round
// saves it again, which drops its kept files, and then downloads each format twice through
// the real route table and HTTP server on loopback, with a stored session. Each download is
// timed as CPU seconds of the whole process (the server's threads and the client's reading
// of the answer), the best of the rounds kept, so that the ratios hold on a shared machine;
// wall-clock seconds are printed beside.
//   bench_export [crossings] [rounds]     (defaults 500000, 5)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "api_session.h"
#include "reports/filter.h"
#include "reports/gen_intersects.h"
#include "reports/save.h"
#include "routes/routes.h"

namespace {

using namespace bench;

constexpr int64_t monthSeconds = 31 * 86400;

int64_t saveMonthReport() {
    db::Report report;
    report.From.SetUnix(yearStart);
    report.To.SetUnix(yearStart + monthSeconds - 1);
    report.Filter = reports::ReportFilter();
    reports::GenIntersectsAndSave(reports::Cancel{}, report);
    if (report.ID == 0) throw std::runtime_error("the month report was not saved");
    return report.ID;
}

// One download; its size in `bytes`.
Timing download(int port, const Session& s, const std::string& target, size_t& bytes) {
    test::Client client(port);
    test::Response r;
    Timing t = timed([&] { r = client.Do("GET", target, {{"Cookie", s.cookies}}); });
    if (r.status != 200) throw std::runtime_error(target + ": status " + std::to_string(r.status));
    bytes = r.body.size();
    return t;
}

struct Best {
    double first = 1e300, second = 1e300, firstWall = 1e300, secondWall = 1e300;
    size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int64_t n = argc > 1 ? std::atoll(argv[1]) : 500'000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    TempDir root("tally-export-bench");
    int fd = dup(2);  // the "-- migrate" and request log lines are noise here
    if (!freopen("/dev/null", "w", stderr)) return 1;
    try {
        buildDataset(root.path + "/db", n);
        config::Prepare();  // the defaults a started server has (session cookie name, ...)
        bench::ConfigureCounters();
        {
            config::Locked cfg;
            cfg->Dir.Fonts = TALLY_FONTS_DIR;
        }
        const int64_t id = saveMonthReport();
        web::Router router = routes::Routes();
        test::TestServer server(router);
        Session session = login(server.Port());

        std::map<std::string_view, Best> best;
        for (int round = 0; round < rounds; ++round) {
            db::ReportGet(id)->Save();  // saved again: the kept files go
            for (const reports::ExportFormat& format : reports::ExportFormats()) {
                const std::string target =
                    "/api/reports/" + std::to_string(id) + "/export/" + std::string(format.Name);
                Best& b = best[format.Name];
                Timing first = download(server.Port(), session, target, b.bytes);
                Timing second = download(server.Port(), session, target, b.bytes);
                b.first = std::min(b.first, first.cpu);
                b.second = std::min(b.second, second.cpu);
                b.firstWall = std::min(b.firstWall, first.wall);
                b.secondWall = std::min(b.secondWall, second.wall);
            }
        }
        std::printf("month report %lld, %zu rows; best of %d rounds, CPU of the process\n",
                    static_cast<long long>(id), db::ReportGet(id)->ResultRows.size(), rounds);
        std::printf("%-5s %10s %12s %12s %8s %14s\n", "", "bytes", "first ms", "second ms", "ratio",
                    "wall ratio");
        for (const reports::ExportFormat& format : reports::ExportFormats()) {
            const Best& b = best[format.Name];
            std::printf("%-5s %10zu %12.3f %12.3f %8.1f %14.1f\n", std::string(format.Name).c_str(),
                        b.bytes, b.first * 1e3, b.second * 1e3, b.first / b.second,
                        b.firstWall / b.secondWall);
        }
    } catch (const std::exception& e) {
        dup2(fd, 2);
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
