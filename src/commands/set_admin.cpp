#include "commands/commands.h"
#include "config/config.h"
#include "log/log.h"
#include "password/password.h"

namespace tally::commands {

int SetAdmin(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        log::Raw("> tallyd set_admin <логин> <пароль>\n");
        return 0;
    }
    const std::string& username = args[0];
    const std::string& password = args[1];
    // Hashing takes a tenth of a second: done before the lock is taken.
    const std::string stored = password.empty() ? "" : password::HashPassword(password);
    {
        config::Locked cfg;
        cfg->Auth.Username = username;
        cfg->Auth.Password = stored;
    }
    return config::save() ? 0 : 1;
}

}  // namespace tally::commands
