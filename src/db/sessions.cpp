#include "db/sessions.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <unordered_map>

#include "db/db.h"
#include "db/sqlite.h"
#include "toolbox/mutex.h"

namespace tally::db {
namespace {

// The key is not read back: only its hash is stored.
Session readSession(const sql::Stmt& s) {
    return Session{s.Int(0), std::string(), std::string(s.Text(1))};
}

// SessionKeyHash without a heap allocation, for the look-up of every request.
using KeyHash = std::array<char, 64>;

// The digest and a context per thread, made once: EVP_Digest would fetch the algorithm by
// name and make a context on every call.
struct Sha256 {
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md{EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                       EVP_MD_free};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

KeyHash hashOf(std::string_view key) {
    thread_local Sha256 sha;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (!sha.md || !sha.ctx || EVP_DigestInit_ex2(sha.ctx.get(), sha.md.get(), nullptr) != 1 ||
        EVP_DigestUpdate(sha.ctx.get(), key.data(), key.size()) != 1 ||
        EVP_DigestFinal_ex(sha.ctx.get(), digest.data(), &size) != 1 ||
        size * 2 != KeyHash().size())
        throw Error("session key hash failed");
    static constexpr char kHex[] = "0123456789abcdef";
    KeyHash out;
    for (unsigned int i = 0; i < size; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    return out;
}

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The live sessions by key hash: what SessionGet answers from, so that a request finds its
// login without a database read. The database stays the durable copy; LoadSessions fills
// the table from it at start, and every change is made in the database first and then
// here, after the commit while the write transaction still holds the database writer lock,
// so the table sees the changes in the order of their commits. (Session operations are
// never nested in a larger transaction, whose rollback the table would not see.)
struct LiveSession {
    int64_t id = 0;
    std::string realIP;
};

using LiveSessions = std::unordered_map<std::string, LiveSession, StringHash, std::equal_to<>>;

class SessionTable {
  public:
    std::optional<LiveSession> Find(std::string_view hash) const {
        toolbox::Lock lock(mu_);
        auto it = byHash_.find(hash);
        if (it == byHash_.end()) return std::nullopt;
        return it->second;
    }
    void Replace(LiveSessions all) {
        toolbox::Lock lock(mu_);
        byHash_ = std::move(all);
    }
    void Put(const std::string& hash, LiveSession s) {
        toolbox::Lock lock(mu_);
        byHash_.insert_or_assign(hash, std::move(s));
    }
    // The session with this ID, if present, takes the new hash and address.
    void Update(int64_t id, const std::string& hash, const std::string& realIP) {
        toolbox::Lock lock(mu_);
        if (!eraseIdLocked(id)) return;
        byHash_.insert_or_assign(hash, LiveSession{id, realIP});
    }
    void EraseId(int64_t id) {
        toolbox::Lock lock(mu_);
        eraseIdLocked(id);
    }
    void EraseAllBut(const std::string& hash) {
        toolbox::Lock lock(mu_);
        std::erase_if(byHash_, [&](const auto& entry) { return entry.first != hash; });
    }

  private:
    bool eraseIdLocked(int64_t id) REQUIRES(mu_) {
        return std::erase_if(byHash_, [id](const auto& entry) { return entry.second.id == id; }) >
               0;
    }

    mutable toolbox::Mutex mu_;
    LiveSessions byHash_ GUARDED_BY(mu_);
};

SessionTable& liveSessions() {
    static SessionTable table;
    return table;
}

}  // namespace

std::string SessionKeyHash(std::string_view key) {
    KeyHash hash = hashOf(key);
    return std::string(hash.data(), hash.size());
}

void Session::Save() {
    if (Key.empty() || RealIP.empty()) throw Error("wrong session");
    const std::string hash = SessionKeyHash(Key);
    sql::WriteTx tx;
    if (ID == 0) {
        ID = sql::Stmt("INSERT INTO sessions (key, real_ip) VALUES (?, ?) RETURNING id")
                 .Bind(1, hash)
                 .Bind(2, RealIP)
                 .RunReturningId();
        tx.Commit();
        liveSessions().Put(hash, {ID, RealIP});
    } else {
        sql::Stmt("UPDATE sessions SET key = ?, real_ip = ? WHERE id = ?")
            .Bind(1, hash)
            .Bind(2, RealIP)
            .Bind(3, ID)
            .Run();
        tx.Commit();
        liveSessions().Update(ID, hash, RealIP);
    }
}

void Session::Delete() const {
    sql::WriteTx tx;
    sql::Stmt("DELETE FROM sessions WHERE id = ?").Bind(1, ID).Run();
    tx.Commit();
    liveSessions().EraseId(ID);
}

void Session::DeleteOthers() const {
    const std::string hash = SessionKeyHash(Key);
    sql::WriteTx tx;
    sql::Stmt("DELETE FROM sessions WHERE key <> ?").Bind(1, hash).Run();
    tx.Commit();
    liveSessions().EraseAllBut(hash);
}

std::optional<Session> SessionGet(const std::string& key) {
    const KeyHash hash = hashOf(key);
    std::optional<LiveSession> live =
        liveSessions().Find(std::string_view(hash.data(), hash.size()));
    if (!live) return std::nullopt;
    return Session{live->id, key, std::move(live->realIP)};
}

std::vector<Session> SessionsAll() {
    sql::Stmt s("SELECT id, real_ip FROM sessions ORDER BY id DESC");
    std::vector<Session> all;
    while (s.Step()) all.push_back(readSession(s));
    return all;
}

void LoadSessions() {
    LiveSessions all;
    // Ascending IDs with emplace: of two rows with one hash the first is kept, as the
    // database look-up by key found it.
    sql::Stmt s("SELECT key, id, real_ip FROM sessions ORDER BY id");
    while (s.Step())
        all.emplace(std::string(s.Text(0)), LiveSession{s.Int(1), std::string(s.Text(2))});
    liveSessions().Replace(std::move(all));
}

}  // namespace tally::db
