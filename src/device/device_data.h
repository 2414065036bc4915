#pragma once
// Bounds on what counters send about themselves. A device is not trusted to keep its data
// sane: a serial number becomes a path segment of the API and a key of the report filter,
// and every line becomes a node of every report's filter tree, so what does not fit is
// refused where it comes in (discovery, the fetch of a counter's lines) and the refusal is
// logged by the caller.
#include <cstddef>
#include <string_view>
#include <vector>

#include "utils/line.h"

namespace tally::device {

inline constexpr size_t kMaxSerialBytes = 64;
inline constexpr size_t kMaxLines = 100;
inline constexpr size_t kMaxLineNameBytes = 100;

// Why a serial number is refused (empty, longer than kMaxSerialBytes, or holding "/"), or
// nullptr when it is acceptable. Otherwise it is kept exactly as received, blanks and line
// breaks included.
const char* SerialFault(std::string_view serial);

// Why a list of lines is refused (more than kMaxLines, a name longer than kMaxLineNameBytes
// or holding a control character), or nullptr. Accepted lines get their end points moved
// into the frame (normalised coordinates, clamped to [0, 1]).
const char* LinesFault(std::vector<utils::Line>& lines);

}  // namespace tally::device
