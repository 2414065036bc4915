#pragma once
// Command-line options of tallyd-sim.
#include <cstdint>
#include <optional>
#include <string>

namespace tally::sim {

// How the device misbehaves; switchable at run time through the control endpoint.
struct Mode {
    std::string name = "ok";  // ok, refuse, status, slow, garbage, hostile
    int status = 500;         // the answer of modes "status" and "hostile"
    std::string body;         // its body (the status text when empty)
    int delayMs = 5000;       // the pause of mode "slow" before each answer
    std::string only;  // the misbehaviour hits only paths starting with this (after /countersign)
};

struct Options {
    std::string address = "127.0.0.1";
    int port = 3000;
    std::string serial;  // default "SIM-" + address
    std::string username = "admin";
    std::string password = "admin";
    uint64_t seed = 1;
    std::optional<int64_t> start;  // first person's entry; default an hour before start-up
    double rate = 120;             // people per hour
    int64_t people = -1;           // stop after this many people; -1: no limit
    std::string records;           // serve these records instead of generated ones
    std::string firmware = "tallyd-sim firmware 1.0.0";
    std::string controlAddress = "127.0.0.1";
    int controlPort = 0;
    bool control = true;
    Mode mode;
};

// Parses argv. Prints the usage and exits 0 on --help; prints an error and exits 2 on a
// bad option.
Options ParseOptions(int argc, char** argv);

bool IsKnownMode(const std::string& name);

}  // namespace tally::sim
