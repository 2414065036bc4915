#pragma once
// Runs tallyd-sim for a test: started on construction, ready once it has printed its
// listening line, ended (SIGTERM, then SIGKILL) on destruction. Its control endpoint
// switches misbehaviour and shows the requests it received.
//
//   SimProcess sim({"--address", "127.0.0.2", "--port", "0"});
//   SimProcess sim("127.0.0.20", 0, {"--records", file});   // with a free control port
//   sim.SetMode("status&status=500&only=/tracks");
//   auto log = sim.Requests();   // [{"method", "target", "status", "server_time"}]
#include <sys/types.h>

#include <string>
#include <vector>

#include "json/json.h"

namespace tally::test {

// The build directory the test binaries were built in ($TALLY_BINARY_DIR when set).
std::string BinaryDir();

class SimProcess {
  public:
    static std::string Binary();

    // tallyd-sim with exactly these arguments.
    explicit SimProcess(std::vector<std::string> args);
    // tallyd-sim on `address` and `port` (0: a free one) with a free control port, plus `args`.
    SimProcess(const std::string& address, int port, std::vector<std::string> args = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& Address() const { return address_; }
    int Port() const { return port_; }
    const std::string& Serial() const { return serial_; }
    // "http://ADDR:PORT" of the control endpoint (empty without one).
    const std::string& ControlURL() const { return control_; }

    // Control request; throws when the simulator does not answer 200.
    std::string Control(const std::string& target, const std::string& body = "", bool post = false);
    // "ok", "refuse", "slow&delay=4000", "status&status=401&body=[]&only=/tracks", ...
    void SetMode(const std::string& query) { Control("/mode?set=" + query); }
    json::Value Requests() { return json::Parse(Control("/requests")); }
    json::Value State() { return json::Parse(Control("/state")); }
    void AddRecords(const std::string& json) { Control("/records", json, true); }

  private:
    void stop();

    pid_t pid_ = -1;
    std::string address_;
    int port_ = 0;
    std::string control_;
    std::string serial_;
};

}  // namespace tally::test
