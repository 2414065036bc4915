#include "db/intersects.h"

#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/blocks.h"
#include "db/db.h"
#include "db/hours.h"
#include "db/reports.h"
#include "db/selection.h"
#include "db/sqlite.h"

namespace tally::db {

namespace {

// Crossings inserted by one statement (with one more statement for the rest of a page): a
// PostgreSQL server costs a round trip per statement.
constexpr size_t crossingsPerInsert = 25;

int64_t nextCrossingId() {
    // After every crossing stored, in rows or in blocks: compaction empties the row table,
    // whose own next number would then start again below the blocks' ids.
    sql::Stmt s(
        "SELECT coalesce((SELECT max(m) FROM (SELECT max(id) AS m FROM intersects UNION ALL "
        "SELECT max(max_id) AS m FROM intersect_blocks) AS ids), 0) + 1");
    s.Step();
    return s.Int(0);
}

const char* insertSql(size_t rows) {
    static const std::string many = [] {
        std::string sql =
            "INSERT INTO intersects (id, counter_id, time_in, line_name, type, count) VALUES ";
        for (size_t i = 0; i < crossingsPerInsert; ++i)
            sql += i ? ", (?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?)";
        return sql;
    }();
    return rows == 1 ? "INSERT INTO intersects (id, counter_id, time_in, line_name, type, count) "
                       "VALUES (?, ?, ?, ?, ?, ?)"
                     : many.c_str();
}

void insertCrossings(const Intersect* first, size_t rows) {
    sql::Stmt insert(insertSql(rows));
    for (size_t i = 0; i < rows; ++i) {
        const Intersect& x = first[i];
        const int at = static_cast<int>(i) * 6;
        insert.Bind(at + 1, x.ID)
            .Bind(at + 2, x.CounterID)
            .Bind(at + 3, x.TimeIn.Unix())
            .Bind(at + 4, x.LineName)
            .Bind(at + 5, x.Type)
            .Bind(at + 6, x.Count);
    }
    insert.Run();
}

void addToHours(const std::vector<Intersect>& crossings) {
    std::map<std::tuple<std::string_view, int64_t, std::string_view, std::string_view>, HourSums>
        sums;
    for (const Intersect& x : crossings)
        sums[{x.CounterID, x.TimeIn.Unix() - x.TimeIn.Unix() % 3600, x.LineName, x.Type}].Add(
            x.Count);
    for (const auto& [key, count] : sums)
        AddToHour(std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key), count);
}

}  // namespace

void SaveIncomingCrossings(std::vector<Intersect>& crossings) {
    if (crossings.empty()) return;
    sql::WriteTx tx;
    int64_t id = nextCrossingId();
    for (Intersect& x : crossings) x.ID = id++;
    size_t next = 0;
    for (; next + crossingsPerInsert <= crossings.size(); next += crossingsPerInsert)
        insertCrossings(&crossings[next], crossingsPerInsert);
    for (; next < crossings.size(); ++next) insertCrossings(&crossings[next], 1);
    addToHours(crossings);
    tx.Commit();
}

void Intersect::SaveIncoming() {
    std::vector<Intersect> one{*this};
    SaveIncomingCrossings(one);
    ID = one.front().ID;
}

namespace {

// The head of one ordered source of the merge: the remaining rows (block < 0) or a block.
struct Head {
    int64_t time;
    int64_t id;
    int block;
};

bool before(const Head& a, const Head& b) {
    return a.time < b.time || (a.time == b.time && a.id < b.id);
}

// A min-heap of the sources' heads, replaced in place when its least source moves on.
class HeadHeap {
  public:
    bool Empty() const { return heads_.empty(); }
    const Head& Top() const { return heads_.front(); }
    void Push(Head h) {
        heads_.push_back(h);
        size_t i = heads_.size() - 1;
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (!before(heads_[i], heads_[parent])) break;
            std::swap(heads_[i], heads_[parent]);
            i = parent;
        }
    }
    void ReplaceTop(Head h) {
        heads_.front() = h;
        siftDown();
    }
    void PopTop() {
        heads_.front() = heads_.back();
        heads_.pop_back();
        if (!heads_.empty()) siftDown();
    }

  private:
    void siftDown() {
        const size_t n = heads_.size();
        size_t i = 0;
        for (;;) {
            size_t least = i;
            const size_t l = 2 * i + 1, r = l + 1;
            if (l < n && before(heads_[l], heads_[least])) least = l;
            if (r < n && before(heads_[r], heads_[least])) least = r;
            if (least == i) return;
            std::swap(heads_[i], heads_[least]);
            i = least;
        }
    }
    std::vector<Head> heads_;
};

// One block's crossings within the interval on the selected lines, one at a time.
class BlockCursor {
  public:
    BlockCursor(std::string counter, std::string bytes, const Selection& selection)
        : counter_(std::move(counter)), bytes_(std::move(bytes)), decoder_(bytes_) {
        for (const auto& pair : decoder_.Pairs())
            selected_.push_back(selection.Matches(counter_, pair.line));
    }

    const std::string& Counter() const { return counter_; }
    const std::vector<BlockPair>& Pairs() const { return decoder_.Pairs(); }
    void Unselect(size_t pair) { selected_[pair] = false; }
    // What the merge's output made of each dictionary entry (CodesOut: the sink's keys).
    std::vector<int32_t> keys;

    // Moves to the first selected crossing within [from, to].
    void Start(int64_t from, int64_t to) {
        to_ = to;
        while (next() && entry_.time < from) {
        }
        skipUnselected();
    }
    bool Done() const { return done_; }
    const BlockEntry& Entry() const { return entry_; }
    Head HeadOf(int index) const { return {entry_.time, entry_.id, index}; }

    void Advance() {
        next();
        skipUnselected();
    }

  private:
    bool next() {
        if (!decoder_.Next(entry_) || entry_.time > to_) done_ = true;
        return !done_;
    }
    void skipUnselected() {
        while (!done_ && !selected_[entry_.pair]) next();
    }

    std::string counter_;
    std::string bytes_;
    BlockDecoder decoder_;
    int64_t to_ = 0;
    std::vector<bool> selected_;
    BlockEntry entry_;
    bool done_ = false;
};

// The blocks overlapping [from, to] of the selected counters, by their first time, each
// read when the merge reaches it.
class BlockStream {
  public:
    BlockStream(const Selection& selection, int64_t from, int64_t to)
        : selection_(selection),
          s_("SELECT counter_id, first_time, bytes FROM intersect_blocks "
             "WHERE first_time <= ? AND last_time >= ? ORDER BY first_time",
             sql::Rows::Streamed) {
        s_.Bind(1, to).Bind(2, from);
        advance();
    }
    bool Has() const { return has_; }
    // Asked before every crossing of the merge: kept, not read from the statement each time.
    int64_t FirstTime() const { return firstTime_; }
    std::unique_ptr<BlockCursor> Open() {
        auto cursor = std::make_unique<BlockCursor>(std::string(s_.Text(0)),
                                                    std::string(s_.Blob(2)), selection_);
        advance();
        return cursor;
    }

  private:
    void advance() {
        while ((has_ = s_.Step()) && !selection_.Selects(s_.Text(0))) {
        }
        if (has_) firstTime_ = s_.Int(1);
    }

    const Selection& selection_;
    sql::Stmt s_;
    bool has_ = false;
    int64_t firstTime_ = 0;
};

// The k-way merge by (time, id) of the blocks overlapping the report's interval and the rows
// left, with what each crossing becomes left to `out`:
//   out.Opened(BlockCursor&)      once per block before its first crossing (may Unselect);
//   out.Block(const BlockCursor&) a block's crossing; false stops;
//   out.Row(const sql::Stmt&)     a row's crossing (id, counter, time, line, type, count).
template <class Out>
void mergeRange(const Report& report, Out& out) {
    Selection selection = Selection::ForIntersects(report.Filter);
    if (selection.Empty()) return;
    const int64_t from = report.From.Unix(), to = report.To.Unix();
    // The blocks and the rows are read from one state: a compaction committed between the
    // two would otherwise show a day twice or not at all.
    sql::ReadTx snapshot;
    BlockStream stream(selection, from, to);
    std::vector<std::unique_ptr<BlockCursor>> blocks;
    HeadHeap heap;

    // The rows not compacted (yet): served by the covering index intersects_scan, already
    // in this order.
    sql::Stmt rows(
        "SELECT id, counter_id, time_in, line_name, type, count FROM intersects "
        "WHERE time_in BETWEEN ? AND ? ORDER BY time_in, id",
        sql::Rows::Streamed);
    rows.Bind(1, from).Bind(2, to);
    auto nextRow = [&] {
        while (rows.Step())
            if (selection.Matches(rows.Text(1), rows.Text(3))) return true;
        return false;
    };
    auto rowHead = [&] { return Head{rows.Int(2), rows.Int(0), -1}; };
    if (nextRow()) heap.Push(rowHead());

    for (;;) {
        // A block joins the merge before any crossing at or after its first time leaves it.
        while (stream.Has() && (heap.Empty() || stream.FirstTime() <= heap.Top().time)) {
            auto cursor = stream.Open();
            out.Opened(*cursor);
            cursor->Start(from, to);
            if (cursor->Done()) continue;
            const int index = static_cast<int>(blocks.size());
            heap.Push(cursor->HeadOf(index));
            blocks.push_back(std::move(cursor));
        }
        if (heap.Empty()) return;
        const int source = heap.Top().block;
        if (source < 0) {
            if (!out.Row(rows)) return;
            if (nextRow()) {
                heap.ReplaceTop(rowHead());
            } else {
                heap.PopTop();
            }
            continue;
        }
        BlockCursor& cursor = *blocks[static_cast<size_t>(source)];
        if (!out.Block(cursor)) return;
        cursor.Advance();
        if (cursor.Done()) {
            heap.PopTop();
            blocks[static_cast<size_t>(source)].reset();
        } else {
            heap.ReplaceTop(cursor.HeadOf(source));
        }
    }
}

// Each crossing as an Intersect record.
class RecordsOut {
  public:
    explicit RecordsOut(const std::function<bool(const Intersect&)>& visit) : visit_(visit) {}
    void Opened(BlockCursor&) {}
    bool Block(const BlockCursor& cursor) {
        const BlockEntry& e = cursor.Entry();
        const BlockPair& pair = cursor.Pairs()[e.pair];
        x_.ID = e.id;
        x_.CounterID.assign(cursor.Counter());
        x_.TimeIn.SetUnix(e.time);
        x_.LineName.assign(pair.line);
        x_.Type.assign(pair.type);
        x_.Count = e.count;
        return visit_(x_);
    }
    bool Row(const sql::Stmt& rows) {
        x_.ID = rows.Int(0);
        x_.CounterID.assign(rows.Text(1));
        x_.TimeIn.SetUnix(rows.Int(2));
        x_.LineName.assign(rows.Text(3));
        x_.Type.assign(rows.Text(4));
        x_.Count = rows.Int(5);
        return visit_(x_);
    }

  private:
    const std::function<bool(const Intersect&)>& visit_;
    Intersect x_;
};

// Each crossing as the sink's key of its (counter, line, type), asked once per triple.
class CodesOut {
  public:
    explicit CodesOut(CrossingSink& sink) : sink_(sink) {}
    void Opened(BlockCursor& cursor) {
        const auto& pairs = cursor.Pairs();
        for (size_t i = 0; i < pairs.size(); ++i) {
            cursor.keys.push_back(keyOf(cursor.Counter(), pairs[i].line, pairs[i].type));
            if (cursor.keys.back() < 0) cursor.Unselect(i);
        }
    }
    bool Block(const BlockCursor& cursor) {
        const BlockEntry& e = cursor.Entry();
        return sink_.Visit(cursor.keys[e.pair], e.time, e.count);
    }
    bool Row(const sql::Stmt& rows) {
        const int32_t key = keyOf(rows.Text(1), rows.Text(3), rows.Text(4));
        return key < 0 || sink_.Visit(key, rows.Int(2), rows.Int(5));
    }

  private:
    int32_t keyOf(std::string_view counter, std::string_view line, std::string_view type) {
        triple_.assign(counter).append(1, '\0').append(line).append(1, '\0').append(type);
        auto it = keys_.find(triple_);
        if (it == keys_.end()) it = keys_.emplace(triple_, sink_.Key(counter, line, type)).first;
        return it->second;
    }

    CrossingSink& sink_;
    std::unordered_map<std::string, int32_t> keys_;
    std::string triple_;
};

}  // namespace

void IntersectsRange(const Report& report, const std::function<bool(const Intersect&)>& visit) {
    RecordsOut out(visit);
    mergeRange(report, out);
}

void IntersectsRangeCoded(const Report& report, CrossingSink& sink) {
    CodesOut out(sink);
    mergeRange(report, out);
}

}  // namespace tally::db
