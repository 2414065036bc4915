#pragma once
// The counter's live video: one streaming request to its "/video", handed on piece by piece as
// it arrives, so a stream takes a fixed amount of memory however long it runs, and ended as
// soon as the viewer goes away. The counter is not trusted: of its answer only the status, the
// body and a media type of video or pictures are handed on.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tally::device {

// Where the counter's answer goes. A call that gives false says the viewer has gone, which
// ends the transfer.
struct VideoViewer {
    // Once, before the first body byte (or at the end of an answer without one).
    std::function<bool(int status, const std::string& mediaType)> Start;
    std::function<bool(std::string_view chunk)> Body;
    // Asked while the transfer waits: true when the viewer has gone.
    std::function<bool()> Gone;
};

enum class VideoEnd {
    Done,           // the answer was handed on whole, or as far as the viewer stayed
    NoSuchCounter,  // the counter has left the table
    Unreachable,    // nothing came from the counter
};

// Asks the counter for its video with `headers` ("Name: value" lines) besides its stored
// credentials and "X-Origin-Host" (its address and port), which this adds.
VideoEnd StreamVideo(const std::string& serial, const std::vector<std::string>& headers,
                     const VideoViewer& viewer);

// The media type handed on for the counter's Content-Type: the multipart JPEG stream (with its
// boundary, printable text only) or a single picture as they are, anything else
// "application/octet-stream".
std::string AllowedVideoMediaType(std::string_view contentType);

}  // namespace tally::device
