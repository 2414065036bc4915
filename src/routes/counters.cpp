#include "routes/groups.h"

namespace tally::routes {

// The counter and room routes are not served yet.
void countersRoutes(web::Router& api) {}

}  // namespace tally::routes
