/*
 * Tests a counter's serial number and line list against fixed bounds and answers with the text of
 * the first fault met, or null. LinesFault also edits the list it accepts.
 */
#include "device/device_data.h"

#include <algorithm>

namespace tally::device {
namespace {

// Bytes are taken as unsigned, since a UTF-8 byte from 0x80 up would be negative in a signed char
// and pass for a control character.
bool hasControlChar(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

void clampIntoFrame(utils::Point& p) {
    p.X = std::clamp(p.X, 0.0, 1.0);
    p.Y = std::clamp(p.Y, 0.0, 1.0);
}

}  // namespace

const char* SerialFault(std::string_view serial) {
    if (serial.empty()) return "empty serial number";
    if (serial.size() > kMaxSerialBytes) return "serial number longer than 64 bytes";
    if (serial.find('/') != std::string_view::npos) return "serial number holds \"/\"";
    return nullptr;
}

const char* LinesFault(std::vector<utils::Line>& lines) {
    if (lines.size() > kMaxLines) return "more than 100 lines";
    for (const utils::Line& line : lines) {
        if (line.Name.size() > kMaxLineNameBytes) return "a line name longer than 100 bytes";
        if (hasControlChar(line.Name)) return "a line name holds a control character";
    }
    // Points move only after every line has passed, so a refused list comes back unaltered. An end
    // point (1.2, -0.1) becomes (1, 0).
    for (utils::Line& line : lines) {
        clampIntoFrame(line.A);
        clampIntoFrame(line.B);
    }
    return nullptr;
}

}  // namespace tally::device
