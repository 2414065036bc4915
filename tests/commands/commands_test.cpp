/*
 * Runs command lines through RunCommand and checks the exit code, the text on stderr and the
 * configuration file left on disk. The configuration is shared by the whole process, so the
 * fixture points it at a fresh directory and resets the record before each test. No file exists
 * until a command saves one, which lets the tests tell a refused command from an executed one.
 */
#include "commands/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "support/temp_dir.h"

namespace tally::commands {
namespace {

namespace fs = std::filesystem;

class CommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = tmp_.dir;
        file_ = dir_ / "config_server.json";
        config::SetPath(file_.string());
        *config::Locked() = config::config{};
        config::Prepare();
    }
    // Reads the file, not the record in memory, so the checks see what was really saved.
    json::Value written() {
        std::ifstream in(file_);
        std::stringstream text;
        text << in.rdbuf();
        return json::Parse(text.str());
    }

    tally::test::TempDir tmp_;
    fs::path dir_, file_;
};

// Missing arguments still end with code 0, unlike an unknown word, and change neither the file nor
// the record.
TEST_F(CommandsTest, SetAdminWithoutBothArgumentsOnlyPrintsUsage) {
    for (const auto& args : {std::vector<std::string>{"set_admin"}, {"set_admin", "boss"}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(RunCommand(args), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "> tallyd set_admin <логин> <пароль>\n");
        EXPECT_FALSE(fs::exists(file_));
        EXPECT_EQ(config::Locked()->Auth.Username, "admin");
    }
}

TEST_F(CommandsTest, SetAdminStoresTheHashAndIgnoresExtraArguments) {
    EXPECT_EQ(RunCommand({"set_admin", "boss", "s3cret", "extra"}), 0);
    const json::Value auth = written()["Auth"];
    EXPECT_EQ(auth["Username"], "boss");
    // Only the prefix is compared, because the salt makes the hash differ from run to run.
    EXPECT_TRUE(auth["Password"].get<std::string>().starts_with("$argon2id$"));
    EXPECT_TRUE(config::VerifyAdminPassword("s3cret"));
    EXPECT_FALSE(config::VerifyAdminPassword("extra"));

    // An empty password clears it: no login succeeds until one is set.
    EXPECT_EQ(RunCommand({"set_admin", "", ""}), 0);
    EXPECT_EQ(written()["Auth"], (json::Value{{"Username", ""}, {"Password", ""}}));
    EXPECT_FALSE(config::VerifyAdminPassword(""));
}

TEST_F(CommandsTest, UnknownWordsAreRefused) {
    // The word must match exactly: other letter case, a trailing space and an empty word are all
    // refused, even with valid arguments behind them.
    for (const char* word : {"SET_ADMIN", "Set_admin", "set_admin ", "help", ""}) {
        SCOPED_TRACE(word);
        testing::internal::CaptureStderr();
        EXPECT_EQ(RunCommand({word, "boss", "s3cret"}), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(err.ends_with(" Command not found\n")) << err;
    }
    EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
}  // namespace tally::commands
