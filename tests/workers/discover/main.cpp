// workers_discover: runs counter searches against a configuration file and reports what
// they found, for the discovery tests and benchmark.
//
//   workers_discover --config FILE [--searches N]       full searches, N at once
//   workers_discover --config FILE --address A [...]    single-address searches
//   workers_discover --config FILE --in-flight N        probes only, at most N at once
//
// A full search probes every address of the local networks, so it runs only inside a
// test namespace whose interfaces are loopback and "tally…" ones (never on the host). Prints one
// JSON object:
// {"elapsed_ms", "max_rss_kb", "candidates", "found"} and writes the configuration back.
#include <ifaddrs.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "counters/table.h"
#include "workers/addresses.h"
#include "workers/counters.h"
#include "workers/probe.h"

using namespace tally;

namespace {

// The test namespaces hold only loopback and interfaces named "tally…" (netns.py); any
// other interface means this is no such namespace, and the host's networks are near.
bool inTestNamespace() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool onlyOurs = true;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        const std::string name = i->ifa_name ? i->ifa_name : "";
        if (name != "lo" && name.rfind("tally", 0) != 0) onlyOurs = false;
    }
    freeifaddrs(list);
    return onlyOurs;
}

[[noreturn]] void usage(const char* message) {
    std::fprintf(stderr, "workers_discover: %s\n", message);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string config;
    int searches = 1;
    long inFlight = 0;
    std::vector<std::string> addresses;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage("every option takes a value");
        const std::string value = argv[++i];
        if (arg == "--config")
            config = value;
        else if (arg == "--searches")
            searches = std::atoi(value.c_str());
        else if (arg == "--in-flight")
            inFlight = std::atol(value.c_str());
        else if (arg == "--address")
            addresses.push_back(value);
        else
            usage("unknown option");
    }
    if (config.empty()) usage("--config is required");
    if (addresses.empty() && !inTestNamespace())
        usage("a full search runs only inside a test network namespace (interfaces lo and tally*)");

    config::SetPath(config);
    config::Load();
    config::Prepare();
    std::string port;
    {
        config::Locked cfg;
        port = cfg->CounterPort;
    }
    const size_t candidates =
        addresses.empty() ? workers::getAllLocalAddresses().size() : addresses.size();

    std::atomic<int> probed{0};
    const auto start = std::chrono::steady_clock::now();
    if (!addresses.empty()) {
        for (const auto& a : addresses) workers::Counters().SearchByAddress(a);
    } else if (inFlight > 0) {
        workers::searchClient();
        workers::probeAddresses(workers::getAllLocalAddresses(), port,
                                static_cast<size_t>(inFlight), 2000,
                                [&](const std::string&, const std::string&) { ++probed; });
    } else {
        std::vector<std::thread> threads;
        for (int i = 0; i < searches; ++i)
            threads.emplace_back([] { workers::Counters().Search(); });
        for (auto& t : threads) t.join();
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    if (!config::save()) return 1;

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const size_t found =
        inFlight > 0 ? static_cast<size_t>(probed.load()) : counters::Table().Serials().size();
    std::printf(
        "{\"elapsed_ms\": %lld, \"max_rss_kb\": %ld, \"candidates\": %zu, \"found\": %zu}\n",
        static_cast<long long>(elapsed), usage.ru_maxrss, candidates, found);
    return 0;
}
