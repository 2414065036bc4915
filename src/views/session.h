#pragma once
// The session and account endpoints under "/api/session": login and logout, who is logged
// in, the open sessions, and the administrator's credentials. Every one but SessionLogin
// runs behind AuthRequired, so it finds the request's session in the context.
#include "server/context.h"

namespace tally::views {

// GET /api/session: {"Username": the administrator's user name}.
web::Error SessionFetch(server::Context& c);
// POST /api/session/login: a new session and its cookie, then as SessionFetch; a request
// already logged in gets that answer at once.
web::Error SessionLogin(server::Context& c);
// POST /api/session/logout: deletes the request's session and clears the cookie.
web::Error SessionLogout(server::Context& c);
// GET /api/session/all: {"sessionIdx": the request's own place, "sessions": client
// addresses, newest first}.
web::Error SessionsList(server::Context& c);
// DELETE /api/session/others: deletes every session but the request's own.
web::Error SessionsCloseOthers(server::Context& c);
// PUT /api/session/auth: a new user name and password, given the current password.
web::Error SessionAuthEdit(server::Context& c);

// The length of a session key.
inline constexpr size_t kSessionKeyLength = 32;

}  // namespace tally::views
