/*
 * Runs a router behind a web::Server, either blocking the caller on all interfaces or on a
 * detached thread for the loopback address.
 */
#include "server/http.h"

#include <string>
#include <thread>

#include "log/log.h"
#include "web/server.h"

namespace tally::server {

void RunServer(web::Router& router, std::string_view port) {
    std::string address = "0.0.0.0:" + std::string(port);
    web::ServerOptions options;
    options.ReadTimeout = options.WriteTimeout = options.IdleTimeout = std::chrono::seconds(3600);
    web::Server server(address, router, options);
    log::Printf("serve http on {}", address);
    if (web::Error e = server.ListenAndServe()) log::Fatal(e.Message());
    // Reached when serving stops without an error, which also ends the program.
    log::Fatal("http: server closed");
}

void StartLocalServer(web::Router& router, std::string_view port) {
    std::string address = "127.0.0.1:" + std::string(port);
    auto* server = new web::Server(address, router);  // serves until the process ends
    // Listening starts before the thread does, so a port error is reported from the caller's
    // thread.
    if (web::Error e = server->Listen()) log::Fatal(e.Message());
    log::Printf("serve http on {}", address);
    std::thread([server] { server->Serve(); }).detach();
}

}  // namespace tally::server
