/*
 * Turns the command line into an Options value, starting from the defaults in options.h.
 * ParseOptions walks the arguments from left to right, handles the few flags without a value
 * itself and looks up the others in a table of setters that write into the result. Numbers go
 * through toInt, and bad input ends in fail, which exits the process, so a caller only gets
 * options that passed these checks. The serial number is filled in last because it depends on the
 * address.
 */
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string_view>

namespace tally::sim {
namespace {

// The defaults quoted here are typed by hand and repeat the initialisers in options.h, such as
// port 3000, 120 people per hour and status 500; change both together. The list of modes likewise
// has to agree with IsKnownMode.
constexpr const char* kUsage = R"(Usage: tallyd-sim [options]

A simulated visitor counter. It serves the device protocol over HTTPS under
/countersign, with a self-signed certificate made at start-up, and generates people
walking through its picture of a room (fixed seed: the same options give the same
tracks and line crossings). On start it prints one line to standard output:
  listening https://ADDR:PORT/countersign control http://CADDR:CPORT serial SERIAL

Device:
  --address ADDR        address to listen on (default 127.0.0.1); run several
                        instances on 127.0.0.2, 127.0.0.3, ... with one port
  --port N              HTTPS port (default 3000; 0 takes a free port)
  --serial TEXT         serial number served by /serial (default SIM-<address>)
  --username TEXT       HTTP Basic user name the device accepts (default admin)
  --password TEXT       HTTP Basic password the device accepts (default admin)
  --firmware TEXT       text served by GET /firmware until an upload replaces it

People (generated records):
  --seed N              random seed of the walkers (default 1)
  --start UNIX          entry time of the first person, Unix seconds
                        (default: one hour before start-up, so there is a backlog)
  --rate N              people per hour on average (default 120)
  --people N            stop after N people (default: no limit)
  Records become visible once their time has come: a track when the person left
  the picture (TimeOut), a crossing at its moment (TimeIn). Times are unique per
  kind (one track per TimeOut second, one crossing per TimeIn second), so paging
  by "from = last + 1" loses nothing.

  --records FILE        serve the records of FILE instead of generated people:
                        {"lines": [...], "tracks": [...], "intersects": [...]}
                        (each optional); records are served exactly as given,
                        ordered by TimeOut (tracks) and TimeIn (crossings).

Misbehaviour (also switchable at run time, see Control):
  --mode MODE           ok (default), refuse (listening socket closed: connections
                        are refused), status (answer --status with --body to every
                        request but the probe and /serial), slow (wait --delay ms
                        before each answer), garbage (JSON answers replaced by a
                        body that is no JSON), hostile (answer --status with
                        --body as an HTML page carrying headers a browser must
                        never get from a counter: cookies, a redirect, CORS)
  --status N            status of mode "status" (default 500)
  --body TEXT           body of mode "status" (default: the status text)
  --delay MS            pause of mode "slow" (default 5000)
  --only PATH           misbehave only on paths starting with PATH, given after
                        /countersign, e.g. /tracks (default: every path)

Control (plain HTTP, meant for loopback):
  --control-address A   address of the control endpoint (default 127.0.0.1)
  --control-port N      its port (default 0: a free port, printed at start)
  --no-control          no control endpoint
  GET  /mode                   the current misbehaviour as JSON
  GET|POST /mode?set=MODE[&status=N][&body=TEXT][&delay=MS][&only=PATH]
                               switch it; omitted values return to their defaults
  POST /records                add records: {"tracks": [...], "intersects": [...]}
  GET  /requests               the last 1000 device requests, oldest first:
                               [{"method", "target", "status", "server_time",
                                 "content_type"}] (status 0: connection dropped)
  GET  /state                  serial, credentials, lines, firmware, visible record
                               counts, connections accepted so far

  --help                this text
)";

// Being noreturn, it lets callers go straight on after a failed check without a return or an else.
// The exit code 2 tells a usage error from the 1 that main returns when start-up fails.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "tallyd-sim: %s (see --help)\n", message.c_str());
    std::exit(2);
}

// Accepts a decimal number only if it fills the whole text: "12x" stops at the x and fails, as
// does "1.5" at the point. A sign and leading blanks pass, since strtoll takes them.
int64_t toInt(std::string_view option, const std::string& text) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The empty text needs its own test: strtoll then stops at once on the terminating zero, which
    // otherwise looks like a complete number.
    if (text.empty() || *end != 0 || errno != 0)
        fail("option " + std::string(option) + " needs a whole number");
    return v;
}

}  // namespace

// The comparison is exact and case-sensitive. A new mode has to be added here, or --mode will
// reject it.
bool IsKnownMode(const std::string& name) {
    return name == "ok" || name == "refuse" || name == "status" || name == "slow" ||
           name == "garbage" || name == "hostile";
}

// Options take effect in the order given, so when one is repeated the last value wins. Errors and
// --help act at once too: an unknown option before --help exits with 2 without showing the usage.
Options ParseOptions(int argc, char** argv) {
    Options o;
    using Setter = std::function<void(const std::string&)>;
    // The setters hold a reference to the local o, so the table must not outlive this call. The
    // string_view keys point to literals and stay valid.
    const std::map<std::string_view, Setter> withValue = {
        {"--address", [&](const std::string& v) { o.address = v; }},
        {"--port", [&](const std::string& v) { o.port = static_cast<int>(toInt("--port", v)); }},
        {"--serial", [&](const std::string& v) { o.serial = v; }},
        {"--username", [&](const std::string& v) { o.username = v; }},
        {"--password", [&](const std::string& v) { o.password = v; }},
        {"--firmware", [&](const std::string& v) { o.firmware = v; }},
        {"--seed",
         [&](const std::string& v) { o.seed = static_cast<uint64_t>(toInt("--seed", v)); }},
        {"--start", [&](const std::string& v) { o.start = toInt("--start", v); }},
        {"--rate",
         [&](const std::string& v) {
             // toInt limits the rate to whole numbers. Zero has to be refused because Crowd
             // divides 3600 by its hourly rate to get the mean gap between arrivals.
             o.rate = static_cast<double>(toInt("--rate", v));
             if (o.rate <= 0) fail("--rate must be above 0");
         }},
        {"--people", [&](const std::string& v) { o.people = toInt("--people", v); }},
        {"--records", [&](const std::string& v) { o.records = v; }},
        {"--mode",
         [&](const std::string& v) {
             // Checked before the assignment; fail does not return, so an unknown name never
             // reaches o.mode.
             if (!IsKnownMode(v)) fail("unknown mode " + v);
             o.mode.name = v;
         }},
        {"--status",
         [&](const std::string& v) { o.mode.status = static_cast<int>(toInt("--status", v)); }},
        {"--body", [&](const std::string& v) { o.mode.body = v; }},
        {"--delay",
         [&](const std::string& v) { o.mode.delayMs = static_cast<int>(toInt("--delay", v)); }},
        {"--only", [&](const std::string& v) { o.mode.only = v; }},
        {"--control-address", [&](const std::string& v) { o.controlAddress = v; }},
        {"--control-port",
         [&](const std::string& v) {
             o.controlPort = static_cast<int>(toInt("--control-port", v));
         }},
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        // Handled before the table because it takes no value. Written as "--no-control=x" it
        // misses this test, is split below and ends as an unknown option.
        if (arg == "--no-control") {
            o.control = false;
            continue;
        }
        std::string value;
        bool inlineValue = false;
        // Splits at the first equals sign only, so "--body=a=b" gives the value "a=b". The flag is
        // kept separately from the value because "--body=" is a valid way to pass an empty text
        // and must not swallow the next argument.
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            // The value has to be copied out before resize cuts it off the argument.
            value = arg.substr(eq + 1);
            arg.resize(eq);
            inlineValue = true;
        }
        auto it = withValue.find(arg);
        if (it == withValue.end()) fail("unknown option " + arg);
        if (!inlineValue) {
            if (i + 1 >= argc) fail("option " + arg + " needs a value");
            // The next argument is taken as it stands, even if it begins with dashes: "--body
            // --help" sets the body to "--help". Advancing i keeps it from being read as an option
            // again.
            value = argv[++i];
        }
        it->second(value);
    }
    // Done after the loop because --address may follow --serial or stand alone. An explicitly
    // empty serial gets the default as well.
    if (o.serial.empty()) o.serial = "SIM-" + o.address;
    return o;
}

}  // namespace tally::sim
