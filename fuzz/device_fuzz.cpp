// libFuzzer target for the bounds on what counters send about themselves.
//
// Input: byte 0 picks the check, the rest is a device's answer: a serial number as received,
// or the JSON list of a counter's lines. Checks that an accepted serial and an accepted list
// hold what their checks promise (sizes, characters, end points inside the frame), and that a
// list once accepted is accepted again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_data.h"
#include "json/json.h"

namespace {

using namespace tally;

void require(bool condition) {
    if (!condition) std::abort();
}

bool printable(std::string_view text) {
    for (unsigned char ch : text)
        if (ch < 0x20 || ch == 0x7f) return false;
    return true;
}

void serial(std::string_view body) {
    if (device::SerialFault(body)) return;
    require(!body.empty() && body.size() <= device::kMaxSerialBytes);
    require(body.find('/') == std::string_view::npos);
}

bool inFrame(const utils::Point& p) {
    return p.X >= 0 && p.X <= 1 && p.Y >= 0 && p.Y <= 1;
}

void lines(std::string_view body) {
    std::vector<utils::Line> list;
    try {
        json::Value value = json::Parse(std::string(body));
        if (!value.is_array()) return;
        json::Read(value, list);
    } catch (const std::exception&) {
        return;
    }
    if (device::LinesFault(list)) return;
    require(list.size() <= device::kMaxLines);
    for (const utils::Line& line : list) {
        require(line.Name.size() <= device::kMaxLineNameBytes && printable(line.Name));
        require(inFrame(line.A) && inFrame(line.B));
    }
    const std::string before = json::Encode(list);
    require(!device::LinesFault(list) && json::Encode(list) == before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        serial(body);
    else
        lines(body);
    return 0;
}
