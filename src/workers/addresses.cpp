/*
 * Lists the IPv4 networks of this machine's interfaces and expands them into the host addresses to
 * probe. Addresses are held in host byte order throughout, so that masks and counting are plain
 * integer arithmetic, and become text only at the end. The expansion takes its interfaces as a
 * parameter and so runs without asking the system.
 */
#include "workers/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <optional>
#include <unordered_set>

namespace tally::workers {
namespace {

constexpr int kWidestScan = 16;

bool inNetwork(uint32_t address, uint32_t network, int prefix) {
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 needs its own case.
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (address & mask) == network;
}

bool isGlobalUnicast(uint32_t a) {
    return a != 0 && a != 0xFFFFFFFFu && !inNetwork(a, 0x7F000000u, 8)  // loopback
           && !inNetwork(a, 0xE0000000u, 4)                             // multicast
           && !inNetwork(a, 0xA9FE0000u, 16);                           // link-local
}

// The prefix length of a netmask, or none when its ones are not contiguous.
std::optional<int> prefixOf(uint32_t mask) {
    const int ones = __builtin_popcount(mask);
    const uint32_t contiguous = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
    if (mask != contiguous) return std::nullopt;
    return ones;
}

}  // namespace

std::string dottedQuad(uint32_t a) {
    return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xFF) + '.' +
           std::to_string((a >> 8) & 0xFF) + '.' + std::to_string(a & 0xFF);
}

std::vector<InterfaceAddress> interfaceAddresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs may list an interface without an address, so the null test must come before
        // the family is read.
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr ||
            i->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
        const auto prefix = prefixOf(ntohl(mask->sin_addr.s_addr));
        if (prefix) out.push_back({ntohl(address->sin_addr.s_addr), *prefix});
    }
    freeifaddrs(list);
    return out;
}

std::vector<std::string> candidateAddresses(const std::vector<InterfaceAddress>& interfaces) {
    std::vector<std::string> out;
    std::unordered_set<uint32_t> seen;
    for (const auto& i : interfaces) {
        if (!isGlobalUnicast(i.address) || i.prefix >= 32 || i.prefix < 0) continue;
        const int prefix = i.prefix < kWidestScan ? kWidestScan : i.prefix;
        const uint32_t network = i.address & (~uint32_t{0} << (32 - prefix));
        const uint32_t size = uint32_t{1} << (32 - prefix);
        // Skips the first and last address: a /30 has size 4 and gives hosts 1 and 2. The set
        // drops repeats when two interfaces share a network.
        for (uint32_t host = 1; host + 1 < size; ++host)
            if (seen.insert(network + host).second) out.push_back(dottedQuad(network + host));
    }
    return out;
}

std::vector<std::string> getAllLocalAddresses() {
    return candidateAddresses(interfaceAddresses());
}

}  // namespace tally::workers
