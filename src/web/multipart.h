#pragma once
// Streaming parser of multipart/form-data bodies. The body is pulled through a Reader in
// pieces and never held whole: plain values and small files stay in memory, and once a
// form's files exceed its memory limit, every further file byte goes to a temporary file.
// The temporary files belong to the form and are removed with it (for a request: when the
// request ends).
//
//   if (web::Error e = web::ParseMultipartForm(ctx, 50 << 20)) return ctx.WriteBadRequest();
//   const web::FormFile* file = ctx.RequestFormFile("file");
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"
#include "web/headers.h"

namespace tally::web {

// One uploaded file: its name as sent (reduced to its last path element), the part's
// headers and the content, in memory or in a temporary file owned by the form.
struct FormFile {
    std::string Filename;
    Headers Header;
    int64_t Size = 0;

    FormFile() = default;
    FormFile(FormFile&&) = default;
    FormFile& operator=(FormFile&&) = default;
    FormFile(const FormFile&) = delete;
    FormFile& operator=(const FormFile&) = delete;

    bool InMemory() const { return tempPath_.empty(); }
    // The content when it is held in memory; empty otherwise.
    std::string_view Content() const { return content_; }
    // The temporary file holding the content; empty when it is in memory.
    const std::string& TempPath() const { return tempPath_; }

    // A reader over the content from its start; each call gives an independent reader.
    Error Open(Reader& out) const;
    // The whole content (reads the temporary file when there is one).
    Error ReadAll(std::string& out) const;

  private:
    friend class MultipartParser;
    std::string content_;
    std::string tempPath_;
};

struct MultipartForm {
    std::map<std::string, std::vector<std::string>, std::less<>> Value;
    std::map<std::string, std::vector<FormFile>, std::less<>> File;

    MultipartForm() = default;
    MultipartForm(const MultipartForm&) = delete;
    MultipartForm& operator=(const MultipartForm&) = delete;
    ~MultipartForm() { RemoveAll(); }

    // The first value under the key, empty when there is none.
    std::string_view FirstValue(std::string_view key) const;
    // Removes the temporary files; the files' contents are gone afterwards.
    void RemoveAll();
};

struct MultipartLimits {
    // Bytes of file content kept in memory for the whole form; the rest spills to disk.
    // Plain values may take this much plus kValueAllowance more before the form is refused.
    int64_t MaxMemory = 32 << 20;
    int MaxParts = 1000;
    size_t MaxHeaderBytes = 64 << 10;  // per part
    std::string TempDir;               // empty: the system's temporary directory
};

inline constexpr int64_t kValueAllowance = 10 << 20;

// The boundary of a "multipart/form-data" content type; an error for any other type or
// when the boundary is missing or malformed.
Error MultipartBoundary(std::string_view contentType, std::string& boundary);

// Reads one multipart body from `body` into `form`. On an error the files written so far
// are removed and the form must not be used.
Error ParseMultipart(std::string_view boundary, const Reader& body, const MultipartLimits& limits,
                     MultipartForm& form);

// Parses the request's body as multipart/form-data (once; a second call does nothing) and
// keeps the form in the context until the request ends, for RequestFormFile(s). A body
// longer than `maxBody` bytes is an error (its files are removed).
Error ParseMultipartForm(Context& ctx, int64_t maxMemory, int64_t maxBody = INT64_MAX);

}  // namespace tally::web
