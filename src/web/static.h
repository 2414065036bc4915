#pragma once
// Files held in memory: read (and, with a Compressor, gzip- and brotli-compressed) once at
// registration, then served from memory with the best encoding the client accepts, with
// "Last-Modified" and 304 for an unchanged file. Later changes on disk are not seen.
//
//   web::Compressor compressor;
//   web::StaticFile(router, "/favicon.ico", "./public/favicon.png", nullptr);
//   web::Static(router, "/assets/*", "./assets", &compressor);
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/compressor.h"
#include "web/context.h"
#include "web/router.h"

namespace tally::web {

// One body ready to send, with its "Content-Length" text.
struct StaticBody {
    std::string data;
    std::string sizeStr;
};

// One file held in memory.
class StaticRouterFile {
  public:
    // Reads the file at `path` (modified at `modified`) and prepares its copies.
    static Error Make(const std::string& path, std::chrono::sys_seconds modified,
                      Compressor* compressor, std::shared_ptr<StaticRouterFile>& out);

    // Answers one request with the file.
    Error View(Context& c) const;

    const std::string& Modified() const { return modified_; }
    std::string_view ContentType() const { return ctype_; }
    const StaticBody& Raw() const { return raw_; }
    const std::optional<StaticBody>& Gzip() const { return gzip_; }
    const std::optional<StaticBody>& Brotli() const { return brotli_; }

  private:
    std::string modified_;  // HTTP date
    std::string ctype_;     // from the extension; empty when unknown
    StaticBody raw_;
    std::optional<StaticBody> gzip_, brotli_;
};

// Registers GET `pattern` (after the router's prefix) answering with one file. A missing
// or unreadable file returns its error and registers nothing; a directory registers
// nothing and is no error. `compressor` may be null (no compressed copies).
Error StaticFile(Router& router, std::string_view pattern, const std::string& fileName,
                 Compressor* compressor);

// Registers GET `pattern` (which must end in "*") answering with the files of the tree
// under `root`, looked up by the route tail ("css/site.css"); other tails get 404. The
// route is registered even when reading the tree failed part way; the error is returned.
Error Static(Router& router, std::string_view pattern, const std::string& root,
             Compressor* compressor);

}  // namespace tally::web
