#pragma once
// A fresh directory under /tmp for one test (or suite), removed with its contents.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tally::web::test {

struct TempDir {
    std::filesystem::path dir;
    std::string path;  // the same, as text

    TempDir() {
        char pattern[] = "/tmp/tally-web-test-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        path = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(dir); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    size_t Count() const {
        return size_t(std::distance(std::filesystem::directory_iterator(dir),
                                    std::filesystem::directory_iterator()));
    }
};

// Writes `data` to `p`, creating its directories.
inline void WriteFile(const std::filesystem::path& p, std::string_view data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

}  // namespace tally::web::test
