#include "db/reports.h"

#include "db/db.h"
#include "db/sqlite.h"

namespace tally::db {
namespace {

constexpr int64_t weekSeconds = 604800;

// A stored row takes about 470 bytes; the body's text is reserved whole beforehand, so that a
// year's report (tens of thousands of rows) is not copied again and again as it grows.
constexpr size_t kRowBytesGuess = 512;
constexpr size_t kBodyBytesBesideRows = 64 * 1024;

// Writes `value` under `key` and gives where its encoding lies in the writer's text.
template <class T>
std::pair<size_t, size_t> keyedValue(json::Writer& w, std::string_view key, const T& value) {
    w.Key(key);
    const size_t start = w.Text().size();
    json::Write(w, value);
    return {start, w.Text().size() - start};
}

}  // namespace

// The nested parts are stored as one JSON document per report, encoded once: the answer
// splices its pieces.
std::shared_ptr<const Report::Encoded> Report::encodeBody() const {
    json::Writer w;
    w.Reserve(ResultRows.size() * kRowBytesGuess + kBodyBytesBesideRows);
    w.BeginObject();
    auto [filterAt, filterSize] = keyedValue(w, "filter", Filter);
    auto [rowsAt, rowsSize] = keyedValue(w, "result_rows", ResultRows);
    auto [chartAt, chartSize] = keyedValue(w, "result_chart", ResultChart);
    w.EndObject();
    auto parts = std::make_shared<Encoded>();
    parts->body = w.Take();
    const std::string_view body = parts->body;
    parts->filter = body.substr(filterAt, filterSize);
    parts->rows = body.substr(rowsAt, rowsSize);
    parts->chart = body.substr(chartAt, chartSize);
    return parts;
}

namespace {

void decodeBody(std::string_view text, Report& r) {
    try {
        json::Value body = json::Parse(text);
        if (auto it = body.find("filter"); it != body.end()) json::Read(*it, r.Filter);
        if (auto it = body.find("result_rows"); it != body.end()) json::Read(*it, r.ResultRows);
        if (auto it = body.find("result_chart"); it != body.end()) json::Read(*it, r.ResultChart);
    } catch (const json::Error& e) {
        throw Error("report " + std::to_string(r.ID) + ": " + e.what());
    }
}

}  // namespace

void Report::Save() {
    std::shared_ptr<const Encoded> parts = encodeBody();
    const std::string_view body = parts->body;
    sql::WriteTx tx;
    if (ID == 0) {
        Time created = Time::Now();
        ID = sql::Stmt(
                 "INSERT INTO reports (created_at, \"from\", \"to\", body) VALUES (?, ?, ?, ?) "
                 "RETURNING id")
                 .Bind(1, created.Unix())
                 .Bind(2, From.Unix())
                 .Bind(3, To.Unix())
                 .BindInPlace(4, body)
                 .RunReturningId();
        CreatedAt = created;
    } else {
        sql::Stmt(
            "UPDATE reports SET \"from\" = ?, \"to\" = ?, body = ?, revision = revision + 1 "
            "WHERE id = ?")
            .Bind(1, From.Unix())
            .Bind(2, To.Unix())
            .BindInPlace(3, body)
            .Bind(4, ID)
            .Run();
        sql::Stmt("DELETE FROM report_files WHERE report_id = ?").Bind(1, ID).Run();
        sql::Stmt revision("SELECT revision FROM reports WHERE id = ?");
        if (revision.Bind(1, ID).Step()) Revision = revision.Int(0);
    }
    tx.Commit();
    saved_ = std::move(parts);
}

// The answer's fields in their order, up to the key of the rows ...
void Report::writeHead(json::Writer& w) const {
    w.BeginObject();
    w.Key("created_at");
    w.String(CreatedAt.String());
    w.Key("filter");
    saved_ ? w.Raw(saved_->filter) : json::Write(w, Filter);
    w.Key("from");
    w.String(From.String());
    w.Key("id");
    w.Int(ID);
    w.Key("result_chart");
    saved_ ? w.Raw(saved_->chart) : json::Write(w, ResultChart);
    w.Key("result_rows");
}

// ... and after the rows.
void Report::writeTail(json::Writer& w) const {
    w.Key("to");
    w.String(To.String());
    w.EndObject();
}

void Report::WriteJSON(json::Writer& w) const {
    writeHead(w);
    saved_ ? w.Raw(saved_->rows) : json::Write(w, ResultRows);
    writeTail(w);
}

Report::JSONText Report::JSONPieces() const {
    if (!saved_) return {JSON(), {}, {}};
    json::Writer w;
    writeHead(w);
    JSONText text{w.Text(), saved_->rows, {}};
    w.Raw({});  // the rows, sent in between
    const size_t tailAt = w.Text().size();
    writeTail(w);
    text.tail = w.Text().substr(tailAt);
    return text;
}

std::string Report::JSON() const {
    json::Writer w;
    WriteJSON(w);
    return w.Take();
}

std::optional<Report> ReportGet(int64_t id) {
    sql::Stmt s(
        "SELECT id, created_at, \"from\", \"to\", body, revision FROM reports WHERE id = ?");
    s.Bind(1, id);
    if (!s.Step()) return std::nullopt;
    Report r;
    r.ID = s.Int(0);
    r.CreatedAt.SetUnix(s.Int(1));
    r.From.SetUnix(s.Int(2));
    r.To.SetUnix(s.Int(3));
    r.Revision = s.Int(5);
    decodeBody(s.Blob(4), r);
    return r;
}

std::optional<Time> ReportCreatedAt(int64_t id) {
    sql::Stmt s("SELECT created_at FROM reports WHERE id = ?");
    if (!s.Bind(1, id).Step()) return std::nullopt;
    return Time(s.Int(0));
}

int ReportDeleteWeekAgo(Time now) {
    const int64_t before = now.Unix() - weekSeconds;
    sql::WriteTx tx;
    sql::Stmt(
        "DELETE FROM report_files WHERE report_id IN (SELECT id FROM reports WHERE created_at < ?)")
        .Bind(1, before)
        .Run();
    sql::Stmt("DELETE FROM reports WHERE created_at < ?").Bind(1, before).Run();
    int deleted = sql::Changes();
    tx.Commit();
    return deleted;
}

}  // namespace tally::db
