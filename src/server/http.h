#pragma once
// The HTTP server of tallyd: serves a router on all IPv4 interfaces.
#include <string_view>

#include "web/router.h"

namespace tally::server {

// Serves `router` on "0.0.0.0:" + port with read, write and idle time-outs of one hour,
// after the log line "serve http on <address>". Does not return; a port that cannot be
// listened on ends the program with the listener's error.
void RunServer(web::Router& router, std::string_view port);

// Serves `router` on 127.0.0.1:`port` from threads of its own, after the log line "serve
// http on <address>"; a port that cannot be listened on ends the program. The router must
// live until the process ends.
void StartLocalServer(web::Router& router, std::string_view port);

}  // namespace tally::server
