#include "views/session.h"

#include <chrono>
#include <string>
#include <vector>

#include "db/sessions.h"
#include "forms/forms.h"
#include "forms/session.h"
#include "middleware/middleware.h"
#include "server/config.h"
#include "server/password.h"
#include "toolbox/rand.h"
#include "views/login_brake.h"

namespace tally::views {
namespace {

struct UserAnswer {
    std::string Username;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"Username", &UserAnswer::Username}};
    }
};

struct SessionsAnswer {
    int64_t sessionIdx = 0;
    std::vector<std::string> sessions;
    static constexpr auto jsonFields() {
        return std::tuple{json::Field{"sessionIdx", &SessionsAnswer::sessionIdx},
                          json::Field{"sessions", &SessionsAnswer::sessions}};
    }
};

struct CookieSettings {
    std::string name;
    int months = 0;
};

CookieSettings cookieSettings() {
    server::Locked cfg;
    return {cfg->SessionCookie.Name, cfg->SessionCookie.Days};
}

web::Error writeUser(server::Context& c) {
    UserAnswer answer;
    {
        server::Locked cfg;
        answer.Username = cfg->Auth.Username;
    }
    return c.WriteOKJSON(answer);
}

// User name and password hash are read together, so a login never pairs the new user name
// with the old password; the slow hash check runs after the lock is released.
bool credentialsMatch(const forms::SessionLogin& form) {
    server::AdminAuth auth;
    {
        server::Locked cfg;
        auth = cfg->Auth;
    }
    return form.Username == auth.Username && server::VerifyPassword(auth.Password, form.Password);
}

std::string newSessionKey() {
    std::string key(kSessionKeyLength, '\0');
    toolbox::RandBytesTo(std::span<char>(key));
    return key;
}

}  // namespace

web::Error SessionFetch(server::Context& c) {
    return writeUser(c);
}

web::Error SessionLogin(server::Context& c) {
    if (c.IsAuth) return writeUser(c);
    forms::SessionLogin form;
    if (!forms::Read(c, form)) return c.WriteBadRequest();
    // Keyed by the connection's address: the forwarding headers are the client's to choose.
    const std::string address = c.RequestHost().first;
    LoginBrake& brake = TheLoginBrake();
    if (brake.Braked(address, LoginBrake::Clock::now()))
        return c.WriteString(429, "Слишком много попыток входа, повторите через минуту");
    if (!credentialsMatch(form)) {
        brake.Failed(address, LoginBrake::Clock::now());
        return c.WriteError("Неправильный логин/пароль");
    }
    brake.Succeeded(address);

    db::Session session{.Key = newSessionKey(), .RealIP = c.RequestRealIP()};
    session.Save();
    CookieSettings settings = cookieSettings();
    web::Cookie cookie{.Name = settings.name, .Value = session.Key, .Path = "/"};
    cookie.Expires = middleware::CookieExpiry(settings.months);
    cookie.HttpOnly = true;
    c.SetCookie(cookie);
    c.IsAuth = true;
    c.Session = std::move(session);
    return writeUser(c);
}

web::Error SessionLogout(server::Context& c) {
    if (c.Session) c.Session->Delete();
    web::Cookie cookie{.Name = cookieSettings().name, .Path = "/"};
    cookie.Expires = std::chrono::sys_seconds{};
    cookie.MaxAge = -1;
    cookie.HttpOnly = true;
    c.SetCookie(cookie);
    return c.WriteOK();
}

web::Error SessionsList(server::Context& c) {
    SessionsAnswer answer;
    bool found = false;
    for (const db::Session& s : db::SessionsAll()) {
        if (!found && c.Session && s.Key == c.Session->Key) {
            answer.sessionIdx = int64_t(answer.sessions.size());
            found = true;
        }
        answer.sessions.push_back(s.RealIP);
    }
    return c.WriteOKJSON(answer);
}

web::Error SessionsCloseOthers(server::Context& c) {
    if (c.Session) c.Session->DeleteOthers();
    return c.WriteOK();
}

web::Error SessionAuthEdit(server::Context& c) {
    forms::SessionEdit form;
    if (!forms::Read(c, form)) return c.WriteError("Введите необходимые данные");
    // Hashed before the lock is taken; the check of the current password and the change
    // happen under one holding, so two changes at once cannot both pass the check.
    std::string newHash = server::HashPassword(form.NewPassword);
    bool changed = false;
    {
        server::Locked cfg;
        if (server::VerifyPassword(cfg->Auth.Password, form.Password)) {
            cfg->Auth.Username = form.Username;
            cfg->Auth.Password = std::move(newHash);
            changed = true;
        }
    }
    if (!changed) return c.WriteError("Неверный пароль");
    server::Save();
    return c.WriteOK();
}

}  // namespace tally::views
