#include "views/smtp.h"

#include "forms/forms.h"
#include "forms/smtp.h"
#include "server/config.h"

namespace tally::views {

web::Error SMTPFetch(server::Context& c) {
    server::SMTPConfig answer;
    {
        server::Locked cfg;
        answer = cfg->SMTP;
    }
    answer.Password.clear();
    return c.WriteOKJSON(answer);
}

web::Error SMTPUpdate(server::Context& c) {
    forms::SMTPData form;
    if (!forms::Read(c, form)) return c.WriteError("Неверные данные");
    {
        server::Locked cfg;
        cfg->SMTP.Username = form.Username;
        cfg->SMTP.Server = form.Server;
        if (!form.Password.empty()) cfg->SMTP.Password = form.Password;
    }
    server::Save();
    return c.WriteOK();
}

}  // namespace tally::views
