// libFuzzer target for the multipart form parser.
//
// Input: byte 0 picks the read size (1..256 bytes per read, so delimiters fall across
// reads), byte 1 the in-memory limit (0..4080 bytes, so files spill to disk), the rest is
// the body, parsed with the boundary "XyZ". Checks that the parse never crashes, that
// every kept file reads back with its size, and that no temporary file outlives its form.
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "web/multipart.h"

namespace {

std::string tempDir() {
    // Inside the working directory (scripts/fuzz-multipart.sh runs in a fresh one).
    static const tally::test::TempDir dir("multipart-tmp", std::filesystem::current_path());
    return dir.path;
}

bool tempDirEmpty() {
    return std::filesystem::directory_iterator(tempDir()) == std::filesystem::directory_iterator();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tally::web;
    if (size < 2) return 0;
    size_t chunk = size_t(data[0]) + 1;
    MultipartLimits limits;
    limits.MaxMemory = int64_t(data[1]) * 16;
    limits.MaxParts = 50;
    limits.TempDir = tempDir();
    std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
    size_t offset = 0;
    Reader reader = [&](char* buf, size_t len) -> size_t {
        size_t n = std::min({len, chunk, body.size() - offset});
        memcpy(buf, body.data() + offset, n);
        offset += n;
        return n;
    };
    {
        MultipartForm form;
        Error e = ParseMultipart("XyZ", reader, limits, form);
        if (e && !form.File.empty()) abort();
        int64_t inMemory = 0;
        for (auto& [key, files] : form.File) {
            for (const FormFile& f : files) {
                std::string content;
                if (f.ReadAll(content) || int64_t(content.size()) != f.Size) abort();
                if (f.InMemory()) inMemory += f.Size;
            }
        }
        if (inMemory > limits.MaxMemory) abort();
    }
    if (!tempDirEmpty()) abort();

    std::string boundary;
    (void)MultipartBoundary(body.substr(0, std::min<size_t>(body.size(), 200)), boundary);
    return 0;
}
