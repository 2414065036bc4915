// What the server does with a request head before any handler sees it: the parser's own
// refusals, and request bodies whose end the parser would get wrong.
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

}  // namespace tally::web
