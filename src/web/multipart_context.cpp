// The request context's side of multipart forms: parsing the body of a request and
// finding its files. Kept apart from the parser so the parser builds on its own (fuzzing).
#include "web/multipart.h"

namespace tally::web {

Error ParseMultipartForm(Context& ctx, int64_t maxMemory) {
    if (ctx.GetMultipartForm()) return {};
    std::string boundary;
    if (Error e = MultipartBoundary(ctx.GetRequest().Header("Content-Type"), boundary)) return e;
    auto form = std::make_shared<MultipartForm>();
    MultipartLimits limits;
    limits.MaxMemory = maxMemory;
    if (Error e = ParseMultipart(boundary, ctx.Body(), limits, *form)) return e;
    ctx.SetMultipartForm(std::move(form));
    return {};
}

const FormFile* Context::RequestFormFile(std::string_view key) const {
    const MultipartForm* form = GetMultipartForm();
    if (!form) return nullptr;
    auto it = form->File.find(key);
    if (it == form->File.end() || it->second.empty()) return nullptr;
    return &it->second.front();
}

std::vector<const FormFile*> Context::RequestFormFiles(std::string_view key) const {
    std::vector<const FormFile*> out;
    const MultipartForm* form = GetMultipartForm();
    if (!form) return out;
    auto it = form->File.find(key);
    if (it == form->File.end()) return out;
    for (const FormFile& f : it->second) out.push_back(&f);
    return out;
}

}  // namespace tally::web
