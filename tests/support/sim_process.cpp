/*
 * Launches the simulator, waits for its one-line announcement and ends it again. Both constructors
 * lead to the one that forks; it parses the address, port, control URL and serial out of that
 * line. Control then sends requests to the control URL through one HTTP client shared by all
 * instances, and turns anything but a 200 into an exception. stop() is the single place where the
 * child is signalled and reaped.
 */
#include "support/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

#include "utils/http.h"

namespace tally::test {
namespace {

utils::HTTPClient& client() {
    static utils::HTTPClient c(std::chrono::seconds(10));
    return c;
}

// One line of the child's output, waiting at most ten seconds for it.
std::string readLine(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

}  // namespace

std::string BinaryDir() {
    const char* dir = std::getenv("TALLY_BINARY_DIR");
    return dir ? dir : TALLY_DEFAULT_BINARY_DIR;
}

std::string SimProcess::Binary() {
    return BinaryDir() + "/sim/tallyd-sim";
}

SimProcess::SimProcess(const std::string& address, int port, std::vector<std::string> args)
    : SimProcess([&] {
          std::vector<std::string> all = {"--address",          address,          "--port",
                                          std::to_string(port), "--control-port", "0"};
          all.insert(all.end(), args.begin(), args.end());
          return all;
      }()) {}

SimProcess::SimProcess(std::vector<std::string> args) {
    if (access(Binary().c_str(), X_OK) != 0)
        throw std::runtime_error("no simulator at " + Binary() + ": build the tallyd-sim target");
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    args.insert(args.begin(), Binary());
    // Built before the fork so that the child only calls dup2, close and execv; allocating there
    // could deadlock if another thread held the heap lock. The pointers refer into args, which
    // must not change from here on.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With this copy open, the early death of the child would not show as end of file.
    close(out[1]);
    std::string line = readLine(out[0]);
    close(out[0]);
    std::smatch m;
    static const std::regex ready(
        R"(listening https://(\S+):(\d+)/countersign(?: control http://(\S+):(\d+))? serial (.*))");
    if (!std::regex_match(line, m, ready)) {
        // No destructor runs after this throw, so the child is reaped here.
        stop();
        throw std::runtime_error("simulator did not start: '" + line + "'");
    }
    address_ = m[1];
    port_ = std::stoi(m[2]);
    // Without a control part in the line, control_ stays empty and Control has no host to reach.
    if (m[4].matched) control_ = "http://" + m[3].str() + ":" + m[4].str();
    serial_ = m[5];
}

SimProcess::~SimProcess() {
    stop();
}

std::string SimProcess::Control(const std::string& target, const std::string& body, bool post) {
    utils::HTTPRequest r;
    r.url = control_ + target;
    if (post) {
        r.method = "POST";
        r.body = body;
    }
    utils::HTTPResponse res = client().Do(r);
    if (!res.Answered() || res.status != 200)
        throw std::runtime_error("control " + target + " failed: " + res.error + " " + res.body);
    return res.body;
}

void SimProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Up to 250 waits of 20 ms, about five seconds, for an orderly exit before SIGKILL. A reaped
    // child sets pid_ to -1, which makes a further call do nothing.
    for (int i = 0; i < 250; ++i) {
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

}  // namespace tally::test
