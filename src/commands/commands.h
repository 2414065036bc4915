#pragma once
// The command line: `tallyd` runs the server; `tallyd <word> [arguments]` runs a command
// against the same configuration file and ends.
#include <string>
#include <vector>

namespace tally::commands {

// The program's entry: start-up, then the command word or the server. The exit status.
int Main(int argc, char** argv);

// Runs the command named by args[0] (compared exactly) with the arguments after it; the
// exit status. An unknown word logs "Command not found" and gives 1.
int RunCommand(const std::vector<std::string>& args);

// The server's start-up after the configuration and the storage; does not return.
[[noreturn]] void Serve();

// `set_admin <login> <password>`: sets the administrator's credentials and writes the
// configuration file at once. Fewer than two arguments print the usage line.
int SetAdmin(const std::vector<std::string>& args);

// `routes`: prints every HTTP route as "<method> <pattern>", one a line.
int PrintRoutes(const std::vector<std::string>& args);

// `copy-db <from> <to>`: copies every stored record from one database into another (each a
// SQLite directory or a postgres:// name, as DB.Name takes them), printing its progress and
// each table's comparison; 0 when every table compares equal. Killed midway, the same
// command goes on where it stopped.
int CopyDb(const std::vector<std::string>& args);

// `backup <file>`: a consistent copy of the SQLite database into `file` (mode 0600), also
// while a server runs; it reads the configuration and writes nothing else. On PostgreSQL it
// refuses (pg_dump does that) with status 1.
int Backup(const std::vector<std::string>& args);

// `restore <file>`: puts a backup in place of the SQLite database; refused (status 1) while a
// server runs in the working directory, for a file that is no sound database of this program
// (nothing is replaced then), and on PostgreSQL.
int Restore(const std::vector<std::string>& args);

}  // namespace tally::commands
