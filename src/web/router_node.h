#pragma once
// The route tree: one node per byte of the fixed pattern text, with a direct table of
// 256 child links, and at most one parameter child per node.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/router.h"

namespace tally::web {

struct RouteNode {
    struct MethodEntry {
        std::string method;
        View view;
        std::string path;  // the full pattern registered for the method here
    };

    std::array<std::unique_ptr<RouteNode>, 256> childs;
    std::unique_ptr<RouteNode> childParam;
    std::string name;
    bool isSlug = false;
    bool isInt = false;
    bool isTail = false;
    std::vector<MethodEntry> methods;  // methodViews and methodPaths, by method

    const MethodEntry* Find(std::string_view method) const {
        for (const auto& m : methods)
            if (m.method == method) return &m;
        return nullptr;
    }

    // Inserts a full pattern; fatal on an empty parameter name or a duplicate view.
    void Insert(std::string_view method, const std::string& pattern, View view);
    // Matches a decoded path and stores the route values into `state`.
    const View* Match(std::string_view method, std::string_view path, ContextState& state) const;
};

}  // namespace tally::web
