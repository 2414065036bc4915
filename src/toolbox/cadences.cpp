/*
 * Reads a comma-separated list of "name=duration" items into a Cadences value and keeps the set
 * the process uses. The table kNames ties each name to its member and serves both reading and
 * describing. SetCadences has to run before threads call TheCadences, since no lock protects the
 * set.
 */
#include "toolbox/cadences.h"

#include <array>
#include <charconv>
#include <stdexcept>
#include <utility>

namespace tally::toolbox {
namespace {

using ms = Cadences::ms;

// A member without an entry here can neither be set from text nor appear in DescribeChanged.
constexpr std::array<std::pair<std::string_view, ms Cadences::*>, 9> kNames{{
    {"login_brake", &Cadences::loginBrake},
    {"config_save", &Cadences::configSave},
    {"live_tick", &Cadences::liveTick},
    {"live_gather", &Cadences::liveGather},
    {"delivery_retry", &Cadences::deliveryRetry},
    {"compaction_pass", &Cadences::compactionPass},
    {"report_pass", &Cadences::reportPass},
    {"report_send_pause", &Cadences::reportSendPause},
    {"collect_pause", &Cadences::collectPause},
}};

// Set at start before the threads that read it exist (their start orders the write before
// every read), so it needs no lock.
Cadences& current() {
    static Cadences c;
    return c;
}

// A unit is required: "250ms" gives 250 and "2s" gives 2000, while "5" and "1.5s" throw. Seconds
// and minutes are limited to one day. The exception's text stays empty because setOne replaces it.
ms parseDuration(std::string_view text) {
    int64_t n = 0;
    const char* end = text.data() + text.size();
    auto [rest, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || n < 0 || rest == text.data()) throw std::invalid_argument("");
    const std::string_view unit(rest, static_cast<size_t>(end - rest));
    if (unit == "ms") return ms(n);
    if (unit == "s" && n <= 86400) return ms(n * 1000);
    if (unit == "m" && n <= 1440) return ms(n * 60000);
    throw std::invalid_argument("");
}

void setOne(Cadences& c, std::string_view item) {
    const size_t eq = item.find('=');
    for (const auto& [name, member] : kNames) {
        // Names must match exactly, blanks included; an item without "=" matches none and ends in
        // the throw below.
        if (eq == std::string_view::npos || item.substr(0, eq) != name) continue;
        try {
            c.*member = parseDuration(item.substr(eq + 1));
            return;
        } catch (const std::invalid_argument&) {
            break;
        }
    }
    throw std::invalid_argument("TALLYD_TEST_TIMES: cannot read \"" + std::string(item) + "\"");
}

}  // namespace

// Members not named keep their defaults, empty items are skipped, and a repeated name takes its
// last value. The first unreadable item throws.
Cadences ParseCadences(std::string_view text) {
    Cadences c;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        if (!item.empty()) setOne(c, item);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return c;
}

// Gives an empty text when nothing differs from the defaults; a live_tick changed to two seconds
// reads "live_tick=2000ms".
std::string DescribeChanged(const Cadences& c) {
    const Cadences defaults;
    std::string out;
    for (const auto& [name, member] : kNames) {
        if (c.*member == defaults.*member) continue;
        if (!out.empty()) out += ' ';
        out += std::string(name) + "=" + std::to_string((c.*member).count()) + "ms";
    }
    return out;
}

const Cadences& TheCadences() {
    return current();
}

void SetCadences(const Cadences& c) {
    current() = c;
}

}  // namespace tally::toolbox
