#include "commands/commands.h"

#include "log/log.h"

namespace tally::commands {

int Main(int argc, char** argv) {
    tally::log::Print("tallyd: nothing to run yet");
    return 0;
}

}  // namespace tally::commands
