#include "commands/commands.h"

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "log/log.h"
#include "server/config.h"

namespace tally::commands {
namespace {

using Command = std::function<int(const std::vector<std::string>&)>;

const std::map<std::string, Command, std::less<>>& commandTable() {
    static const std::map<std::string, Command, std::less<>> table = {
        {"set_admin", SetAdmin},
    };
    return table;
}

// Steps shared by a server start and a command, after the configuration: the storage
// opens here.
void startStorage() {}

}  // namespace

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
    // The server's steps come here in order: the collection worker, the check of every
    // known counter, the scheduled-report worker, then the HTTP server, which does not
    // return. Until they exist, the process keeps the configuration saver running.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

int Main(int argc, char** argv) {
    server::Start();
    startStorage();
    if (argc > 1) return RunCommand(std::vector<std::string>(argv + 1, argv + argc));
    Serve();
}

}  // namespace tally::commands
