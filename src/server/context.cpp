/*
 * Turns registered handler values into framework handlers, trying View, then Viewer, then the
 * framework's own converter. A Viewer's AsView runs once, at conversion, not per request.
 */
#include "server/context.h"

namespace tally::server {

web::View webView(View view) {
    return [view = std::move(view)](web::Context& c) { return WithServerContext(c, view); };
}

web::View ConvertView(const web::HandlerValue& value) {
    if (const View* view = value.Func<View>()) return webView(*view);
    if (auto viewer = value.Object<Viewer>()) return webView(viewer->AsView());
    return web::DefaultViewConverter(value);
}

web::Router NewRouter() {
    return web::Router(ConvertView);
}

}  // namespace tally::server
