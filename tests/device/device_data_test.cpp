/*
 * Runs tables of inputs through SerialFault and LinesFault, which both answer null for accepted
 * data. LinesFault also rewrites the points of the list it is given, so the line test hands it
 * lists that may change and then looks at what is left in them.
 */
#include "device/device_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::device {
namespace {

// A serial holds 1 to 64 bytes without a slash. The zero-byte case passes its length, 3, because a
// plain literal would end at the zero.
TEST(DeviceData, SerialNumbersAreBoundedInSizeAndCharacters) {
    const struct {
        std::string serial;
        bool ok;
    } cases[] = {
        {"A17", true},
        {std::string(64, 'S'), true},
        {"Ключ-7", true},
        {"a b;c|d", true},
        {"", false},
        {std::string(65, 'S'), false},
        {std::string(5'000'000, 'S'), false},
        {"A/B", false},
        {"/", false},
        {" S 1\n", true},  // kept as received
        {std::string("A\0B", 3), true},
    };
    for (const auto& c : cases) {
        // Cut to 80 bytes, or a failure in the five-million-byte case would flood the output.
        SCOPED_TRACE(c.serial.substr(0, 80));
        EXPECT_EQ(SerialFault(c.serial) == nullptr, c.ok);
    }
}

// The default ends lie inside the frame, so a case that sets just the name can fail for the name
// alone.
utils::Line line(std::string name, utils::Point a = {0.1, 0.2}, utils::Point b = {0.9, 0.8}) {
    utils::Line l;
    l.Name = std::move(name);
    l.A = a;
    l.B = b;
    return l;
}

std::vector<utils::Line> numbered(size_t count) {
    std::vector<utils::Line> lines;
    for (size_t i = 0; i < count; ++i) lines.push_back(line(std::to_string(i)));
    return lines;
}

TEST(DeviceData, LineListsAreBoundedAndKeptInsideTheFrame) {
    const struct {
        const char* what;
        std::vector<utils::Line> lines;
        bool ok;
    } cases[] = {
        {"none", {}, true},
        {"the most lines", numbered(100), true},
        {"one line too many", numbered(101), false},
        {"200,000 lines", numbered(200'000), false},
        {"the longest name", {line(std::string(100, 'x'))}, true},
        {"a name too long", {line(std::string(101, 'x'))}, false},
        {"a line break in a name", {line("a"), line("b\nc")}, false},
    };
    // Copied, as LinesFault changes the list and the table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LinesFault(c.lines) == nullptr, c.ok);
    }
    // Points outside are moved to the nearest edge, not refused: -5 becomes 0, while 2 and 1e300
    // become 1.
    std::vector<utils::Line> outside{line("out", {-5, 2}, {1e300, -0.5}), line("in")};
    ASSERT_EQ(LinesFault(outside), nullptr);
    EXPECT_EQ(outside[0].A, (utils::Point{0, 1}));
    EXPECT_EQ(outside[0].B, (utils::Point{1, 0}));
    EXPECT_EQ(outside[1].A, (utils::Point{0.1, 0.2}));
}

}  // namespace
}  // namespace tally::device
