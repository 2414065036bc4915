#pragma once

namespace tally::commands {

// The program's entry: runs the server or the command word given on the command line.
int Main(int argc, char** argv);

}  // namespace tally::commands
