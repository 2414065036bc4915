// libFuzzer target for reading the configuration file.
//
// Input: the file's bytes. The file is read the way start-up reads it (Load, then Prepare);
// a file that cannot be used must be refused with ConfigError and nothing else. A file that
// was accepted is written out as the saver writes it, and that text must read back into the
// same record (what the server saves, it can start from).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/config.h"
#include "counters/table.h"
#include "support/temp_dir.h"

namespace {

using namespace tally;

// The file lives in memory (/dev/shm) where there is one: a disk busy with other work once
// held an open() here for most of a minute, which libFuzzer took for a hang of the target.
const std::string& filePath() {
    static const test::TempDir dir("tally-config-fuzz",
                                   ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    static const std::string path = dir.path + "/config_server.json";
    return path;
}

void writeFile(const uint8_t* data, size_t size) {
    std::ofstream out(filePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
}

// An empty record and counter table.
void reset() {
    *config::Locked() = config::config{};
    counters::Table().Load({});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    config::SetPath(filePath());
    reset();
    writeFile(data, size);
    try {
        config::Load();
    } catch (const config::ConfigError&) {
        return 0;
    }
    config::Prepare();

    const std::string saved = config::FileText();
    reset();
    writeFile(reinterpret_cast<const uint8_t*>(saved.data()), saved.size());
    config::Load();  // a ConfigError here is a finding: the saved file does not read back
    if (config::FileText() != saved) std::abort();
    return 0;
}
