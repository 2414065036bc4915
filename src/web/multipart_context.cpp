// The request context's side of multipart forms: parsing the body of a request and
// finding its files. Kept apart from the parser so the parser builds on its own (fuzzing).
#include <stdexcept>
#include <string>

#include "web/multipart.h"

namespace tally::web {

Error ParseMultipartForm(Context& ctx, int64_t maxMemory, int64_t maxBody) {
    if (ctx.GetMultipartForm()) return {};
    std::string boundary;
    if (Error e = MultipartBoundary(ctx.GetRequest().Header("Content-Type"), boundary)) return e;
    auto form = std::make_shared<MultipartForm>();
    MultipartLimits limits;
    limits.MaxMemory = maxMemory;
    // The parser turns the reader's exception into its error and removes the files.
    Reader body = [read = ctx.Body(), left = maxBody, maxBody](char* buf, size_t len) mutable {
        size_t n = read(buf, len);
        if (int64_t(n) > left)
            throw std::length_error("body larger than " + std::to_string(maxBody) + " bytes");
        left -= int64_t(n);
        return n;
    };
    if (Error e = ParseMultipart(boundary, body, limits, *form)) return e;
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
