#pragma once
// Many counter probes at once, on libcurl multi handles driven by epoll.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tally::workers {

inline constexpr std::string_view kCounterAnswer = "it's counter!";

// Called for each counter found: its serial number (as received) and its address.
using FoundCounter = std::function<void(const std::string& serial, const std::string& address)>;

// Probes every address (GET https://<address>:<port>/countersign, and on the answer
// "it's counter!" GET .../countersign/serial), at most `inFlight` exchanges at a time,
// each limited to `timeoutMs` as the search client's are. Returns when every probe has
// ended. Thousands of probes are spread over a few threads, so `found` may run on
// several threads at once.
void probeAddresses(const std::vector<std::string>& addresses, const std::string& port,
                    std::size_t inFlight, long timeoutMs, const FoundCounter& found);

// How many probes a search runs at once: every address of a /24 and more, bounded by the
// process's open-file limit (raised to its hard limit on first use).
std::size_t probesInFlight();

}  // namespace tally::workers
