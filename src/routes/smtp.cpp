/*
 * Serves the SMTP settings at the single path "/smtp": GET reads them, PUT changes them.
 */
#include "views/smtp.h"

#include "routes/groups.h"
#include "server/context.h"

namespace tally::routes {

void smtpRoutes(web::Router& api) {
    web::Router smtp = api.Fork("/smtp");
    smtp.Get("", server::View(views::SMTPFetch));
    smtp.Put("", server::View(views::SMTPUpdate));
}

}  // namespace tally::routes
