#include "commands/commands.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/config.h"
#include "db/db.h"
#include "live/live.h"
#include "log/log.h"
#include "routes/routes.h"
#include "server/http.h"
#include "toolbox/cadences.h"
#include "views/live.h"
#include "workers/compaction.h"
#include "workers/counters.h"
#include "workers/reports.h"

namespace tally::commands {
namespace {

using Command = std::function<int(const std::vector<std::string>&)>;

const std::map<std::string, Command, std::less<>>& commandTable() {
    static const std::map<std::string, Command, std::less<>> table = {
        {"set_admin", SetAdmin},
        {"routes", PrintRoutes},
    };
    return table;
}

// Steps shared by a server start and a command, after the configuration: the storage.
// A database that cannot be opened ends the program.
void startStorage() {
    std::string name;
    {
        config::Locked cfg;
        name = cfg->DB.Name;
    }
    try {
        db::Start(name);
    } catch (const std::exception& e) {
        log::Fatal(e.what());
    }
    config::Save();  // the saver copies the counters into the database
}

// Without a password no login succeeds: the start says so, with the command that sets one.
void warnWithoutAdministrator() {
    bool set = false;
    {
        config::Locked cfg;
        set = !cfg->Auth.Password.empty();
    }
    if (!set)
        log::Print(
            "Администратор не задан, войти нельзя: остановите сервер и задайте логин и пароль "
            "командой «tallyd set_admin <логин> <пароль>» в его рабочей папке");
}

// A test run's shorter waits (TALLYD_TEST_TIMES), set before any thread that waits starts. A
// value that cannot be read ends the start: a test must not run on the waits it did not ask for.
void startCadences(bool serving) {
    const char* text = std::getenv("TALLYD_TEST_TIMES");
    if (!text || !*text) return;
    try {
        toolbox::SetCadences(toolbox::ParseCadences(text));
    } catch (const std::invalid_argument& e) {
        log::Fatal(e.what());
    }
    if (serving)
        log::Printf("test times (TALLYD_TEST_TIMES): {}",
                    toolbox::DescribeChanged(toolbox::TheCadences()));
}

}  // namespace

int PrintRoutes(const std::vector<std::string>&) {
    for (const std::string& route : routes::RouteList()) std::printf("%s\n", route.c_str());
    return 0;
}

int RunCommand(const std::vector<std::string>& args) {
    const auto& table = commandTable();
    const auto found = args.empty() ? table.end() : table.find(args[0]);
    if (found == table.end()) {
        log::Print("Command not found");
        return 1;
    }
    return found->second(std::vector<std::string>(args.begin() + 1, args.end()));
}

void Serve() {
    warnWithoutAdministrator();
    workers::Counters().Run();
    workers::Counters().CheckAuth();
    workers::Reports().Run();
    workers::Compaction().Run();
    live::SetFiguresSource(views::LiveFigures);
    live::Start();
    // A local scraper's port: loopback only, and no other route on it, so a proxy that
    // forwards the main port never reaches it.
    if (const char* metricsPort = std::getenv("TALLYD_METRICS_PORT"); metricsPort && *metricsPort) {
        static web::Router metrics = routes::MetricsRoutes();
        server::StartLocalServer(metrics, metricsPort);
    }
    web::Router router = routes::Routes();
    std::string port;
    {
        config::Locked cfg;
        port = cfg->HTTPPort;
    }
    server::RunServer(router, port);
    log::Fatal("the HTTP server stopped");
}

int Main(int argc, char** argv) {
    const bool serving = argc <= 1;
    const std::string_view word = serving ? "" : argv[1];
    startCadences(serving);
    // Backups read the configuration only and open the database files themselves: a backup
    // runs beside the server, whose files it must leave as they are.
    if (word == "backup" || word == "restore") {
        config::Start(config::Role::Reader);
        const std::vector<std::string> args(argv + 2, argv + argc);
        return word == "backup" ? Backup(args) : Restore(args);
    }
    config::Start(serving ? config::Role::Server : config::Role::Command);
    // Copying between two databases opens the two it names, not the configured one.
    if (!serving && std::string_view(argv[1]) == "copy-db")
        return CopyDb(std::vector<std::string>(argv + 2, argv + argc));
    startStorage();
    if (!serving) return RunCommand(std::vector<std::string>(argv + 1, argv + argc));
    Serve();
}

}  // namespace tally::commands
