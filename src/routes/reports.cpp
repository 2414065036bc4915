#include "routes/groups.h"

namespace tally::routes {

// The report routes are not served yet.
void reportsRoutes(web::Router& api) {}

}  // namespace tally::routes
