/*
 * Compresses whole in-memory buffers to gzip or brotli, appending to the caller's string. Init
 * fills in defaults and sets up the deflate stream; until it succeeds, both Apply methods return
 * an error. One mutex covers them all, so concurrent calls take turns. The Apply methods check
 * neither the size bounds nor the minimum factors.
 */
#include "web/compressor.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>

namespace tally::web {

namespace {
constexpr double kDefaultMinFactor = 0.75;
constexpr int kDefaultGzipLevel = 9;
constexpr int kDefaultBrotliLevel = 6;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip framing
constexpr int kMemLevel = 8;
}  // namespace

// One deflate stream reset between files instead of being made anew for each.
struct Compressor::GzipEncoder {
    z_stream stream{};
    // True once deflateInit2 has succeeded, so the destructor never ends a stream that was not set
    // up.
    bool ready = false;
    ~GzipEncoder() {
        if (ready) deflateEnd(&stream);
    }
};

// Defaulted here because deleting through the unique_ptr needs the complete GzipEncoder.
Compressor::Compressor() = default;
Compressor::~Compressor() = default;

Error Compressor::Init() {
    toolbox::Lock lock(mu_);
    if (init_) return {};
    if (GzipMinFactor == 0) GzipMinFactor = kDefaultMinFactor;
    if (BrotliMinFactor == 0) BrotliMinFactor = kDefaultMinFactor;
    // Zero counts as unset, so level 0 cannot be requested: gzip gets 9, brotli 6.
    if (GzipLevel == 0) GzipLevel = kDefaultGzipLevel;
    if (BrotliLevel == 0) BrotliLevel = kDefaultBrotliLevel;
    BrotliLevel = std::clamp(BrotliLevel, BROTLI_MIN_QUALITY, BROTLI_MAX_QUALITY);
    if (GzipLevel < Z_DEFAULT_COMPRESSION || GzipLevel > Z_BEST_COMPRESSION) {
        return Error("gzip: invalid compression level: " + std::to_string(GzipLevel));
    }
    auto gzip = std::make_unique<GzipEncoder>();
    if (deflateInit2(&gzip->stream, GzipLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return "gzip: cannot make the encoder";
    }
    gzip->ready = true;
    gzip_ = std::move(gzip);
    // Reached only on success; after a failure Init can be called again.
    init_ = true;
    return {};
}

bool Compressor::ValidSize(int64_t size) const {
    return size >= MinSize && (MaxSize == 0 || size <= MaxSize);
}

Error Compressor::ApplyGzip(std::string& out, std::string_view data) {
    toolbox::Lock lock(mu_);
    if (!init_) return "gzip: compressor not initialised";
    z_stream& zs = gzip_->stream;
    if (deflateReset(&zs) != Z_OK) return "gzip: cannot reset the encoder";
    // zlib takes 32-bit lengths; feed large inputs in pieces.
    constexpr size_t kPiece = 1u << 30;
    size_t fed = 0;
    int rc = Z_OK;
    do {
        size_t piece = std::min(kPiece, data.size() - fed);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
        zs.avail_in = static_cast<uInt>(piece);
        fed += piece;
        // Only the last piece finishes the stream: 2.5 GiB goes in as 1, 1 and 0.5 GiB. Empty
        // input still makes one pass with Z_FINISH, giving a valid empty stream.
        int flush = fed == data.size() ? Z_FINISH : Z_NO_FLUSH;
        do {
            size_t start = out.size();
            size_t room = deflateBound(&zs, zs.avail_in) + 64;
            out.resize(start + room);
            zs.next_out = reinterpret_cast<Bytef*>(out.data() + start);
            zs.avail_out = static_cast<uInt>(room);
            rc = deflate(&zs, flush);
            out.resize(start + room - zs.avail_out);
            if (rc == Z_STREAM_ERROR) return "gzip: compression failed";
        } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    } while (fed < data.size());
    return {};
}

Error Compressor::ApplyBrotli(std::string& out, std::string_view data) {
    toolbox::Lock lock(mu_);
    if (!init_) return "brotli: compressor not initialised";
    size_t start = out.size();
    size_t room = BrotliEncoderMaxCompressedSize(data.size());
    if (room == 0) return "brotli: input too large";
    out.resize(start + room);
    // Capacity going in, compressed size coming out; the string is then trimmed to it.
    size_t written = room;
    if (!BrotliEncoderCompress(BrotliLevel, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &written,
                               reinterpret_cast<uint8_t*>(out.data() + start))) {
        out.resize(start);
        return "brotli: compression failed";
    }
    out.resize(start + written);
    return {};
}

}  // namespace tally::web
