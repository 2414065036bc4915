/*
 * Starts the simulator as a child process and gives a test its address, port, serial and a way to
 * steer it over HTTP. The constructor forks, reads one line from the child's standard output
 * through a pipe and takes those values from it, so a constructed object has a simulator that has
 * announced itself. SetMode, Requests, State and AddRecords all go through Control, which relies
 * on the control address found in that line. The destructor and a failed start share stop(), and
 * pid_ tells it whether there is still a child to reap.
 */
#pragma once
// Runs tallyd-sim for a test: started on construction, ready once it has printed its
// listening line, ended (SIGTERM, then SIGKILL) on destruction. Its control endpoint
// switches misbehaviour and shows the requests it received.
//
//   SimProcess sim({"--address", "127.0.0.2", "--port", "0"});
//   sim.SetMode("status&status=500&only=/tracks");
//   auto log = sim.Requests();   // [{"method", "target", "status", "server_time"}]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "utils/http.h"

namespace tally::testing {

class SimProcess {
  public:
    // With TALLY_BINARY_DIR unset the path is relative to the working directory: ./sim/tallyd-sim.
    static std::string Binary() {
        const char* dir = std::getenv("TALLY_BINARY_DIR");
        return std::string(dir ? dir : ".") + "/sim/tallyd-sim";
    }

    explicit SimProcess(std::vector<std::string> args) {
        // Checked before the fork so that a missing build is reported as such; a failing execv
        // would show only as an empty line.
        if (access(Binary().c_str(), X_OK) != 0)
            throw std::runtime_error("no simulator at " + Binary() +
                                     ": build the tallyd-sim target");
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        args.insert(args.begin(), Binary());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent has to drop its write end: otherwise a child that dies early would not bring
        // the pipe to end of file, and readLine would wait out its whole deadline.
        close(out[1]);
        std::string line = readLine(out[0]);
        close(out[0]);
        std::smatch m;
        static const std::regex ready(
            R"(listening https://(\S+):(\d+)/countersign(?: control http://(\S+):(\d+))? serial (.*))");
        if (!std::regex_match(line, m, ready)) {
            // A constructor that throws gets no destructor call, so the child must be ended here.
            stop();
            throw std::runtime_error("simulator did not start: '" + line + "'");
        }
        address_ = m[1];
        port_ = std::stoi(m[2]);
        if (m[4].matched) control_ = "http://" + m[3].str() + ":" + m[4].str();
        serial_ = m[5];
    }

    ~SimProcess() { stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& Address() const { return address_; }
    int Port() const { return port_; }
    const std::string& Serial() const { return serial_; }

    // Control request; throws when the simulator does not answer 200.
    std::string Control(const std::string& target, const std::string& body = "",
                        bool post = false) {
        utils::HTTPRequest r;
        r.url = control_ + target;
        if (post) {
            r.method = "POST";
            r.body = body;
        }
        utils::HTTPResponse res = client().Do(r);
        if (!res.Answered() || res.status != 200)
            throw std::runtime_error("control " + target + " failed: " + res.error + " " +
                                     res.body);
        return res.body;
    }
    // "ok", "refuse", "slow&delay=4000", "status&status=401&body=[]&only=/tracks", ...
    void SetMode(const std::string& query) { Control("/mode?set=" + query); }
    json::Value Requests() { return json::Parse(Control("/requests")); }
    json::Value State() { return json::Parse(Control("/state")); }
    void AddRecords(const std::string& json) { Control("/records", json, true); }

  private:
    static utils::HTTPClient& client() {
        static utils::HTTPClient c(std::chrono::seconds(10));
        return c;
    }

    static std::string readLine(int fd) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Waits in steps of 100 ms so the deadline is rechecked while the child is silent. End
            // of file also wakes poll; read then returns 0 and the text so far is the result.
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(fd, &c, 1) != 1 || c == '\n') break;
            line.push_back(c);
        }
        return line;
    }

    void stop() {
        // Also keeps -1 away from kill(), where it would address every process the user may
        // signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // 50 polls 20 ms apart give the child about a second to exit; after that it is killed and
        // reaped with a blocking wait.
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::string address_;
    int port_ = 0;
    std::string control_;
    std::string serial_;
};

}  // namespace tally::testing
