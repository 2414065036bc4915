/*
 * Builds a tree of route patterns and finds the view for a request path in it. Insert follows or
 * creates one link per fixed byte and a parameter child at a marker, then stores the view on the
 * last node under its method. Match goes down the same links through matchRec, putting parameter
 * values into the ContextState on the way. The returned pointer leads into a node's methods
 * vector, so a later Insert ending at that node can invalidate it.
 */
#include "web/router_node.h"

#include <charconv>

#include "log/log.h"
#include "web/context_state.h"

namespace tally::web {

namespace {

bool isMarker(char c) {
    return c == ':' || c == '#' || c == '*';
}

// Base-10 signed 64-bit, with an optional sign; the whole text must parse.
bool parseInt64(std::string_view text, int64_t& out) {
    // from_chars accepts a minus but no plus, so the plus is cut off here: "+7" gives 7, while
    // "+-7" must be refused before it parses as -7.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return false;
    }
    if (text.empty()) return false;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size();
}

bool setValue(const RouteNode& node, std::string_view value, ContextState& state) {
    if (node.isInt) {
        int64_t n = 0;
        bool ok = parseInt64(value, n);
        state.SetRouteNumber(node.name, n);
        return ok;
    }
    state.SetRouteText(node.name, value);
    return true;
}

const View* matchRec(const RouteNode* node, std::string_view method, std::string_view path,
                     size_t pos, ContextState& state) {
    const RouteNode* param = nullptr;
    size_t paramPos = 0;
    while (pos < path.size()) {
        // Noted before the fixed link is tried, because fixed text wins: with "/a/:x" and
        // "/a/new", the path "/a/news" follows "new", breaks off at "s" and returns to position 3,
        // giving x = "news".
        if (node->childParam) {
            param = node->childParam.get();
            paramPos = pos;
        }
        if (const RouteNode* next = node->childs[static_cast<unsigned char>(path[pos])].get()) {
            node = next;
            ++pos;
            continue;
        }
        // The fixed walk broke off: only the deepest parameter passed is tried.
        if (!param) return nullptr;
        if (param->isTail) {
            size_t q = path.find('?', paramPos);
            state.routeTail = path.substr(paramPos, q == std::string_view::npos ? q : q - paramPos);
            node = param;
            break;
        }
        // The value stops before the next slash, and matching resumes at that slash below the
        // parameter node; text that does not parse for an integer parameter fails the whole match.
        size_t end = path.find('/', paramPos);
        if (end == std::string_view::npos) end = path.size();
        if (!setValue(*param, path.substr(paramPos, end - paramPos), state)) return nullptr;
        return matchRec(param, method, path, end, state);
    }
    const RouteNode::MethodEntry* entry = node->Find(method);
    state.routePath = entry ? std::string_view(entry->path) : std::string_view();
    return entry ? &entry->view : nullptr;
}

}  // namespace

void RouteNode::Insert(std::string_view method, const std::string& pattern, View view) {
    RouteNode* node = this;
    size_t i = 0;
    while (i < pattern.size()) {
        char c = pattern[i];
        if (!isMarker(c)) {
            auto& child = node->childs[static_cast<unsigned char>(c)];
            if (!child) child = std::make_unique<RouteNode>();
            node = child.get();
            ++i;
            continue;
        }
        size_t end = pattern.find('/', i);
        if (end == std::string::npos) end = pattern.size();
        if (!node->childParam) node->childParam = std::make_unique<RouteNode>();
        node = node->childParam.get();
        if (c == '*') {
            node->isTail = true;
        } else {
            // For "/a/:id/b" the marker is at 3 and the slash at 6, so the name is the two bytes
            // from 4, "id".
            std::string_view name = std::string_view(pattern).substr(i + 1, end - i - 1);
            if (name.empty()) log::Fatal("empty router param");
            node->name = name;
            (c == ':' ? node->isSlug : node->isInt) = true;
        }
        // A tail consumes the rest of the path, so pattern text after the star never enters the
        // tree.
        if (node->isTail) break;
        i = end;
    }
    if (node->Find(method)) log::Fatal(fmt::format("view already exists: {} {}", method, pattern));
    node->methods.push_back({std::string(method), std::move(view), pattern});
}

const View* RouteNode::Match(std::string_view method, std::string_view path,
                             ContextState& state) const {
    return matchRec(this, method, path, 0, state);
}

}  // namespace tally::web
