#pragma once
// The addresses a network search probes: every host address of every local IPv4 network
// of the server's own interfaces.
#include <cstdint>
#include <string>
#include <vector>

namespace tally::workers {

// One IPv4 address of an interface with its network prefix length (0-32); the address
// in host byte order.
struct InterfaceAddress {
    uint32_t address = 0;
    int prefix = 0;
};

// The interfaces' IPv4 addresses in the order the system lists them. An address whose
// netmask is not one contiguous run of ones is left out.
std::vector<InterfaceAddress> interfaceAddresses();

// The candidates of the given interface addresses, dotted decimal, each address once, in
// the order first met:
//   - addresses that are no global unicast (0.0.0.0, 255.255.255.255, 127/8, 224/4,
//     169.254/16) and single hosts (/32) give none;
//   - a /16 to /31 network gives every host address of the network, without the network
//     and broadcast addresses (the interface's own address included): /24 → 254, /31 → 0;
//   - a network wider than /16 (say 10.0.0.0/8) gives the /16 around the interface's own
//     address, as if its prefix were 16: the 65,534 neighbours that share the first two
//     bytes. Probing all 16 million addresses of a /8 is out of the question, and
//     counters are set up next to the server far more often than elsewhere in such a net.
std::vector<std::string> candidateAddresses(const std::vector<InterfaceAddress>& interfaces);

// candidateAddresses(interfaceAddresses()).
std::vector<std::string> getAllLocalAddresses();

// Dotted decimal text of an address in host byte order.
std::string dottedQuad(uint32_t address);

}  // namespace tally::workers
