/*
 * Stores tracks in the database and reads them back for reports. A track's line names travel as
 * JSON text and its points as a packed blob, with an encoder and a decoder that must stay exact
 * mirrors, since existing rows depend on the layout. Reading streams the rows of a time interval
 * and applies the counter and line filter in code, row by row.
 */
#include "db/tracks.h"

#include <bit>
#include <cstring>

#include "db/db.h"
#include "db/reports.h"
#include "db/selection.h"
#include "db/sqlite.h"

namespace tally::db {
namespace {

// Points are stored as little-endian float32 pairs, 8 bytes a point. float32 keeps about
// seven significant digits: an error below 1e-7 of the frame, while a cell of a 640×480
// heat map is 1/640 of it. Points outside the frame keep their values.
std::string encodePoints(const std::vector<utils::Point>& points) {
    std::string out(points.size() * 8, '\0');
    char* p = out.data();
    auto put = [&p](double v) {
        // Shifting fixes the byte order whatever the machine: 1.0 is 0x3f800000 and is written as
        // 00 00 80 3f.
        uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(v));
        for (int i = 0; i < 4; ++i) *p++ = static_cast<char>((bits >> (8 * i)) & 0xff);
    };
    for (const auto& point : points) {
        put(point.X);
        put(point.Y);
    }
    return out;
}

void decodePoints(std::string_view bytes, int64_t id, std::vector<utils::Point>& points) {
    // A whole point takes 8 bytes, so a blob of 20 bytes would end in half a point and is
    // rejected.
    if (bytes.size() % 8 != 0) throw Error("track " + std::to_string(id) + ": damaged points");
    points.resize(bytes.size() / 8);
    // Read as unsigned, or bytes from 0x80 up would be sign-extended and spoil the higher bits.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    auto get = [&p] {
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(*p++) << (8 * i);
        return static_cast<double>(std::bit_cast<float>(bits));
    };
    for (auto& point : points) {
        point.X = get();
        point.Y = get();
    }
}

void decodeLines(std::string_view text, int64_t id, std::vector<std::string>& lines) {
    try {
        json::Decode(text, lines);
    } catch (const json::Error& e) {
        throw Error("track " + std::to_string(id) + ": " + e.what());
    }
}

}  // namespace

void Track::SaveIncoming() {
    // Encoding is done before the transaction opens, which then spans just the insert.
    std::string lines = json::Encode(Lines);
    std::string points = encodePoints(Points.Points);
    sql::WriteTx tx;
    ID = sql::Stmt(
             "INSERT INTO tracks (counter_id, time_in, time_out, duration, lines, points) VALUES "
             "(?, ?, ?, ?, ?, ?) RETURNING id")
             .Bind(1, CounterID)
             .Bind(2, TimeIn.Unix())
             .Bind(3, TimeOut.Unix())
             .Bind(4, Duration)
             .Bind(5, lines)
             .BindBlob(6, points)
             .RunReturningId();
    tx.Commit();
}

void TracksRange(const Report& report, const std::function<bool(const Track&)>& visit) {
    Selection selection = Selection::ForTracks(report.Filter);
    if (selection.Empty()) return;
    sql::Stmt s(
        "SELECT id, counter_id, time_in, time_out, duration, lines, points FROM tracks "
        "WHERE time_in BETWEEN ? AND ?",
        sql::Rows::Streamed);
    s.Bind(1, report.From.Unix()).Bind(2, report.To.Unix());
    // One record is refilled for each row, which is why `visit` may not keep a reference to it.
    Track t;
    while (s.Step()) {
        t.ID = s.Int(0);
        // The filter needs the line names, so they are decoded first; the points are decoded only
        // for tracks that match.
        decodeLines(s.Text(5), t.ID, t.Lines);
        if (!selection.Matches(s.Text(1), t.Lines)) continue;
        t.CounterID.assign(s.Text(1));
        t.TimeIn.SetUnix(s.Int(2));
        t.TimeOut.SetUnix(s.Int(3));
        t.Duration = s.Int(4);
        decodePoints(s.Blob(6), t.ID, t.Points.Points);
        if (!visit(t)) return;
    }
}

}  // namespace tally::db
