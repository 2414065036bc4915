/*
 * Checks how the addresses of a machine's network interfaces become the list of hosts to try. A
 * parameterised table takes one interface at a time and checks the count, both ends and the
 * absence of gaps; two further tests cover several interfaces together and machines with nothing
 * to scan. Addresses go in as numbers in host byte order and come out as dotted text.
 */
#include "workers/addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::workers {
namespace {

// inet_pton writes network byte order; ntohl turns it into a plain number, on which prefix
// arithmetic works.
InterfaceAddress iface(const char* dotted, int prefix) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return {ntohl(a.s_addr), prefix};
}

struct CandidateCase {
    const char* name;
    std::vector<InterfaceAddress> interfaces;
    // For prefixes 16 to 30 this is 2^(32 - prefix) - 2, as the network and broadcast addresses
    // are left out: a /25 gives 128 - 2 = 126.
    size_t count;
    std::string first, last;  // empty when no candidates
};

class CandidateTable : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(CandidateTable, GivesTheHostsOfEachNetworkInAscendingOrder) {
    const auto& c = GetParam();
    const auto got = candidateAddresses(c.interfaces);
    ASSERT_EQ(got.size(), c.count);
    // front() and back() must not be called on an empty vector.
    if (c.count == 0) return;
    EXPECT_EQ(got.front(), c.first);
    EXPECT_EQ(got.back(), c.last);
    for (size_t i = 1; i < got.size(); ++i) {
        in_addr a{}, b{};
        inet_pton(AF_INET, got[i - 1].c_str(), &a);
        inet_pton(AF_INET, got[i].c_str(), &b);
        ASSERT_EQ(ntohl(a.s_addr) + 1, ntohl(b.s_addr)) << "gap after " << got[i - 1];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Networks, CandidateTable,
    ::testing::Values(
        CandidateCase{"slash24", {iface("192.168.1.10", 24)}, 254, "192.168.1.1", "192.168.1.254"},
        CandidateCase{"slash16", {iface("10.5.6.7", 16)}, 65534, "10.5.0.1", "10.5.255.254"},
        CandidateCase{"slash25_upper_half",
                      {iface("192.168.1.200", 25)},
                      126,
                      "192.168.1.129",
                      "192.168.1.254"},
        CandidateCase{"slash20", {iface("172.16.5.9", 20)}, 4094, "172.16.0.1", "172.16.15.254"},
        CandidateCase{"slash30", {iface("10.0.0.6", 30)}, 2, "10.0.0.5", "10.0.0.6"},
        CandidateCase{"slash31_has_no_hosts", {iface("10.0.0.6", 31)}, 0, "", ""},
        CandidateCase{"slash32_is_skipped", {iface("10.0.0.6", 32)}, 0, "", ""},
        // Wider than /16: the /16 around the interface's own address.
        CandidateCase{"slash8_scans_own_slash16",
                      {iface("10.20.30.40", 8)},
                      65534,
                      "10.20.0.1",
                      "10.20.255.254"},
        CandidateCase{"slash12_scans_own_slash16",
                      {iface("172.31.200.1", 12)},
                      65534,
                      "172.31.0.1",
                      "172.31.255.254"},
        CandidateCase{"loopback", {iface("127.0.0.1", 8)}, 0, "", ""},
        CandidateCase{"link_local", {iface("169.254.10.1", 16)}, 0, "", ""},
        CandidateCase{"multicast", {iface("224.0.0.5", 24)}, 0, "", ""},
        CandidateCase{"unspecified", {iface("0.0.0.0", 24)}, 0, "", ""},
        CandidateCase{"limited_broadcast", {iface("255.255.255.255", 24)}, 0, "", ""},
        CandidateCase{"public_address_is_kept", {iface("8.8.8.8", 30)}, 2, "8.8.8.9", "8.8.8.10"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CandidateAddresses, FollowTheInterfaceOrderAndListEachAddressOnce) {
    const auto got =
        candidateAddresses({iface("127.0.0.1", 8), iface("192.168.7.1", 30), iface("10.0.0.1", 30),
                            iface("192.168.7.2", 30), iface("10.0.0.9", 32)});
    EXPECT_EQ(got,
              (std::vector<std::string>{"192.168.7.1", "192.168.7.2", "10.0.0.1", "10.0.0.2"}));
}

TEST(CandidateAddresses, LoopbackOnlyMachineGivesNone) {
    EXPECT_TRUE(candidateAddresses({iface("127.0.0.1", 8)}).empty());
    EXPECT_TRUE(candidateAddresses({}).empty());
}

}  // namespace
}  // namespace tally::workers
