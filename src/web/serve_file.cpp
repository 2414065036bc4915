// Context::WriteFile: the standard serving of a stored file (content type, Last-Modified,
// conditional requests, byte ranges, HEAD).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include "web/context.h"

namespace tally::web {

namespace {

// A stretch of the file as offset and byte count. The header form names the last byte inclusively,
// hence the minus one: start 0 and length 100 of 1000 bytes give "bytes 0-99/1000".
struct ByteRange {
    int64_t start = 0;
    int64_t length = 0;
    std::string contentRange(int64_t size) const {
        return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
               std::to_string(size);
    }
};

// NoOverlap means the header was well formed but no range in it touches the file; the caller then
// reports the file's size with the 416, which it does not do for Invalid.
enum class RangeResult { Ok, Invalid, NoOverlap };

// from_chars would take a minus sign, so the final test refuses negatives; trailing text and
// values beyond 64 bits fail too.
bool parseInt(std::string_view s, int64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "bytes=0-99, 200-, -50" against a representation of `size` bytes.
RangeResult parseRange(std::string_view header, int64_t size, std::vector<ByteRange>& ranges) {
    constexpr std::string_view prefix = "bytes=";
    if (header.substr(0, prefix.size()) != prefix) return RangeResult::Invalid;
    std::string_view rest = header.substr(prefix.size());
    bool noOverlap = false;
    while (true) {
        size_t comma = rest.find(',');
        // Without a comma, substr takes all that is left. Empty list items are skipped, so
        // "bytes=" alone yields Ok with no ranges and the whole file is sent.
        std::string_view part = trim(rest.substr(0, comma));
        if (!part.empty()) {
            size_t dash = part.find('-');
            if (dash == std::string_view::npos) return RangeResult::Invalid;
            std::string_view first = trim(part.substr(0, dash)), last = trim(part.substr(dash + 1));
            ByteRange r;
            if (first.empty()) {
                // A suffix: the last n bytes.
                int64_t n = 0;
                if (!parseInt(last, n)) return RangeResult::Invalid;
                if (n == 0) {
                    noOverlap = true;
                } else {
                    // A suffix longer than the file means the whole file: "-5000" of 1000 bytes
                    // becomes start 0, length 1000.
                    if (n > size) n = size;
                    r.start = size - n;
                    r.length = n;
                    ranges.push_back(r);
                }
            } else {
                if (!parseInt(first, r.start)) return RangeResult::Invalid;
                if (r.start >= size) {
                    noOverlap = true;
                } else if (last.empty()) {
                    r.length = size - r.start;
                    ranges.push_back(r);
                } else {
                    int64_t end = 0;
                    if (!parseInt(last, end) || r.start > end) return RangeResult::Invalid;
                    // An end past the file is cut to the last byte: "900-2000" of 1000 bytes gives
                    // end 999 and length 100.
                    if (end >= size) end = size - 1;
                    r.length = end - r.start + 1;
                    ranges.push_back(r);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    // Ranges outside the file are dropped as long as another one was kept; only when none remains
    // is the request unsatisfiable.
    if (noOverlap && ranges.empty()) return RangeResult::NoOverlap;
    return RangeResult::Ok;
}

// Each of the 30 random bytes becomes two hex digits, 60 characters in all, within the 70 that
// multipart boundaries may have. The length makes a chance match with the file's own bytes
// negligible.
std::string randomBoundary() {
    std::random_device rd;
    static constexpr char hex[] = "0123456789abcdef";
    std::string b;
    for (int i = 0; i < 30; ++i) {
        unsigned v = rd() & 0xff;
        b.push_back(hex[v >> 4]);
        b.push_back(hex[v & 15]);
    }
    return b;
}

// Owns the descriptor, so each early return in WriteFile closes it. Copying is disabled because
// two owners would close the same number twice. A failed open leaves a negative descriptor, which
// the caller must test.
class File {
  public:
    explicit File(const std::string& name) : fd_(::open(name.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Copies `length` bytes from `offset` into the answer.
Error copyRange(Context& c, int fd, int64_t offset, int64_t length) {
    // The buffer is at most 64 KiB, whatever the range: 150000 bytes go out as 65536, 65536 and
    // 18928 when the reads come back full.
    std::string buf(std::min<int64_t>(length, 64 * 1024), '\0');
    while (length > 0) {
        ssize_t n = ::pread(fd, buf.data(), std::min<int64_t>(length, buf.size()), offset);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes here means the file became shorter than the size measured earlier. It has to
        // be an error, since the answer's header has already gone to WriteHeader with the full
        // length.
        if (n <= 0) return Error(n == 0 ? "unexpected end of file" : std::strerror(errno));
        if (Error e = c.Write(std::string_view(buf.data(), n))) return e;
        offset += n;
        length -= n;
    }
    return {};
}

// True when If-Modified-Since says the client's copy is current.
bool notModified(const Request& r, std::chrono::sys_seconds modified) {
    if (r.Method() != "GET" && r.Method() != "HEAD") return false;
    // If-None-Match takes precedence over the date in HTTP, so its mere presence turns this check
    // off.
    if (!r.Header("If-None-Match").empty()) return false;
    std::string_view ims = r.Header("If-Modified-Since");
    if (ims.empty() || modified.time_since_epoch().count() <= 0) return false;
    auto since = ParseHTTPDate(ims);
    return since && modified <= *since;
}

// False when If-Unmodified-Since fails (the file changed after the given date).
bool unmodifiedSince(const Request& r, std::chrono::sys_seconds modified) {
    std::string_view ius = r.Header("If-Unmodified-Since");
    if (ius.empty() || modified.time_since_epoch().count() <= 0) return true;
    auto since = ParseHTTPDate(ius);
    // A date that cannot be parsed counts as no condition at all, so the request goes on.
    return !since || modified <= *since;
}

// If-Range without ETags: ranges apply only when it repeats the modification date.
bool ifRangeHolds(const Request& r, std::chrono::sys_seconds modified) {
    std::string_view ir = r.Header("If-Range");
    if (ir.empty()) return true;
    auto date = ParseHTTPDate(ir);
    // Equality, not "at or before": a partial copy can only be continued from exactly the same
    // version. An unparsable value also fails, and the whole file is sent instead of the range.
    return date && *date == modified;
}

}  // namespace

// Preconditions are settled first (412, then 304), then the content type, then the ranges, which
// lead to 416, a single part, a multipart answer or the whole file. Headers must be complete
// before WriteHeader in each branch. Errors from copying come back after the status has been
// chosen.
Error Context::WriteFile(const std::string& fileName) {
    if (fileName.find('\0') != std::string::npos)
        return WriteNotFound();  // would cut the name short
    File file(fileName);
    if (file.fd() < 0) return WriteNotFound();
    struct stat st {};
    // Opening a directory read-only succeeds, so it has to be turned away here. Asking the open
    // descriptor keeps size and date tied to the file that is read, even if the name is replaced
    // meanwhile.
    if (::fstat(file.fd(), &st) != 0 || S_ISDIR(st.st_mode)) return WriteNotFound();

    const Request& r = GetRequest();
    const int64_t size = st.st_size;
    // Fractions of a second are dropped because HTTP dates have none; otherwise a file could seem
    // newer than its own Last-Modified when the client sends that date back.
    const auto modified = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
    Headers& h = Header();

    if (modified.time_since_epoch().count() > 0) h.Set("Last-Modified", FormatHTTPDate(modified));
    if (!unmodifiedSince(r, modified)) {
        WriteHeader(412);
        return {};
    }
    if (notModified(r, modified)) {
        h.Del("Content-Type");
        h.Del("Content-Length");
        h.Del("Content-Encoding");
        WriteHeader(304);
        return {};
    }

    std::string ctype;
    if (!h.Has("Content-Type")) {
        ctype = ContentTypeByExtension(fileName);
        if (ctype.empty()) {
            char head[512];
            // Only the first 512 bytes are examined, and a failed read or an empty file passes
            // empty text to the detection.
            ssize_t n = ::pread(file.fd(), head, sizeof head, 0);
            ctype = DetectContentType(std::string_view(head, n > 0 ? n : 0));
        }
        h.Set("Content-Type", ctype);
    } else {
        ctype = h.Get("Content-Type");
    }

    std::vector<ByteRange> ranges;
    std::string_view rangeHeader = r.Header("Range");
    if (!rangeHeader.empty() && ifRangeHolds(r, modified)) {
        RangeResult res = parseRange(rangeHeader, size, ranges);
        if (res != RangeResult::Ok) {
            if (res == RangeResult::NoOverlap)
                h.Set("Content-Range", "bytes */" + std::to_string(size));
            return WriteString(416, res == RangeResult::NoOverlap
                                        ? "invalid range: failed to overlap\n"
                                        : "invalid range\n");
        }
        int64_t total = 0;
        for (const auto& br : ranges) total += br.length;
        // Overlapping ranges can add up to more than the file: "0-,0-" on 1000 bytes asks for
        // 2000. Clearing the list leads to the plain 200 answer below.
        if (total > size) ranges.clear();  // asking for more than the whole: send the whole
    }

    const bool head = r.Method() == "HEAD";
    if (h.Get("Content-Encoding").empty()) h.Set("Accept-Ranges", "bytes");

    if (ranges.size() == 1) {
        const ByteRange& br = ranges.front();
        h.Set("Content-Range", br.contentRange(size));
        h.Set("Content-Length", std::to_string(br.length));
        WriteHeader(206);
        return head ? Error() : copyRange(*this, file.fd(), br.start, br.length);
    }
    if (ranges.size() > 1) {
        // multipart/byteranges, laid out as the standard multipart writer does.
        std::string boundary = randomBoundary();
        std::vector<std::string> partHeads;
        int64_t length = 0;
        // Content-Length must be known before the body starts, so the part heads are built and
        // counted first, then kept so that exactly those bytes are sent. Each head after the first
        // begins with the line break that ends the preceding part's data.
        for (size_t i = 0; i < ranges.size(); ++i) {
            std::string ph = (i ? "\r\n--" : "--") + boundary +
                             "\r\nContent-Range: " + ranges[i].contentRange(size) +
                             "\r\nContent-Type: " + ctype + "\r\n\r\n";
            length += static_cast<int64_t>(ph.size()) + ranges[i].length;
            partHeads.push_back(std::move(ph));
        }
        std::string tail = "\r\n--" + boundary + "--\r\n";
        length += static_cast<int64_t>(tail.size());
        // Replaces the file's own type in the answer's header; that type was saved in ctype and
        // already stands in each part head.
        h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
        h.Set("Content-Length", std::to_string(length));
        WriteHeader(206);
        // HEAD stops only here, so its headers, length included, match those a GET would receive.
        if (head) return {};
        for (size_t i = 0; i < ranges.size(); ++i) {
            if (Error e = Write(partHeads[i])) return e;
            if (Error e = copyRange(*this, file.fd(), ranges[i].start, ranges[i].length)) return e;
        }
        return Write(tail);
    }

    if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(size));
    WriteHeader(200);
    return head ? Error() : copyRange(*this, file.fd(), 0, size);
}

}  // namespace tally::web
