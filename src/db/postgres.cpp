#include "db/postgres.h"

#include <libpq-fe.h>

#include <cstring>
#include <memory>
#include <vector>

#include "db/db.h"
#include "db/sql_backend.h"

namespace tally::db {
namespace {

constexpr Oid byteaOid = 17;
constexpr int fetchBatch = 2000;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded; a malformed one is kept as it is (and then refused as no identifier).
std::string urlDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
            hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool plainIdentifier(std::string_view s) {
    if (s.empty() || s.size() > 63) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// One line: libpq's messages end in a newline and may hold tabs and further lines.
std::string oneLine(const char* message) {
    std::string out;
    for (const char* p = message ? message : ""; *p; ++p) {
        const char c = (*p == '\n' || *p == '\t' || *p == '\r') ? ' ' : *p;
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

}  // namespace

bool IsPostgresName(std::string_view name) {
    return name.starts_with("postgres://") || name.starts_with("postgresql://");
}

sql::Target ParsePostgresName(std::string_view name) {
    sql::Target target;
    target.dialect = sql::Dialect::PostgreSQL;
    target.schema = "public";
    const size_t question = name.find('?');
    std::string location(name.substr(0, question));
    if (question != std::string_view::npos) {
        std::string kept;
        std::string_view query = name.substr(question + 1);
        while (!query.empty()) {
            const size_t amp = query.find('&');
            const std::string_view param = query.substr(0, amp);
            if (param.starts_with("schema=")) {
                target.schema = urlDecode(param.substr(7));
            } else if (!param.empty()) {
                kept += (kept.empty() ? "" : "&") + std::string(param);
            }
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        }
        if (!kept.empty()) location += "?" + kept;
    }
    if (!plainIdentifier(target.schema))
        throw Error("database schema \"" + target.schema +
                    "\": only letters, digits and _ (not first), at most 63");
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(location.c_str(), &error);
    if (!options) {
        std::string message = oneLine(error ? error : "out of memory");
        PQfreemem(error);
        throw Error("database address: " + message);
    }
    PQconninfoFree(options);
    target.location = std::move(location);
    return target;
}

std::string DescribePostgres(const sql::Target& target) {
    std::string host = "local socket", port, database;
    if (PQconninfoOption* options = PQconninfoParse(target.location.c_str(), nullptr)) {
        for (PQconninfoOption* o = options; o->keyword; ++o) {
            if (!o->val) continue;
            if (std::strcmp(o->keyword, "host") == 0) host = o->val;
            if (std::strcmp(o->keyword, "port") == 0) port = o->val;
            if (std::strcmp(o->keyword, "dbname") == 0) database = o->val;
        }
        PQconninfoFree(options);
    }
    return "host " + host + (port.empty() ? "" : ":" + port) + ", database " +
           (database.empty() ? "(the user's)" : database) + ", schema " + target.schema;
}

namespace sql {
namespace {

// `?` parameters become `$1`, `$2`, … (no statement of ours has a `?` inside a literal).
std::string numbered(const char* sql) {
    std::string out;
    int n = 0;
    for (const char* p = sql; *p; ++p) {
        if (*p == '?') {
            out += "$" + std::to_string(++n);
        } else {
            out += *p;
        }
    }
    return out;
}

class PostgresConnection;

class PostgresStatement final : public Statement {
  public:
    PostgresStatement(PostgresConnection& conn, const char* sql, Rows rows);
    ~PostgresStatement() override = default;

    void BindInt(int index, int64_t value) override { param(index, std::to_string(value), 0, 0); }
    void BindText(int index, std::string_view text) override {
        param(index, std::string(text), 1, 0);
    }
    void BindBlob(int index, std::string_view bytes) override {
        param(index, std::string(bytes), 1, byteaOid);
    }
    bool Step() override;
    void Reset() override;
    int64_t Int(int column) const override;
    std::string_view Bytes(int column) const override {
        if (!result_ || PQgetisnull(result_.get(), row_, column)) return {};
        return {PQgetvalue(result_.get(), row_, column),
                static_cast<size_t>(PQgetlength(result_.get(), row_, column))};
    }

  private:
    void param(int index, std::string value, int format, Oid type) {
        const auto i = static_cast<size_t>(index - 1);
        if (values_.size() <= i) {
            values_.resize(i + 1);
            formats_.resize(i + 1, 0);
            types_.resize(i + 1, 0);
        }
        values_[i] = std::move(value);
        formats_[i] = format;
        types_[i] = type;
    }
    void execute();
    bool fetch();

    PostgresConnection& conn_;
    std::string sql_;
    Rows rows_;
    std::string prepared_;  // the prepared statement's name (rows at once)
    std::string cursor_;    // the open cursor's name (streamed rows)
    bool ownsTransaction_ = false;
    bool started_ = false;
    bool exhausted_ = false;
    std::vector<std::string> values_;
    std::vector<int> formats_;
    std::vector<Oid> types_;
    Result result_;
    int row_ = -1;
};

class PostgresConnection final : public Connection {
  public:
    explicit PostgresConnection(const Target& target) {
        const char* keywords[] = {"dbname", "client_encoding", "application_name", nullptr};
        const char* values[] = {target.location.c_str(), "UTF8", "tallyd", nullptr};
        conn_ = PQconnectdbParams(keywords, values, 1);
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            std::string message = oneLine(conn_ ? PQerrorMessage(conn_) : "out of memory");
            PQfinish(conn_);
            throw Error("PostgreSQL (" + DescribePostgres(target) + "): " + message);
        }
        // Notices (a schema that already exists, a drop that cascades) are no news to us.
        PQsetNoticeProcessor(
            conn_, [](void*, const char*) {}, nullptr);
        Exec("SET search_path TO \"" + target.schema + "\"");
    }
    ~PostgresConnection() override { PQfinish(conn_); }

    std::unique_ptr<Statement> Prepare(const char* sql, Rows rows) override {
        return std::make_unique<PostgresStatement>(*this, sql, rows);
    }

    void Exec(const std::string& script) override {
        Result r(PQexec(conn_, script.c_str()));
        check(r.get());
    }

    // Every commit waits for the server's log to reach its disk (the server's default), the
    // stronger of the two durabilities.
    void Begin(TxKind kind, Durability) override {
        Exec(kind == TxKind::Write ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    }
    void Commit() override {
        Result r(PQexec(conn_, "COMMIT"));
        check(r.get());
        // A transaction that failed earlier ends in a rollback at COMMIT.
        if (std::strcmp(PQcmdStatus(r.get()), "ROLLBACK") == 0)
            throw Error("the transaction was rolled back");
    }
    void Rollback() noexcept override {
        if (InTransaction()) Result(PQexec(conn_, "ROLLBACK"));
    }
    bool InTransaction() override {
        const PGTransactionStatusType s = PQtransactionStatus(conn_);
        return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
    }
    int Changes() override { return changes_; }
    // Reads what the server may have sent meanwhile: a server that went away (or ended the
    // session) has closed the socket, and the connection turns bad here rather than in the
    // middle of the next statement.
    bool Usable() override {
        if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE)
            PQconsumeInput(conn_);
        return PQstatus(conn_) == CONNECTION_OK;
    }

    // Throws the server's message unless `r` is a success.
    void check(PGresult* r) {
        const ExecStatusType s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) {
            const char* tuples = PQcmdTuples(r);
            changes_ = tuples && *tuples ? std::atoi(tuples) : 0;
            return;
        }
        throw Error(oneLine(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_)));
    }

    PGconn* raw() { return conn_; }
    std::string nextName(const char* kind) { return kind + std::to_string(++names_); }

  private:
    PGconn* conn_ = nullptr;
    int changes_ = 0;
    uint64_t names_ = 0;
};

PostgresStatement::PostgresStatement(PostgresConnection& conn, const char* sql, Rows rows)
    : conn_(conn), sql_(numbered(sql)), rows_(rows) {}

void PostgresStatement::execute() {
    std::vector<const char*> values(values_.size());
    std::vector<int> lengths(values_.size());
    for (size_t i = 0; i < values_.size(); ++i) {
        values[i] = values_[i].data();
        lengths[i] = static_cast<int>(values_[i].size());
    }
    const int n = static_cast<int>(values_.size());
    if (rows_ == Rows::AtOnce) {
        // Prepared at the first run, with the types of its first bindings: a parameter bound
        // as a blob must be bytea wherever the server would guess text. Every later run of
        // the statement binds the same kinds.
        if (prepared_.empty()) {
            std::string name = conn_.nextName("tally_s");
            Result r(PQprepare(conn_.raw(), name.c_str(), sql_.c_str(), n, types_.data()));
            conn_.check(r.get());
            prepared_ = std::move(name);
        }
        result_.reset(PQexecPrepared(conn_.raw(), prepared_.c_str(), n, values.data(),
                                     lengths.data(), formats_.data(), 1));
        conn_.check(result_.get());
        return;
    }
    // A cursor lives in a transaction: a scan outside one gets its own read transaction.
    if (!conn_.InTransaction()) {
        conn_.Begin(TxKind::Read, Durability::ProcessCrash);
        ownsTransaction_ = true;
    }
    cursor_ = conn_.nextName("tally_c");
    const std::string declare = "DECLARE " + cursor_ + " NO SCROLL CURSOR FOR " + sql_;
    Result r(PQexecParams(conn_.raw(), declare.c_str(), n, types_.data(), values.data(),
                          lengths.data(), formats_.data(), 1));
    conn_.check(r.get());
}

bool PostgresStatement::fetch() {
    const std::string sql = "FETCH FORWARD " + std::to_string(fetchBatch) + " FROM " + cursor_;
    result_.reset(PQexecParams(conn_.raw(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1));
    conn_.check(result_.get());
    row_ = -1;
    if (PQntuples(result_.get()) < fetchBatch) exhausted_ = true;
    return PQntuples(result_.get()) > 0;
}

bool PostgresStatement::Step() {
    if (!started_) {
        started_ = true;
        execute();
        if (rows_ == Rows::Streamed && !fetch()) return false;
    }
    if (row_ + 1 < PQntuples(result_.get())) {
        ++row_;
        return true;
    }
    if (rows_ == Rows::AtOnce || exhausted_) return false;
    if (!fetch()) return false;
    row_ = 0;
    return true;
}

void PostgresStatement::Reset() {
    result_.reset();
    row_ = -1;
    started_ = exhausted_ = false;
    values_.clear();
    formats_.clear();
    types_.clear();
    if (!cursor_.empty()) {
        const std::string cursor = std::move(cursor_);
        cursor_.clear();
        if (conn_.Usable() && PQtransactionStatus(conn_.raw()) == PQTRANS_INTRANS)
            Result(PQexec(conn_.raw(), ("CLOSE " + cursor).c_str()));
    }
    if (ownsTransaction_) {
        ownsTransaction_ = false;
        conn_.Rollback();  // read only: nothing to keep
    }
}

// The integer part of a numeric in its binary form (what sum() of bigints gives): counts of
// digits, the weight of the first, the sign and the scale, then base-10000 digits.
int64_t numericValue(const unsigned char* p, int length) {
    auto word = [&](int i) { return static_cast<int16_t>((p[2 * i] << 8) | p[2 * i + 1]); };
    if (length < 8) return 0;
    const int digits = word(0), weight = word(1);
    const bool negative = static_cast<uint16_t>(word(2)) == 0x4000;
    int64_t v = 0;
    for (int i = 0; i <= weight; ++i) v = v * 10000 + (i < digits ? word(4 + i) : 0);
    return negative ? -v : v;
}

int64_t PostgresStatement::Int(int column) const {
    constexpr Oid numericOid = 1700;
    if (!result_ || PQgetisnull(result_.get(), row_, column)) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row_, column));
    const int length = PQgetlength(result_.get(), row_, column);
    if (PQftype(result_.get(), column) == numericOid) return numericValue(p, length);
    uint64_t v = 0;
    for (int i = 0; i < length; ++i) v = (v << 8) | p[i];
    // Sign-extend the 2- and 4-byte integers of smallint, integer and count-like columns.
    if (length < 8 && length > 0 && (p[0] & 0x80)) v |= ~uint64_t(0) << (8 * length);
    return static_cast<int64_t>(v);
}

}  // namespace

std::unique_ptr<Connection> OpenPostgres(const Target& target) {
    return std::make_unique<PostgresConnection>(target);
}

}  // namespace sql
}  // namespace tally::db
