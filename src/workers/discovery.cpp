// Discovery: probes of the local networks and of single addresses, and the start-up
// check of the known counters.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "config/config.h"
#include "counters/table.h"
#include "device/counter.h"
#include "device/device_data.h"
#include "log/log.h"
#include "workers/addresses.h"
#include "workers/counters.h"
#include "workers/probe.h"

namespace tally::workers {
namespace {

constexpr std::chrono::milliseconds kProbeTimeout{2000};
constexpr std::size_t kMaxHostName = 253;

std::string counterPort() {
    config::Locked cfg;
    return cfg->CounterPort;
}

// The table step of a probe, under the lock as one step: a known serial only has
// Disconnected cleared (its address, name, room and credentials stay), a new one gets a
// record with the probed address and its default name. A serial out of bounds is refused.
void registerCounter(const std::string& serial, const std::string& address) {
    if (const char* fault = device::SerialFault(serial)) {
        log::Printf("Отклонён счётчик по адресу {}: {}", address, fault);
        return;
    }
    counters::Table().Found(serial, address);
}

// An IPv4 address or a host name: letters, digits, '.', '-' and '_' only, so that the
// text cannot change the scheme, port or path of the probe's URL.
bool isHostName(const std::string& address) {
    return !address.empty() && address.size() <= kMaxHostName &&
           std::all_of(address.begin(), address.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '.' || c == '-' || c == '_';
           });
}

}  // namespace

utils::HTTPClient& searchClient() {
    static utils::HTTPClient client(kProbeTimeout);
    return client;
}

void search(utils::HTTPClient& client, const std::string& address) {
    const std::string base = "https://" + address + ":" + counterPort() + "/countersign";
    const auto answer = utils::HTTPGetText(client, base);
    if (!answer || *answer != kCounterAnswer) return;
    const auto serial = utils::HTTPGetText(client, base + "/serial");
    if (serial && !serial->empty()) registerCounter(*serial, address);
}

void countersWorker::Search() {
    searchClient();  // initialises libcurl before the first multi handle
    probeAddresses(getAllLocalAddresses(), counterPort(), probesInFlight(), kProbeTimeout.count(),
                   registerCounter);
    config::Save();
}

void countersWorker::SearchByAddress(const std::string& address) {
    if (isHostName(address)) search(searchClient(), address);
    config::Save();
}

void countersWorker::CheckAuth() {
    log::Print("start counters chech auth");
    for (const auto& serial : counters::Table().Serials()) {
        device::CheckAuth(serial);
        if (counters::Table().NameIfUnnamed(serial)) config::Save();
    }
    log::Print("finish counters chech auth");
}

}  // namespace tally::workers
