// Multipart form parsing throughput.
//
//   bench_multipart         parses a form holding one 32 MiB file (read from memory in
//                           64 KiB pieces, as from a socket), kept in memory and spilled
//                           to a temporary file, against baselines that only take the
//                           same bytes through the same pieces and search them once for
//                           the boundary (and, for the in-memory case, keep them in one
//                           reserved buffer). Prints the median of 7 runs of each and
//                           the ratios to the baselines.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "web/multipart.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFileSize = 32 << 20;
constexpr size_t kPiece = 64 << 10;

tally::web::Reader pieces(const std::string& body, size_t& offset) {
    offset = 0;
    return [&body, &offset](char* buf, size_t len) -> size_t {
        size_t n = std::min({len, kPiece, body.size() - offset});
        memcpy(buf, body.data() + offset, n);
        offset += n;
        return n;
    };
}

template <class F>
double medianSeconds(F&& run) {
    std::vector<double> times;
    for (int i = 0; i < 7; ++i) {
        auto start = Clock::now();
        run();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    std::string file(kFileSize, '\0');
    for (size_t i = 0; i < file.size(); ++i) file[i] = char((i * 7 + i / 251) % 253);
    std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n" +
        file + "\r\n--XyZ--\r\n";
    tally::test::TempDir tmp("multipart-bench");
    const std::string& dir = tmp.path;

    size_t offset = 0;
    size_t found = 0;
    // The least a parser must do: take the bytes piece by piece and search them for the
    // boundary; for a file kept in memory, also copy them into one reserved buffer.
    auto scan = [&](bool keep) {
        return medianSeconds([&] {
            auto read = pieces(body, offset);
            std::string buf(kPiece, '\0');
            std::string kept;
            if (keep) kept.reserve(body.size());
            while (size_t n = read(buf.data(), kPiece)) {
                if (keep) kept.append(buf.data(), n);
                if (memmem(buf.data(), n, "\r\n--XyZ", 7)) ++found;
            }
        });
    };
    double streamBase = scan(false);
    double keepBase = scan(true);
    auto parse = [&](int64_t maxMemory) {
        return medianSeconds([&] {
            tally::web::MultipartLimits limits;
            limits.MaxMemory = maxMemory;
            limits.TempDir = dir;
            tally::web::MultipartForm form;
            if (tally::web::Error e =
                    tally::web::ParseMultipart("XyZ", pieces(body, offset), limits, form)) {
                std::fprintf(stderr, "parse failed: %s\n", e.Message().c_str());
                std::exit(1);
            }
        });
    };
    double inMemory = parse(int64_t(kFileSize));
    double spilled = parse(1 << 20);

    auto mibps = [](double s) { return double(kFileSize) / (1 << 20) / s; };
    std::printf("baseline, scan only:          %8.1f MiB/s\n", mibps(streamBase));
    std::printf("baseline, scan and keep:      %8.1f MiB/s\n", mibps(keepBase));
    std::printf("parse, file in memory:        %8.1f MiB/s  %.2fx the time of scan and keep\n",
                mibps(inMemory), inMemory / keepBase);
    std::printf("parse, file spilled to disk:  %8.1f MiB/s  %.2fx the time of scan only\n",
                mibps(spilled), spilled / streamBase);
    return found == 0 ? 1 : 0;
}
