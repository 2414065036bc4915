// What the server does with a request head before any handler sees it: the parser's own
// refusals, request bodies whose end the parser would get wrong, and the target split
// into its decoded path and raw query.
#include <string>
#include <string_view>
#include <vector>

#include "web/request_data.h"

namespace tally::web {

size_t PutRequestBytes(RequestParser& parser, std::string_view bytes,
                       boost::system::error_code& ec) {
    size_t used = 0;
    ec = GuardedParse([&] {
        boost::system::error_code putError;
        used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), putError);
        return putError;
    });
    return used;
}

int HeadErrorStatus(const boost::system::error_code& ec) {
    if (!ec) return 0;
    if (ec == http::error::header_limit) return 431;
    // Beast's own parse errors; the end of the stream or a partial head gets no answer.
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
        return 400;
    return 0;
}

namespace {

// The codings of every Transfer-Encoding field in order, without parameters; empty names
// (",," or an empty field) are kept, as they make the field malformed.
std::vector<std::string_view> transferCodings(const BeastRequest& message) {
    std::vector<std::string_view> out;
    auto [first, last] = message.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        std::string_view list(field->value().data(), field->value().size());
        while (true) {
            size_t comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            item = item.substr(0, item.find(';'));
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                item.remove_suffix(1);
            out.push_back(item);
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return out;
}

bool registeredCoding(std::string_view name) {
    for (std::string_view known :
         {"chunked", "compress", "deflate", "gzip", "identity", "x-compress", "x-gzip"})
        if (EqualFold(name, known)) return true;
    return false;
}

}  // namespace

int FramingRefusal(const BeastRequest& message) {
    std::vector<std::string_view> codings = transferCodings(message);
    if (codings.empty()) return 0;
    if (message.version() < 11) return 400;
    for (std::string_view c : codings) {
        if (c.empty()) return 400;
        if (!registeredCoding(c)) return 501;
    }
    int chunked = 0;
    for (std::string_view c : codings) chunked += EqualFold(c, "chunked");
    if (chunked != 1 || !EqualFold(codings.back(), "chunked")) return 400;
    // Only "chunked" is decoded; a body compressed beneath it would reach handlers as it is.
    return codings.size() == 1 ? 0 : 501;
}

bool ParseTarget(std::string_view target, std::string& path, std::string_view& rawQuery) {
    rawQuery = {};
    if (target == "*") {
        path.assign(1, '*');
        return true;
    }
    // Absolute form: "http://host/path?query".
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
            size_t slash = target.find_first_of("/?", scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            if (target.front() == '?') return false;
            break;
        }
    }
    if (target.empty() || target.front() != '/') return false;
    size_t q = target.find('?');
    if (q != std::string_view::npos) {
        rawQuery = target.substr(q + 1);
        target = target.substr(0, q);
    }
    // Decoded in place of the previous request's path, keeping its storage.
    path.clear();
    for (size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        if (c != '%') {
            path.push_back(c);
            continue;
        }
        if (i + 2 >= target.size()) return false;
        auto hex = [](char h) {
            if (h >= '0' && h <= '9') return h - '0';
            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
            return -1;
        };
        int hi = hex(target[i + 1]), lo = hex(target[i + 2]);
        if (hi < 0 || lo < 0) return false;
        path.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

}  // namespace tally::web
