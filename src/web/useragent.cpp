/*
 * Turns a User-Agent header into a client name, an operating system and a kind of device. Parse
 * copies the header, and tokenize cuts the copy into products and comments that the later steps
 * search. The system is looked for first, then bots, and a browser only when no bot was found.
 * That order matters: the bot search clears device flags set by the system search, and the desktop
 * flag depends on both. A request's header is parsed when first asked for, and the result stays in
 * the request's state.
 */
#include "web/useragent.h"

#include <algorithm>

#include "web/context.h"
#include "web/context_state.h"
#include "web/pool.h"

namespace tally::web {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Folds ASCII letters only, on both sides, so the result does not depend on the locale.
bool containsFold(std::string_view text, std::string_view word) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), word.begin(), word.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// Calls fn for every ";"-separated item of a comment, trimmed.
template <class Fn>
void forEachItem(std::string_view comment, Fn&& fn) {
    // An empty piece between two semicolons reaches fn as an empty item, but a semicolon at the
    // very end adds none. fn cannot stop the loop, so callers that want the first match must check
    // for themselves.
    while (!comment.empty()) {
        size_t semi = comment.find(';');
        fn(trim(comment.substr(0, semi)));
        if (semi == std::string_view::npos) break;
        comment.remove_prefix(semi + 1);
    }
}

std::string_view windowsVersion(std::string_view nt) {
    struct Known {
        std::string_view nt, name;
    };
    static constexpr Known known[] = {{"10.0", "10"}, {"6.3", "8.1"},   {"6.2", "8"},
                                      {"6.1", "7"},   {"6.0", "Vista"}, {"5.1", "XP"}};
    for (auto& k : known) {
        if (k.nt == nt) return k.name;
    }
    // A version outside the table is passed on as sent, so "5.2" stays "5.2".
    return nt;
}

}  // namespace

void UserAgent::Parse(std::string_view header) {
    // Product, comment, name and version views point into raw_ or at literals, so this assignment
    // invalidates what an earlier Parse handed out.
    raw_.assign(header);
    // Only the counts are reset. Entries of the previous header stay in the arrays, so loops must
    // stop at the counts.
    productCount_ = commentCount_ = 0;
    name_ = version_ = os_ = {};
    osVersion_.clear();
    mobile_ = tablet_ = desktop_ = bot_ = false;
    tokenize();
    findOS();
    findBot();
    if (!bot_) findBrowser();
    desktop_ = !mobile_ && !tablet_ && !bot_ &&
               (os_ == "Windows" || os_ == "macOS" || os_ == "Linux" || os_ == "ChromeOS");
}

// Splits the header into products ("Name/Version") and comments ("(...)", nested
// parentheses kept inside).
void UserAgent::tokenize() {
    std::string_view s = raw_;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ') {
            ++i;
        } else if (s[i] == '(') {
            // "(a (b) c)" gives the comment "a (b) c". If the closing parenthesis is missing, j
            // runs to the end and the rest of the header becomes the comment.
            size_t depth = 0, j = i;
            for (; j < s.size(); ++j) {
                if (s[j] == '(') ++depth;
                if (s[j] == ')' && --depth == 0) break;
            }
            // Comments beyond the array's four are dropped, yet i still moves past them, so that
            // products behind them are found.
            if (commentCount_ < comments_.size())
                comments_[commentCount_++] = s.substr(i + 1, j - i - 1);
            i = j + 1;
        } else {
            size_t j = s.find_first_of(" (", i);
            // For the last token j is npos, and substr cuts the oversized length at the end of the
            // header.
            std::string_view token = s.substr(i, j - i);
            size_t slash = token.find('/');
            if (productCount_ < products_.size()) {
                // "Chrome/120.0" becomes name "Chrome" with version "120.0"; "Mobile" has no slash
                // and gets an empty version.
                products_[productCount_++] = {
                    token.substr(0, slash),
                    slash == std::string_view::npos ? "" : token.substr(slash + 1)};
            }
            i = j == std::string_view::npos ? s.size() : j;
        }
    }
}

// The match is exact and case-sensitive, and the first of several equal names wins.
const UserAgent::Product* UserAgent::product(std::string_view name) const {
    for (size_t i = 0; i < productCount_; ++i) {
        if (products_[i].name == name) return &products_[i];
    }
    return nullptr;
}

// The version is a string of its own because its underscores are replaced: "10_15_7" becomes
// "10.15.7", while raw_ stays as sent.
void UserAgent::setOSVersion(std::string_view text) {
    osVersion_.assign(text);
    std::replace(osVersion_.begin(), osVersion_.end(), '_', '.');
}

void UserAgent::findOS() {
    // Only the first comment is searched for the system; without one, the system and device flags
    // stay unset.
    if (commentCount_ == 0) return;
    bool android = false;
    forEachItem(comments_[0], [&](std::string_view item) {
        auto after = [&](std::string_view prefix, std::string_view end = "") {
            std::string_view rest = item.substr(prefix.size());
            return end.empty() ? rest : rest.substr(0, rest.find(end));
        };
        if (item.starts_with("Windows Phone")) {
            os_ = "Windows Phone";
            mobile_ = true;
        } else if (item.starts_with("Windows NT ") && os_.empty()) {
            os_ = "Windows";
            osVersion_.assign(windowsVersion(after("Windows NT ")));
        } else if (item == "iPhone" || item == "iPod" || item == "iPad") {
            // The device item must come before the "CPU ..." item, whose branches ask for os_ to
            // be "iOS" already.
            os_ = "iOS";
            (item == "iPad" ? tablet_ : mobile_) = true;
        } else if (item.starts_with("CPU iPhone OS ") && os_ == "iOS") {
            setOSVersion(after("CPU iPhone OS ", " "));
        } else if (item.starts_with("CPU OS ") && os_ == "iOS") {
            setOSVersion(after("CPU OS ", " "));
        } else if (item == "Macintosh" && os_.empty()) {
            os_ = "macOS";
        } else if (item.starts_with("Intel Mac OS X ") && os_ == "macOS") {
            setOSVersion(after("Intel Mac OS X "));
        } else if (item.starts_with("Android")) {
            // Overrides an earlier match on purpose: in "Linux; Android 13" the first item has
            // already set "Linux". "CrOS" after "X11" works the same way.
            os_ = "Android";
            android = true;
            setOSVersion(trim(after("Android")));
        } else if (item.starts_with("CrOS")) {
            os_ = "ChromeOS";
        } else if ((item == "X11" || item.starts_with("Linux")) && os_.empty()) {
            os_ = "Linux";
        }
    });
    // The word can be a product, as in "Mobile Safari/537.36", or an item of the comment, as in
    // "Android 13; Mobile", so both places are checked.
    if (android) {
        // Android phones say "Mobile"; tablets do not.
        bool mobileToken = product("Mobile") || containsFold(comments_[0], "mobile");
        mobile_ = mobileToken;
        tablet_ = !mobileToken;
    }
}

void UserAgent::findBot() {
    auto botty = [](std::string_view s) {
        return containsFold(s, "bot") || containsFold(s, "spider") || containsFold(s, "crawl") ||
               containsFold(s, "slurp");
    };
    for (size_t i = 0; i < commentCount_ && !bot_; ++i) {
        forEachItem(comments_[i], [&](std::string_view item) {
            // Items starting with "+http" are skipped because a link may itself contain "bot" and
            // would become the name. The bot_ test keeps the first match, as the remaining items
            // are still visited.
            if (bot_ || !botty(item) || item.starts_with("+http")) return;
            size_t slash = item.find('/');
            bot_ = true;
            name_ = item.substr(0, slash);
            version_ = slash == std::string_view::npos ? "" : item.substr(slash + 1);
        });
    }
    for (size_t i = 0; i < productCount_ && !bot_; ++i) {
        if (botty(products_[i].name)) {
            bot_ = true;
            name_ = products_[i].name;
            version_ = products_[i].version;
        }
    }
    // A crawler may send a phone's system text, which findOS has already counted as a phone or
    // tablet.
    if (bot_) mobile_ = tablet_ = false;
}

void UserAgent::findBrowser() {
    struct Known {
        std::string_view token, name;
    };
    // Most specific first: Chromium-based browsers also send "Chrome" and "Safari".
    static constexpr Known known[] = {
        {"Edg", "Edge"},
        {"EdgA", "Edge"},
        {"EdgiOS", "Edge"},
        {"Edge", "Edge"},
        {"OPR", "Opera"},
        {"YaBrowser", "Yandex Browser"},
        {"SamsungBrowser", "Samsung Browser"},
        {"Firefox", "Firefox"},
        {"FxiOS", "Firefox"},
        {"CriOS", "Chrome"},
        {"Chrome", "Chrome"},
    };
    // Table order decides, not header order: with both "Chrome/120.0" and "Edg/120.0" present,
    // "Edg" is tried first and the name is "Edge".
    for (auto& k : known) {
        if (const Product* p = product(k.token)) {
            name_ = k.name;
            version_ = p->version;
            return;
        }
    }
    if (product("Safari")) {
        name_ = "Safari";
        // Safari's release is in the separate "Version" product; the number after "Safari/" is a
        // WebKit build.
        if (const Product* v = product("Version")) version_ = v->version;
        return;
    }
    // Internet Explorer: "MSIE 10.0" up to version 10, "Trident/7.0; rv:11.0" after it.
    bool trident = product("Trident") != nullptr;
    for (size_t i = 0; i < commentCount_ && name_.empty(); ++i) {
        forEachItem(comments_[i], [&](std::string_view item) {
            if (item.starts_with("MSIE ")) {
                version_ = item.substr(5);
            } else if (item.starts_with("Trident/")) {
                trident = true;
            } else if (item.starts_with("rv:") && trident && version_.empty()) {
                version_ = item.substr(3);
            } else {
                return;
            }
            // A "Trident/" item alone gives no version, so the name stays empty and the search
            // goes on to a later "rv:" item.
            if (!version_.empty()) name_ = "Internet Explorer";
        });
    }
    if (!name_.empty()) return;
    version_ = {};
    if (productCount_ > 0) {
        // "curl/8.5.0" ends here as "curl" with "8.5.0"; an empty header leaves both empty.
        name_ = products_[0].name;
        version_ = products_[0].version;
    }
}

UserAgent& Context::RequestUserAgent() {
    ContextState& s = State();
    if (!s.userAgent) {
        s.userAgent = Pool<UserAgent>::Instance().Take();
        s.userAgent->Parse(s.request.Header("User-Agent"));
    }
    return *s.userAgent;
}

}  // namespace tally::web
