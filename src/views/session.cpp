#include "views/session.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/zoned_time.h"
#include "db/sessions.h"
#include "forms/forms.h"
#include "forms/session.h"
#include "log/log.h"
#include "middleware/middleware.h"
#include "password/password.h"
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
    config::Locked cfg;
    return {cfg->SessionCookie.Name, cfg->SessionCookie.Days};
}

web::Error writeUser(server::Context& c) {
    UserAnswer answer;
    {
        config::Locked cfg;
        answer.Username = cfg->Auth.Username;
    }
    return c.WriteOKJSON(answer);
}

const char* const kBrakedText = "Слишком много попыток входа, повторите через минуту";

config::AdminAuth adminAuth() {
    config::Locked cfg;
    return cfg->Auth;
}

// Counts the attempt with the brake before any hash is computed; false when the request was
// refused (and answered with 429).
bool admitAttempt(server::Context& c, const std::string& address, web::Error& answer) {
    switch (TheLoginBrake().Attempt(address, LoginBrake::Clock::now())) {
        case LoginBrake::Verdict::Allowed:
            return true;
        case LoginBrake::Verdict::Tripped:
            log::Printf("Слишком много попыток входа с адреса {}: вход закрыт на минуту", address);
            break;
        case LoginBrake::Verdict::Refused:
            break;
    }
    answer = c.WriteString(429, kBrakedText);
    return false;
}

// The password's verdict, or an answer of 429 when too many hashes wait for their turn.
std::optional<bool> verifyOrRefuse(server::Context& c, const std::string& stored,
                                   const std::string& password, web::Error& answer) {
    std::optional<bool> ok = password::TryVerifyPassword(stored, password);
    if (!ok) answer = c.WriteString(429, kBrakedText);
    return ok;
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
    web::Error answer;
    if (!admitAttempt(c, address, answer)) return answer;
    // User name and password hash are read together, so a login never pairs the new user
    // name with the old password. The hash is verified whatever the user name, so a wrong
    // name costs the same time as a wrong password.
    const config::AdminAuth auth = adminAuth();
    std::optional<bool> passwordOk = verifyOrRefuse(c, auth.Password, form.Password, answer);
    if (!passwordOk) return answer;
    if (!*passwordOk || form.Username != auth.Username) {
        log::Printf("Неудачный вход с адреса {}", address);
        return c.WriteError("Неправильный логин/пароль");
    }
    TheLoginBrake().Succeeded(address);

    db::Session session{.Key = newSessionKey(), .RealIP = c.RequestRealIP()};
    session.Save();
    CookieSettings settings = cookieSettings();
    web::Cookie cookie{.Name = settings.name, .Value = session.Key, .Path = "/"};
    cookie.Expires = config::CookieExpiry(settings.months);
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
        if (!found && c.Session && s.ID == c.Session->ID) {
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
    const std::string address = c.RequestHost().first;
    web::Error answer;
    if (!admitAttempt(c, address, answer)) return answer;
    // Verified outside the configuration lock; the new password is hashed only once the
    // current one is known to be right.
    const std::string verified = adminAuth().Password;
    std::optional<bool> passwordOk = verifyOrRefuse(c, verified, form.Password, answer);
    if (!passwordOk) return answer;
    if (!*passwordOk) {
        log::Printf("Неверный пароль при смене учётных данных с адреса {}", address);
        return c.WriteError("Неверный пароль");
    }
    TheLoginBrake().Succeeded(address);
    std::string newHash = password::HashPassword(form.NewPassword);
    bool changed = false;
    {
        // Changed only if no other change came in meanwhile: of two changes at once only
        // the first still finds the password it verified.
        config::Locked cfg;
        if (cfg->Auth.Password == verified) {
            cfg->Auth.Username = form.Username;
            cfg->Auth.Password = std::move(newHash);
            changed = true;
        }
    }
    if (!changed) return c.WriteError("Неверный пароль");
    config::Save();
    return c.WriteOK();
}

}  // namespace tally::views
