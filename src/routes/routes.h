#pragma once
// The server's route table, built once at start-up and then only read.
#include <string>
#include <vector>

#include "web/router.h"

namespace tally::routes {

// A router with every route: Logging, Recover, CSRF and Session around all of them
// (outermost first), the not-found handler, the files, the page at "/", and under "/api"
// the session routes (the login without a login, the rest behind AuthRequired) followed
// by the mail, report, counter and live routes, all behind AuthRequired; the public display
// pages outside "/api".
web::Router Routes();

// Every route of Routes() as "<method> <pattern>", in the order registered.
std::vector<std::string> RouteList();

}  // namespace tally::routes
