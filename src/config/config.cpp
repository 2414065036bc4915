#include "config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <type_traits>

#include "counters/table.h"
#include "db/db.h"
#include "log/log.h"
#include "password/password.h"
#include "toolbox/cadences.h"

namespace tally::config {
namespace {

// Everything here outlives static destruction: the saver thread may still be running while
// the process exits.
struct Shared {
    // Keeps two writes from finishing in the opposite order of their snapshots.
    toolbox::Mutex write;
    std::string path GUARDED_BY(ConfigMutex) = std::string(kConfigFile);
    std::function<void()> writeHook GUARDED_BY(ConfigMutex);
};

Shared& shared() {
    static auto* s = new Shared;
    return *s;
}

std::atomic<bool> needSave{false};

std::string errnoText() {
    return std::strerror(errno);
}

std::string readWhole(int fd, const std::string& path) {
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ConfigError("Configuration file " + path + " cannot be read: " + errnoText());
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The file a write should replace: a configuration linked into the working directory from
// elsewhere stays linked, and the file it points to is the one replaced.
std::filesystem::path linkTarget(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) return path;
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    return ec ? std::filesystem::path(path) : resolved;
}

// The directory that holds the file a write replaces.
std::filesystem::path directoryOf(const std::string& path) {
    const std::filesystem::path target = linkTarget(path);
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// writeFileAtomic's temporary files are this prefix and six characters from mkstemp.
std::string tempPrefix(const std::filesystem::path& target) {
    return "." + target.filename().string() + ".";
}

// Removes the temporary files of writes that a crash cut short: copies of the
// configuration, passwords included, that would otherwise stay for good.
void removeInterruptedWrites(const std::string& path) {
    const std::filesystem::path target = linkTarget(path);
    const auto dir = directoryOf(path);
    const std::string prefix = tempPrefix(target);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
            entry.is_regular_file(ec))
            std::filesystem::remove(entry.path(), ec);
    }
}

// The configuration's directory, opened for its lock (flock: unlike the POSIX record locks
// of the database, it belongs to the open file and is not dropped by another descriptor).
int openDirectoryOf(const std::string& path) {
    return ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Takes the server's lock for the life of the process; false when another process has it.
bool claimDirectory(const std::string& path) {
    const int fd = openDirectoryOf(path);
    if (fd < 0) return true;  // nothing to lock: reading the file will say what is wrong
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // the descriptor stays open
    ::close(fd);
    return false;
}

bool serverHolds(const std::string& path) {
    const int fd = openDirectoryOf(path);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// Replaces `path` with `text` so that a crash leaves either the old file or the new one:
// a temporary file beside it, readable by the owner only, flushed to disk and renamed.
bool writeFileAtomic(const std::string& path, std::string_view text) {
    const std::filesystem::path target = linkTarget(path);
    const auto dir = directoryOf(path);
    std::string temp = (dir / (tempPrefix(target) + "XXXXXX")).string();

    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        log::Printf("Cannot write the configuration file {}: {}", path, errnoText());
        return false;
    }
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    const std::string failure = written ? "" : errnoText();
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), target.c_str()) != 0) {
        log::Printf("Cannot write the configuration file {}: {}", path,
                    failure.empty() ? errnoText() : failure);
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

template <class T>
void orDefault(T& value, const T& fallback) {
    if (value == T{}) value = fallback;
}

// Replaces a plain administrator password (one written into the file by hand) with its
// hash. The hash is computed without the configuration lock: it takes a tenth of a second
// and waits its turn behind logins, and nothing else may wait that long for the record.
void hashPlainAdminPassword() {
    std::string plain;
    {
        Locked cfg;
        if (cfg->Auth.Password.empty() || password::IsPasswordHash(cfg->Auth.Password)) return;
        plain = cfg->Auth.Password;
    }
    std::string hash = password::HashPassword(plain);
    Locked cfg;
    if (cfg->Auth.Password == plain)
        cfg->Auth.Password = std::move(hash);  // else changed meanwhile
}

}  // namespace

// Constant-initialised and with nothing to do at destruction: usable before any other
// static is set up and after they are gone.
constinit toolbox::Mutex ConfigMutex;
static_assert(std::is_trivially_destructible_v<toolbox::Mutex>);

config& C = *new config;

void SetPath(std::string path) {
    Locked cfg;
    shared().path = std::move(path);
}

std::string Path() {
    Locked cfg;
    return shared().path;
}

void SetWriteHook(std::function<void()> hook) {
    Locked cfg;
    shared().writeHook = std::move(hook);
}

void jsonWrite(json::Writer& w, const CountersInFile& v) {
    json::Write(w, v.Records);
}

void jsonRead(const json::Value& j, CountersInFile& v) {
    json::Read(j, v.Records);
}

void Load() {
    const std::string path = Path();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return;  // first start: the defaults apply
        throw ConfigError("Configuration file " + path + " cannot be read: " + errnoText());
    }
    std::string text;
    try {
        text = readWhole(fd, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);

    // Read into copies: a broken file changes nothing.
    config next;
    {
        Locked cfg;
        next = *cfg;
    }
    next.Counters.Records = counters::Table().Records();
    try {
        json::Decode(text, next);
    } catch (const json::Error& e) {
        throw ConfigError("Configuration file " + path + " is broken (" + e.what() +
                          "); it has been left unchanged, correct or remove it");
    }
    counters::Table().Load(std::move(next.Counters.Records));
    next.Counters.Records.clear();
    Locked cfg;
    *cfg = std::move(next);
}

void Prepare() {
    counters::Table().FillMissingLineTables();
    Locked cfg;
    config& c = *cfg;
    orDefault(c.DB.Name, std::string("database"));
    orDefault(c.HTTPPort, std::string("5000"));
    orDefault(c.Dir.Static, std::string("./static"));
    orDefault(c.Dir.Public, std::string("./public"));
    orDefault(c.Dir.Fonts, std::string("./fonts"));
    orDefault(c.SessionCookie.Name, std::string("session_id"));
    orDefault(c.SessionCookie.Days, 3);
    orDefault(c.Auth.Username, std::string("admin"));
    if (c.Heatmap.Width < 320 || c.Heatmap.Height < 240) {
        c.Heatmap.Width = 640;
        c.Heatmap.Height = 480;
    }
    if (c.Heatmap.Radius < 3) c.Heatmap.Radius = 10;
    if (c.CounterCollectTimeout < 1000) c.CounterCollectTimeout = 3000;
    orDefault(c.CounterCollectPage, int64_t{50});
    orDefault(c.CounterPort, std::string("3000"));
    // Reports needs nothing: a list that is absent or null in the file reads as empty.
}

std::string FileText() {
    config image;
    {
        Locked cfg;
        image = *cfg;
    }
    image.Counters.Records = counters::Table().Records();
    return json::EncodeIndent(image);
}

// The counters as outside tools read them from the database; false (logged once until it
// works again) when the database refuses, so that the saver tries again.
bool mirrorCounters(const std::map<std::string, counters::Counter>& records) {
    static std::atomic<bool> failing{false};
    if (!db::Started()) return true;
    std::vector<db::CounterRow> rows;
    for (const auto& [serial, c] : records)
        rows.push_back(
            {serial, c.Name, c.Room, c.Lines ? json::Encode(*c.Lines) : std::string("{}")});
    try {
        db::MirrorCounters(rows);
        failing.store(false);
        return true;
    } catch (const std::exception& e) {
        if (!failing.exchange(true))
            log::Printf("Cannot copy the counters into the database: {}", e.what());
        return false;
    }
}

bool save() {
    toolbox::Lock writing(shared().write);
    std::string text, path;
    std::function<void()> hook;
    try {
        hashPlainAdminPassword();
        {
            Locked cfg;
            path = shared().path;
            hook = shared().writeHook;
        }
        text = FileText();
    } catch (const std::exception& e) {
        log::Printf("Cannot write the configuration file: {}", e.what());
        return false;
    }
    if (hook) hook();
    return writeFileAtomic(path, text) && mirrorCounters(counters::Table().Records());
}

void Save() {
    needSave.store(true);
}

void SaveTick() {
    // Cleared before the write: a Save made while writing is written at the next tick.
    if (needSave.exchange(false) && !save()) needSave.store(true);  // logged; try again next tick
}

void saveWatcher() {
    for (;;) {
        std::this_thread::sleep_for(toolbox::TheCadences().configSave);
        SaveTick();
    }
}

bool ClaimDirectory() {
    return claimDirectory(Path());
}

void Start(Role role) {
    if (role == Role::Server) {
        if (!claimDirectory(Path()))
            log::Fatalf(
                "Another server is using this database: a tallyd runs in {}; this one stops",
                std::filesystem::absolute(directoryOf(Path())).lexically_normal().string());
        removeInterruptedWrites(Path());
    } else if (role == Role::Command && serverHolds(Path())) {
        log::Print(
            "A tallyd server is running in this directory: it may overwrite the change; "
            "stop the server first");
    } else if (role == Role::Command) {
        removeInterruptedWrites(Path());
    }
    try {
        Load();
    } catch (const ConfigError& e) {
        log::Fatal(e.what());
    }
    Prepare();
    if (role == Role::Reader) return;
    if (!save()) Save();  // logged; the saver tries again
    std::thread(saveWatcher).detach();
}

bool VerifyAdminPassword(std::string_view password) {
    std::string stored;
    {
        Locked cfg;
        stored = cfg->Auth.Password;
    }
    return password::VerifyPassword(stored, password);
}

}  // namespace tally::config
