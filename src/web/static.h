#pragma once
// Files held in memory: read (and, with a Compressor, gzip- and brotli-compressed) once at
// registration, then served from memory with the best encoding the client accepts, with
// "Last-Modified" and 304 for an unchanged file. Later changes on disk are not seen.
//
//   web::Compressor compressor;
//   web::StaticFile(router, "/favicon.ico", "./public/favicon.png", nullptr);
//   web::Static(router, "/assets/*", "./assets", &compressor);
#include <time.h>

#include <chrono>
#include <cstdint>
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
    // The file's size (-1 when it changed while it was read) and modification time when it
    // was read (see CompressedMedia).
    int64_t SizeRead() const { return sizeRead_; }
    const timespec& ModifiedRead() const { return modifiedRead_; }
    // An entity tag of the bytes read: a quoted 16-digit hex hash with "-" + suffix inside.
    std::string ETag(std::string_view suffix) const;

  private:
    std::string modified_;  // HTTP date
    std::string ctype_;     // from the extension; empty when unknown
    StaticBody raw_;
    std::optional<StaticBody> gzip_, brotli_;
    int64_t sizeRead_ = -1;
    timespec modifiedRead_{};
    uint64_t contentHash_ = 0;
};

// Registers GET `pattern` (after the router's prefix) answering with one file. A missing
// or unreadable file returns its error and registers nothing; a directory registers
// nothing and is no error. `compressor` may be null (no compressed copies).
Error StaticFile(Router& router, std::string_view pattern, const std::string& fileName,
                 Compressor* compressor);

// Registers GET `pattern` (which must end in "*") answering as Router::Media does (the
// files under `root`, read from disk on each request) to a client that sends no
// Accept-Encoding, byte for byte. Every file of the tree gets a gzip and a brotli copy made
// once here by `compressor` (kept when the compressor's size and factor rules keep them);
// a client whose Accept-Encoding takes one (q-values honoured, brotli first on a tie, the
// plain file when "identity" ranks higher or nothing else is acceptable) gets that copy with
// "Content-Encoding", "Vary: Accept-Encoding" and an ETag of the content and the encoding;
// If-None-Match with that ETag (or If-Modified-Since without one) gives 304. A file changed
// on disk since, a file whose extension names no type, and a request for ranges or with
// If-Unmodified-Since/If-Range get the plain file (with "Vary: Accept-Encoding"). The compressed
// copies live in memory. A missing root is no error; a tree that cannot be read is (the route is
// registered all the same).
Error CompressedMedia(Router& router, std::string_view pattern, std::string root,
                      Compressor& compressor);

// The encoding an "Accept-Encoding" value picks among the copies at hand: "br", "gzip" or
// empty for the plain bytes (kept open for tests).
std::string_view PickEncoding(std::string_view acceptEncoding, bool brotli, bool gzip);

// Registers GET `pattern` (which must end in "*") answering with the files of the tree
// under `root`, looked up by the route tail ("css/site.css"); other tails get 404. The
// route is registered even when reading the tree failed part way; the error is returned.
Error Static(Router& router, std::string_view pattern, const std::string& root,
             Compressor* compressor);

}  // namespace tally::web
