#pragma once
// A fresh directory under the system's temporary directory for one test (or suite, benchmark or
// fuzz target), removed with its contents when the object ends.
//
//   tally::test::TempDir tmp;
//   tally::test::WriteFile(tmp.dir / "a" / "b.txt", "text");
//   tally::test::TempDir shm("tally-config-fuzz", "/dev/shm");  // a name and a place of its own
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tally::test {

struct TempDir {
    std::filesystem::path dir;
    std::string path;  // the same, as text

    // "<parent>/<prefix>-XXXXXX"; throws std::runtime_error when it cannot be made.
    explicit TempDir(std::string_view prefix = "tally-test",
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // How many entries the directory holds (not counting deeper levels).
    size_t Count() const;
};

// Writes `data` to `p`, creating its directories.
void WriteFile(const std::filesystem::path& p, std::string_view data);

}  // namespace tally::test
