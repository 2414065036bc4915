#pragma once
// The mail-settings endpoints under "/api/smtp", behind AuthRequired.
#include "server/context.h"

namespace tally::views {

// GET /api/smtp: {"Username", "Password": always "", "Server"}; the password stays here.
web::Error SMTPFetch(server::Context& c);
// PUT /api/smtp: new settings; an empty password keeps the stored one.
web::Error SMTPUpdate(server::Context& c);

}  // namespace tally::views
