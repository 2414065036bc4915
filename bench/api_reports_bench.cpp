// POST /api/reports end-to-end against the row computation alone, over the year of
// bench_data.h (20 counters in 4 rooms, 4 lines each; 5,000,000 crossings by default).
//
// The end-to-end request goes through the real route table and HTTP server on loopback, with
// a stored session and the CSRF token, and is timed from sending the body to the last byte of
// the answer: form decoding, GenIntersectsRows, the charts, the save and the JSON answer.
// The baseline is GenIntersectsRows of the same report called directly in the same process.
// Rounds alternate the two, first over the crossings as rows, then again after every day is
// compacted into blocks. Each is timed as CPU seconds of the whole process (the request
// runs on server threads; the bench client's reading of the answer counts too), so that the
// ratio holds on a shared, busy machine; the request's time is also given without the client
// thread's own CPU (the server's side alone), and wall-clock seconds are printed beside.
//   bench_api_reports [crossings] [rounds]     (defaults 5000000, 4)
#include <unistd.h>

#include <cstdio>

#include "api_session.h"
#include "db/compaction.h"
#include "reports/filter.h"
#include "reports/gen_intersects.h"
#include "routes/routes.h"

namespace {

using namespace bench;

std::string createBody() {
    struct Form {
        int64_t from = yearStart;
        int64_t to = yearStart + yearSeconds;
        db::ReportFilterRooms filter = reports::ReportFilter();
        static constexpr auto jsonFields() {
            return std::tuple{json::Field{"from", &Form::from}, json::Field{"to", &Form::to},
                              json::Field{"filter", &Form::filter}};
        }
    };
    return json::Encode(Form{});
}

// One POST /api/reports; the answer's size in `bytes`.
Timing postReport(int port, const Session& s, const std::string& body, size_t& bytes) {
    test::Client client(port);
    test::Response r;
    Timing t = timed([&] {
        r = client.Do(
            "POST", "/api/reports",
            {{"Cookie", s.cookies}, {"X-CSRF-Token", s.csrf}, {"Content-Type", "application/json"}},
            body);
    });
    if (r.status != 200) throw std::runtime_error("report: status " + std::to_string(r.status));
    bytes = r.body.size();
    return t;
}

Timing rowsAlone(size_t& rowCount) {
    db::Report report;
    report.From.SetUnix(yearStart);
    report.To.SetUnix(yearStart + yearSeconds);
    report.Filter = reports::ReportFilter();
    reports::Cancel never;
    Timing t = timed([&] { reports::GenIntersectsRows(never, report); });
    rowCount = report.ResultRows.size();
    return t;
}

struct Best {
    double rows = 1e300, post = 1e300, server = 1e300;
};

// Alternating rounds of the rows alone and of the whole request over the storage as it stands.
Best measure(const char* storage, int rounds, int port, const Session& session,
             const std::string& body, size_t& rowCount, size_t& bytes) {
    Best best;
    for (int round = 0; round < rounds; ++round) {
        Timing rows = rowsAlone(rowCount);
        Timing post = postReport(port, session, body, bytes);
        std::printf(
            "%s, round %d: GenIntersectsRows %.3f s CPU (%.3f s wall); POST /api/reports "
            "%.3f s CPU, %.3f s of it the server's (%.3f s wall)\n",
            storage, round + 1, rows.cpu, rows.wall, post.cpu, post.server(), post.wall);
        best.rows = std::min(best.rows, rows.cpu);
        best.post = std::min(best.post, post.cpu);
        best.server = std::min(best.server, post.server());
    }
    return best;
}

void printBest(const char* storage, const Best& b, int64_t n) {
    std::printf(
        "%s, best CPU: GenIntersectsRows %.3f s (%.2f M crossings/s); POST /api/reports %.3f s "
        "(%.2f M crossings/s), ratio %.2f; its server side %.3f s, ratio %.2f\n",
        storage, b.rows, static_cast<double>(n) / b.rows / 1e6, b.post,
        static_cast<double>(n) / b.post / 1e6, b.post / b.rows, b.server, b.server / b.rows);
}

}  // namespace

int main(int argc, char** argv) {
    int64_t n = argc > 1 ? std::atoll(argv[1]) : 5'000'000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
    TempDir root("tally-api-reports-bench");
    int fd = dup(2);  // the "-- migrate" and request log lines are noise here
    if (!freopen("/dev/null", "w", stderr)) return 1;
    try {
        buildDataset(root.path + "/db", n);
        config::Prepare();  // the defaults a started server has (session cookie name, ...)
        bench::ConfigureCounters();
        web::Router router = routes::Routes();
        test::TestServer server(router);
        Session session = login(server.Port());
        const std::string body = createBody();

        size_t bytes = 0, rowCount = 0;
        const Best rows = measure("rows", rounds, server.Port(), session, body, rowCount, bytes);
        // The data set's counters have no stored positions: every day of theirs is closed.
        const int64_t days = db::CompactClosedDays();
        const Best blocks =
            measure("blocks", rounds, server.Port(), session, body, rowCount, bytes);
        std::printf("\n%zu rows, answer %.1f MB, %lld counter-days compacted\n", rowCount,
                    static_cast<double>(bytes) / 1e6, static_cast<long long>(days));
        printBest("rows", rows, n);
        printBest("blocks", blocks, n);
        std::printf("POST /api/reports from blocks against rows: %.2fx less CPU\n",
                    rows.post / blocks.post);
    } catch (const std::exception& e) {
        dup2(fd, 2);
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
