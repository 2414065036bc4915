#pragma once
// Compression settings and the two encoders (gzip, brotli) used to pre-compress files
// held in memory. The encoders are made once by Init and reused for every file; the
// compressor is meant for route registration, but a lock makes concurrent use safe.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "toolbox/mutex.h"
#include "web/context.h"

namespace tally::web {

class Compressor {
  public:
    int64_t MinSize = 0;  // files smaller than this are not compressed
    int64_t MaxSize = 0;  // files larger than this are not compressed; 0: no bound
    bool GzipDisable = false;
    double GzipMinFactor = 0;  // keep a copy only if compressed/raw is below this (0.75)
    int GzipLevel = 0;         // 9 when 0; must lie in zlib's range -1..9
    bool BrotliDisable = false;
    double BrotliMinFactor = 0;  // 0.75 when 0
    int BrotliLevel = 0;         // 6 when 0; clamped to brotli's 0..11

    Compressor();
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Applies the defaults and makes the encoders, once.
    Error Init();
    bool Initialized() const {
        toolbox::Lock lock(mu_);
        return init_;
    }

    bool ValidSize(int64_t size) const;

    // Append the bytes compressed as one complete gzip (RFC 1952) or brotli (RFC 7932)
    // stream to `out`. Init must have succeeded.
    Error ApplyGzip(std::string& out, std::string_view data);
    Error ApplyBrotli(std::string& out, std::string_view data);

  private:
    struct GzipEncoder;
    mutable toolbox::Mutex mu_;
    bool init_ GUARDED_BY(mu_) = false;
    std::unique_ptr<GzipEncoder> gzip_ GUARDED_BY(mu_);
};

}  // namespace tally::web
