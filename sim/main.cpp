// tallyd-sim: a simulated visitor counter for tests and development. See --help.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "device.h"
#include "https.h"
#include "options.h"
#include "tls.h"

int main(int argc, char** argv) {
    using namespace tally::sim;
    std::signal(SIGPIPE, SIG_IGN);  // a viewer that goes away must not end the device
    Options options = ParseOptions(argc, argv);
    try {
        Device device(options);
        auto tls = MakeSelfSignedContext();
        std::unique_ptr<HttpsServer> server;
        try {
            server = std::make_unique<HttpsServer>(device, tls, options.address, options.port);
        } catch (const boost::system::system_error& e) {
            std::fprintf(stderr, "tallyd-sim: cannot listen on %s:%d: %s\n",
                         options.address.c_str(), options.port, e.code().message().c_str());
            return 1;
        }
        HttpsServer& https = *server;
        // Installed before the control server starts: its thread may change the mode at once.
        device.OnModeChange([&](const Mode& mode) { https.SetRefusing(mode.name == "refuse"); });
        std::unique_ptr<ControlServer> control;
        if (options.control)
            control = std::make_unique<ControlServer>(device, options.controlAddress,
                                                      options.controlPort);
        if (options.mode.name == "refuse") https.SetRefusing(true);

        std::printf("listening https://%s:%d/countersign", options.address.c_str(), https.Port());
        if (control)
            std::printf(" control http://%s:%d", options.controlAddress.c_str(), control->Port());
        std::printf(" serial %s\n", device.Serial().c_str());
        std::fflush(stdout);
        for (;;) pause();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tallyd-sim: %s\n", e.what());
        return 1;
    }
}
