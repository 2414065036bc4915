/*
 * Reads and replaces the mail settings in the shared configuration, holding its lock only while
 * fields are copied; answering and saving happen after it is released.
 */
#include "views/smtp.h"

#include "config/config.h"
#include "forms/forms.h"
#include "forms/smtp.h"

namespace tally::views {

web::Error SMTPFetch(server::Context& c) {
    config::SMTPConfig answer;
    {
        config::Locked cfg;
        answer = cfg->SMTP;
    }
    // Blanked in the copy only, so the stored password is untouched.
    answer.Password.clear();
    return c.WriteOKJSON(answer);
}

web::Error SMTPUpdate(server::Context& c) {
    forms::SMTPData form;
    if (!forms::Read(c, form)) return c.WriteError("Неверные данные");
    {
        config::Locked cfg;
        cfg->SMTP.Username = form.Username;
        cfg->SMTP.Server = form.Server;
        if (!form.Password.empty()) cfg->SMTP.Password = form.Password;
    }
    config::Save();
    return c.WriteOK();
}

}  // namespace tally::views
