#include "routes/groups.h"

namespace tally::routes {

// The mail-settings routes are not served yet.
void smtpRoutes(web::Router& api) {}

}  // namespace tally::routes
