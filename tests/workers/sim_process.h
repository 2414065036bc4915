/*
 * Runs the simulator as a child process whose lifetime is tied to a C++ object. The constructor
 * spawns it with its standard output on a pipe and blocks until the first line arrives, from which
 * it takes the ports really in use. Once construction succeeds, both ports are therefore known,
 * and destruction kills and reaps the child.
 */
#pragma once
// A tallyd-sim process for the worker tests, ended with the object.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tally::workers::testing {

inline std::string binaryDir() {
    const char* dir = std::getenv("TALLY_BINARY_DIR");
    return dir ? dir : TALLY_DEFAULT_BINARY_DIR;
}

class SimProcess {
  public:
    // Starts tallyd-sim on `address` and `port` (0: a free one) with a free control port,
    // plus `args`.
    SimProcess(const std::string& address, int port, std::vector<std::string> args) {
        std::vector<std::string> argv = {binaryDir() + "/sim/tallyd-sim",
                                         "--address",
                                         address,
                                         "--port",
                                         std::to_string(port),
                                         "--control-port",
                                         "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        // These pointers lead into the strings of argv, which must stay unchanged until the spawn.
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);

        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int rc = posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Without this close the parent itself would hold the pipe open, and fgets would wait
        // forever if the child exited without printing.
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start " + argv[0]);
        }
        // "listening https://ADDR:PORT/countersign control http://CADDR:CPORT serial S"
        FILE* in = fdopen(out[0], "r");
        char line[512] = "";
        const bool read = std::fgets(line, sizeof line, in) != nullptr;
        std::fclose(in);
        int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0;
        // Ten conversions are four address parts and a port, twice; fewer mean that a port may be
        // unset.
        if (!read ||
            std::sscanf(
                line, "listening https://%d.%d.%d.%d:%d/countersign control http://%d.%d.%d.%d:%d",
                &a, &b, &c, &d, &port_, &e, &f, &g, &h, &controlPort_) != 10) {
            // A constructor that throws gets no destructor call, so the child must be ended here.
            stop();
            throw std::runtime_error(std::string("tallyd-sim did not start: ") + line);
        }
    }
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    int Port() const { return port_; }
    std::string Control() const { return "http://127.0.0.1:" + std::to_string(controlPort_); }

  private:
    void stop() {
        // Passing 0 to kill would signal the caller's own process group; this check also makes a
        // second stop harmless.
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    pid_t pid_ = 0;
    int port_ = 0;
    int controlPort_ = 0;
};

}  // namespace tally::workers::testing
