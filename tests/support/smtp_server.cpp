/*
 * Runs the Python mail server as a child process and reads back what it leaves in a temporary
 * directory. Two pipes link them: the child prints its port on one, and the other is its standard
 * input, held open for as long as the server should live. Messages and AuthLog read the files
 * afresh on each call, so they show the state at that moment.
 */
#include "support/smtp_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tally::test {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

bool SmtpServer::Available() {
    // Python is started for this check once per process, and the answer is kept.
    static const bool available =
        std::system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") == 0;
    return available;
}

const std::string& SmtpServer::CertFile() {
    // Declared before cert, whose initializer uses it; the directory lasts until the process
    // exits. A failed openssl run is remembered too, not retried.
    static const TempDir dir("tally-smtp-cert");
    static const std::string cert = [] {
        const std::string cmd =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=mail.test"
            " -addext subjectAltName=DNS:mail.test,DNS:localhost,IP:127.0.0.1 -keyout " +
            dir.path + "/key.pem -out " + dir.path + "/cert.pem 2>/dev/null";
        return std::system(cmd.c_str()) == 0 ? dir.path + "/cert.pem" : std::string();
    }();
    return cert;
}

SmtpServer::SmtpServer(SmtpOptions o) {
    std::vector<std::string> args = {"python3", TALLY_SMTP_SERVER_SCRIPT, out_.path, "--stdin"};
    if (o.tls) {
        const fs::path cert = CertFile();
        args.insert(args.end(),
                    {"--tls", cert.string(), (cert.parent_path() / "key.pem").string()});
    }
    if (o.auth) args.insert(args.end(), {"--auth", std::string(kSmtpLogin) + ":" + kSmtpPassword});
    if (o.authOptional) args.push_back("--auth-optional");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    // A failure here does not throw: port_ stays 0 and Running() is false.
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child must not keep the write end of its own standard input, or it would never see
        // end of file there.
        close(in[1]);
        close(out[0]);
        execv("/usr/bin/python3", argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    // Blocks until the child prints a number or closes its output; a child that dies first leaves
    // port_ at 0. The stream owns out[0], so fclose closes it.
    if (!f || std::fscanf(f, "%d", &port_) != 1) port_ = 0;
    if (f) std::fclose(f);
}

SmtpServer::~SmtpServer() {
    if (stdin_ >= 0) close(stdin_);  // the server ends when its standard input does
    if (pid_ <= 0) return;
    // Waits up to 100 × 20 ms, two seconds. Once the child is reaped, the next waitpid returns -1
    // rather than 0, so SIGKILL goes only to one still running.
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(20000);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::vector<json::Value> SmtpServer::Messages() const {
    std::vector<json::Value> messages;
    // Numbers count from 1 and the first missing file ends the list, so msg-10 follows msg-9
    // rather than msg-1.
    for (int i = 1;; ++i) {
        const fs::path p = out_.dir / ("msg-" + std::to_string(i) + ".json");
        if (!fs::exists(p)) return messages;
        messages.push_back(json::Parse(readFile(p)));
    }
}

std::string SmtpServer::AuthLog() const {
    const fs::path p = out_.dir / "auth.log";
    return fs::exists(p) ? readFile(p) : "";
}

}  // namespace tally::test
