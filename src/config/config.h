#pragma once
// The server's settings: one record, `C`, read from "./config_server.json" at start-up,
// completed with defaults, written back at once and rewritten by a background saver
// whenever a change has been marked with Save(). The file's "Counters" object is the
// counter table's (counters/table.h): read into the table and written from it.
//
// Every read and change of the record goes through the one lock:
//
//   {
//       config::Locked cfg;             // holds the lock until the end of the scope
//       cfg->SMTP.Server = server;
//   }
//   config::Save();                     // written within five seconds (the saver's tick)
//
// Never hold the lock across a request to a counter, a database call, a report or a mail,
// and never take it twice in one thread (it is not recursive).
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/auto_send_report.h"
#include "counters/record.h"
#include "json/json.h"
#include "toolbox/mutex.h"

namespace tally::config {

struct DBConfig {
    std::string Name;
    static constexpr auto jsonFields() { return std::tuple{json::Field{"Name", &DBConfig::Name}}; }
};

struct DirConfig {
    std::string Static;
    std::string Public;
    std::string Fonts;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"Static", &DirConfig::Static},
                          json::Field{"Public", &DirConfig::Public},
                          json::Field{"Fonts", &DirConfig::Fonts}};
    }
};

struct SessionCookieConfig {
    std::string Name;
    int Days = 0;  // the cookie's lifetime, counted in calendar months
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"Name", &SessionCookieConfig::Name},
                          json::Field{"Days", &SessionCookieConfig::Days}};
    }
};

// The administrator's login. Password holds the Argon2id hash (see password.h); a plain
// value written into the file by hand stays plain until the next write hashes it. Check
// passwords with VerifyAdminPassword, never by comparing texts.
struct AdminAuth {
    std::string Username;
    std::string Password;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"Username", &AdminAuth::Username},
                          json::Field{"Password", &AdminAuth::Password}};
    }
};

struct SMTPConfig {
    std::string Username;  // the account's login, the sender address and the fault-mail recipient
    std::string Password;  // sent to the mail server as stored
    std::string Server;    // host or host:port
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"Username", &SMTPConfig::Username},
                          json::Field{"Password", &SMTPConfig::Password},
                          json::Field{"Server", &SMTPConfig::Server}};
    }
};

struct HeatmapConfig {
    int Width = 0;   // grid cells
    int Height = 0;  // grid cells
    int Radius = 0;  // cells stamped around each track point
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"Width", &HeatmapConfig::Width},
                          json::Field{"Height", &HeatmapConfig::Height},
                          json::Field{"Radius", &HeatmapConfig::Radius}};
    }
};

// The file's "Counters" object: the stored records of the counter table on their way to
// and from the file (serial number → counter). The table owns them; in C this stays empty.
struct CountersInFile {
    std::map<std::string, counters::Counter> Records;
};
void jsonWrite(json::Writer& w, const CountersInFile& v);
void jsonRead(const json::Value& j, CountersInFile& v);

// The file's keys, in the file's order.
struct config {
    DBConfig DB;
    std::string HTTPPort;
    DirConfig Dir;
    SessionCookieConfig SessionCookie;
    AdminAuth Auth;
    SMTPConfig SMTP;
    std::vector<AutoSendReport> Reports;
    HeatmapConfig Heatmap;
    int64_t CounterCollectTimeout = 0;  // milliseconds
    int64_t CounterCollectPage = 0;
    CountersInFile Counters;  // empty here: see CountersInFile
    std::string CounterPort;
    bool ShowTracks = false;

    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"DB", &config::DB},
                          json::Field{"HTTPPort", &config::HTTPPort},
                          json::Field{"Dir", &config::Dir},
                          json::Field{"SessionCookie", &config::SessionCookie},
                          json::Field{"Auth", &config::Auth},
                          json::Field{"SMTP", &config::SMTP},
                          json::Field{"Reports", &config::Reports},
                          json::Field{"Heatmap", &config::Heatmap},
                          json::Field{"CounterCollectTimeout", &config::CounterCollectTimeout},
                          json::Field{"CounterCollectPage", &config::CounterCollectPage},
                          json::Field{"Counters", &config::Counters},
                          json::Field{"CounterPort", &config::CounterPort},
                          json::Field{"ShowTracks", &config::ShowTracks}};
    }
};

// The configuration lock: held for every read and change of C. Take it through Locked.
extern toolbox::Mutex ConfigMutex;

// The process's one configuration record. It lives until the process ends (it is never
// destroyed, so the saver may run while the program exits). Take Locked to use it.
extern config& C GUARDED_BY(ConfigMutex);

// Exclusive access to C for the life of the object. A function that is handed the record
// by a caller holding Locked says so with REQUIRES(ConfigMutex) and is named `…Locked`.
class SCOPED_CAPABILITY Locked {
  public:
    Locked() ACQUIRE(ConfigMutex) { ConfigMutex.lock(); }
    ~Locked() RELEASE() { ConfigMutex.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    config* operator->() const { return &C; }
    config& operator*() const { return C; }
};

// The configuration file cannot be used: not JSON, a value of the wrong type, or it
// exists but cannot be read. The message names the file and the problem.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kConfigFile = "./config_server.json";

// Who is starting: the server, a command word run against the same files, or a command that
// only reads the configuration (a backup beside a running server): it writes nothing.
enum class Role { Server, Command, Reader };

// Start-up: Load, Prepare, save, then the saver thread. A file that cannot be used ends
// the program with a log line naming it (status 1), and the file is left as it is.
// A server first claims the configuration's directory for the life of the process; when
// another server holds it, the program ends with a log line before anything is read or
// written. A command run beside a server leaves the server's temporary files alone. A
// Reader only loads and prepares the record: no write, no saver.
void Start(Role role);

// Claims the configuration's directory as a server does, for the life of the process: a
// server started meanwhile stops at once. False when a server holds it.
[[nodiscard]] bool ClaimDirectory();

// Reads the file into C and its "Counters" into the counter table. A missing file leaves
// both as they are; throws ConfigError otherwise, and then changes neither.
void Load();

// Applies the defaults and bounds, gives every counter without a line table an empty one.
void Prepare();

// Writes C and the counter table's records to the file now (atomically, mode 0600),
// hashing a plain administrator password first. A failure is logged and gives false.
[[nodiscard]] bool save();

// The file's text for C and the counter table as they stand (what save writes, but with
// the administrator password as it is).
std::string FileText();

// Marks C or the counter table as changed: the saver writes them within five seconds.
void Save();

// The saver: every five seconds, one SaveTick.
[[noreturn]] void saveWatcher();

// One tick of the saver: writes the file when a change has been marked since the last
// tick. Several Save calls before one tick give one write.
void SaveTick();

// True when `password` is the administrator's password; false while none is set.
bool VerifyAdminPassword(std::string_view password);

// For tests and tools: the file used by Load and save (default kConfigFile), and a hook
// run by save after the record has been serialised and before the file is written.
void SetPath(std::string path);
std::string Path();
void SetWriteHook(std::function<void()> hook);

}  // namespace tally::config
