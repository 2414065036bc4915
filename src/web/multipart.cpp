/*
 * Reads a multipart/form-data body in one pass into a form, keeping file contents in memory while
 * they fit and moving the others to temporary files. MultipartBoundary takes the boundary out of
 * the Content-Type, and ParseMultipart runs a MultipartParser with it. The parser alternates
 * between reading a part's header lines and streaming its content to a sink up to the next
 * delimiter; both work on one sliding buffer refilled from the reader. Two running budgets bound
 * the memory. FormFile later hands out a file's bytes in the same way from either place.
 */
#include "web/multipart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace tally::web {

namespace {

constexpr size_t kBufferSize = 64 << 10;
constexpr size_t kMaxBoundary = 1000;
constexpr size_t kMaxDelimiterPadding = 1024;  // blanks allowed after a boundary
constexpr int64_t kPartOverhead = 200;         // memory charged per form entry
constexpr int64_t kFileOverhead = 100;
constexpr size_t kSmallFile = 64 << 10;  // in-memory files grow freely up to this
constexpr int64_t kMaxReserve = int64_t(1) << 30;

const Error kTooLarge("multipart: message too large");
const Error kUnexpectedEnd("multipart: unexpected end of body");

// The range test comes first, as strchr would also match a zero byte with the string's own
// terminator. The characters ', % and * pass, so an unquoted filename*=utf-8''%41 can be parsed.
bool isTokenChar(unsigned char c) {
    return c > 0x20 && c < 0x7f && !strchr("()<>@,;:\\\"/[]?={}", c);
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "utf-8''%e2%82%ac.txt" (RFC 2231 extended value) → its text; nullopt when the charset is
// not UTF-8 or ASCII or the escapes are malformed.
std::optional<std::string> decodeExtendedValue(std::string_view v) {
    size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    std::string charset = asciiLower(v.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
    return PathUnescape(v.substr(q2 + 1));
}

// Parses `type/subtype; key=value; key="quoted"`: the type and keys in lower case.
// Returns false when the text is malformed or a key repeats.
bool parseMediaType(std::string_view text, std::string& type,
                    std::map<std::string, std::string, std::less<>>& params) {
    size_t semi = text.find(';');
    type = asciiLower(trimBlanks(text.substr(0, semi)));
    if (type.empty()) return false;
    for (unsigned char c : type) {
        if (!isTokenChar(c) && c != '/') return false;
    }
    std::string_view rest = semi == std::string_view::npos ? "" : text.substr(semi + 1);
    // Values of keys ending in "*" wait here under the key without the star, so "filename" and
    // "filename*" do not count as a repeat. Merging them last lets the extended value win
    // whichever came first; one that cannot be decoded leaves the plain value in place.
    std::map<std::string, std::string, std::less<>> extended;
    while (true) {
        rest = trimBlanks(rest);
        if (rest.empty()) break;
        size_t i = 0;
        while (i < rest.size() && isTokenChar(rest[i])) ++i;
        if (i == 0 || i >= rest.size() || rest[i] != '=') return false;
        std::string key = asciiLower(rest.substr(0, i));
        rest.remove_prefix(i + 1);
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            size_t j = 1;
            for (; j < rest.size() && rest[j] != '"'; ++j) {
                // A backslash makes the next character literal: "a\"b" yields a"b, and the inner
                // quote does not end the value.
                if (rest[j] == '\\' && j + 1 < rest.size()) ++j;
                value.push_back(rest[j]);
            }
            if (j >= rest.size()) return false;  // unterminated quote
            rest.remove_prefix(j + 1);
        } else {
            size_t j = 0;
            while (j < rest.size() && isTokenChar(rest[j])) ++j;
            if (j == 0) return false;
            value = rest.substr(0, j);
            rest.remove_prefix(j);
        }
        auto& table = key.back() == '*' ? extended : params;
        if (key.back() == '*') key.pop_back();
        if (!table.emplace(std::move(key), std::move(value)).second) return false;
        rest = trimBlanks(rest);
        if (rest.empty()) break;
        if (rest.front() != ';') return false;
        rest.remove_prefix(1);
    }
    for (auto& [key, value] : extended) {
        if (auto decoded = decodeExtendedValue(value)) params[key] = std::move(*decoded);
    }
    return true;
}

// The last element of a path sent by a client, with "/" and "\" as separators; never a
// name that could climb out of a directory.
std::string baseName(std::string_view name) {
    // "C:\docs\a.txt" gives "a.txt", while "dir/" and "dir/.." give an empty name.
    size_t cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    if (name == "." || name == "..") return {};
    return std::string(name);
}

Error writeAll(int fd, std::string_view data) {
    // write may take fewer bytes than asked, so the rest is tried again; a call interrupted by a
    // signal is repeated.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::string("multipart: writing temporary file: ") + strerror(errno));
        }
        data.remove_prefix(size_t(n));
    }
    return {};
}

// Owns one descriptor, -1 for none, and closes it when destroyed, so the early error returns in
// readFile need no clean-up of their own.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }
    void Reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

}  // namespace

// ---- the parser ----

class MultipartParser {
  public:
    // Only the boundary is copied. The body, limits and form are held by reference and must
    // outlive the parser.
    MultipartParser(std::string_view boundary, const Reader& body, const MultipartLimits& limits,
                    MultipartForm& form)
        : body_(body), limits_(limits), form_(form), delim_("\r\n--") {
        delim_.append(boundary);
        // A body that opens with its first boundary has no preceding line break; the
        // one put in front lets the same search find it.
        buf_.resize(kBufferSize + delim_.size() + kMaxDelimiterPadding);
        buf_[0] = '\r';
        buf_[1] = '\n';
        end_ = 2;
        fileBudget_ = limits.MaxMemory;
        // The value budget is MaxMemory plus an allowance; testing before adding keeps a MaxMemory
        // near INT64_MAX from overflowing.
        valueBudget_ = limits.MaxMemory > INT64_MAX - kValueAllowance
                           ? INT64_MAX
                           : limits.MaxMemory + kValueAllowance;
    }

    // Content before the first delimiter is thrown away. If that delimiter is already the closing
    // one, the form stays empty without an error.
    Error Run() {
        bool last = false;
        auto discard = [](std::string_view) { return Error(); };
        if (Error e = readBody(discard, last)) return e;  // the preamble
        for (int parts = 0; !last; ++parts) {
            // Exactly MaxParts parts pass and one more fails; parts that are skipped count too.
            if (parts >= limits_.MaxParts) return kTooLarge;
            if (Error e = readPart(last)) return e;
        }
        return {};
    }

  private:
    Error readPart(bool& last) {
        Headers header;
        size_t headerBytes = 0;
        if (Error e = readHeaders(header, headerBytes)) return e;
        std::string type;
        std::map<std::string, std::string, std::less<>> params;
        auto name = params.end();
        if (parseMediaType(header.Get("Content-Disposition"), type, params) &&
            type == "form-data") {
            name = params.find("name");
        }
        if (name == params.end() || name->second.empty()) {
            // Not a form field: its content is skipped.
            return readBody([](std::string_view) { return Error(); }, last);
        }
        // Each entry is charged a fixed amount besides its bytes, since many tiny fields would
        // otherwise take far more memory than they count for. A field named "a" with the value
        // "xy" costs 1 + 200 + 2 = 203.
        valueBudget_ -= int64_t(name->second.size()) + kPartOverhead;
        if (valueBudget_ < 0) return kTooLarge;
        auto filename = params.find("filename");
        if (filename == params.end() || filename->second.empty()) {
            return readValue(name->second, last);
        }
        valueBudget_ -= int64_t(filename->second.size() + headerBytes) + kFileOverhead;
        if (valueBudget_ < 0) return kTooLarge;
        // The entry joins the form before its content is read, so that RemoveAll finds the
        // temporary file when reading fails halfway. The reference stays valid because nothing is
        // added to files while this part is read.
        auto& files = form_.File[name->second];
        FormFile& file = files.emplace_back();
        file.Filename = baseName(filename->second);
        file.Header = std::move(header);
        return readFile(file, last);
    }

    Error readValue(const std::string& name, bool& last) {
        std::string value;
        auto sink = [&](std::string_view data) -> Error {
            // Charging before appending stops an oversized value at the piece that breaks the
            // budget, before that piece is stored.
            valueBudget_ -= int64_t(data.size());
            if (valueBudget_ < 0) return kTooLarge;
            value.append(data);
            return {};
        };
        if (Error e = readBody(sink, last)) return e;
        form_.Value[name].push_back(std::move(value));
        return {};
    }

    // Keeps the file in memory while it fits what is left of fileBudget_; the piece that goes
    // beyond moves it to disk for good. With 10 MiB left, a 4 MiB file stays and leaves 6; an 8
    // MiB file then goes to disk and takes nothing, so a later 5 MiB file still fits in memory.
    Error readFile(FormFile& file, bool& last) {
        FileDescriptor fd;
        auto sink = [&](std::string_view data) -> Error {
            file.Size += int64_t(data.size());
            if (fd.Get() < 0 && file.Size <= fileBudget_) {
                reserveFor(file.content_, size_t(file.Size));
                file.content_.append(data);
                return {};
            }
            if (fd.Get() < 0) {
                if (Error e = createTempFile(file, fd)) return e;
                // The bytes collected so far go out before the new piece, which keeps the content
                // in order.
                if (Error e = writeAll(fd.Get(), file.content_)) return e;
                // Swapping with an empty string gives the memory back; clear() would normally keep
                // the capacity.
                std::string().swap(file.content_);
            }
            return writeAll(fd.Get(), data);
        };
        if (Error e = readBody(sink, last)) return e;
        if (fd.Get() < 0) {
            // Only a file that stayed in memory is charged. valueBudget_ may fall below zero here,
            // in which case the check in the next named part fails.
            fileBudget_ -= file.Size;
            valueBudget_ -= file.Size;
        } else if (::close(fd.Get()) != 0) {
            fd.Reset(-1);  // already closed, if with an error
            return Error(std::string("multipart: closing temporary file: ") + strerror(errno));
        } else {
            fd.Reset(-1);
        }
        return {};
    }

    // Past a small size, room for the whole remaining budget is reserved at once: a
    // buffer grown by doubling would hold old and new copies at the same time, and the
    // allocator keeps the freed ones, so a file just under the limit would cost twice
    // the limit. Reserved pages that are never written cost no memory.
    void reserveFor(std::string& content, size_t size) const {
        if (size <= content.capacity() || size <= kSmallFile) return;
        content.reserve(size_t(std::min<int64_t>(fileBudget_, kMaxReserve)));
    }

    Error createTempFile(FormFile& file, FileDescriptor& fd) {
        std::string dir = limits_.TempDir;
        if (dir.empty()) {
            std::error_code ec;
            dir = std::filesystem::temp_directory_path(ec).string();
            if (ec) return Error("multipart: no temporary directory: " + ec.message());
        }
        std::string path = dir + "/multipart-XXXXXX";
        // mkostemp replaces the six X in place, so path holds the real name afterwards. It is
        // stored in the file only once the temporary file exists, as RemoveAll unlinks whatever
        // path it finds.
        int f = ::mkostemp(path.data(), O_CLOEXEC);
        if (f < 0)
            return Error(std::string("multipart: creating temporary file: ") + strerror(errno));
        fd.Reset(f);
        file.tempPath_ = std::move(path);
        return {};
    }

    // Header lines up to the first empty line ("Name: value", continuation lines folded).
    Error readHeaders(Headers& header, size_t& total) {
        std::string line;
        std::string name, value;
        // A header is stored only when the next one or the empty line arrives, since a
        // continuation line may still add to its value.
        auto flush = [&] {
            if (!name.empty()) header.Add(name, trimBlanks(value));
            name.clear();
            value.clear();
        };
        while (true) {
            // The limit is what remains of MaxHeaderBytes for this part's whole header. The min
            // keeps the unsigned subtraction from wrapping when the two bytes added per line have
            // carried total past the maximum.
            if (Error e = readLine(
                    line, limits_.MaxHeaderBytes - std::min(total, limits_.MaxHeaderBytes)))
                return e;
            total += line.size() + 2;
            if (line.empty()) {
                flush();
                return {};
            }
            // A folded line joins the value with one blank: "a" followed by "  b" becomes "a b".
            // With no header before it there is nothing to join.
            if (line[0] == ' ' || line[0] == '\t') {
                if (name.empty()) return Error("multipart: malformed part header");
                value.push_back(' ');
                value.append(trimBlanks(line));
                continue;
            }
            flush();
            size_t colon = line.find(':');
            std::string_view key = trimBlanks(std::string_view(line).substr(0, colon));
            if (colon == std::string::npos || key.empty())
                return Error("multipart: malformed part header");
            for (unsigned char c : key) {
                if (!isTokenChar(c)) return Error("multipart: malformed part header");
            }
            name = key;
            value = std::string_view(line).substr(colon + 1);
        }
    }

    // One line without its line break (CRLF or LF), at most `limit` bytes long.
    Error readLine(std::string& line, size_t limit) {
        line.clear();
        while (true) {
            const char* start = buf_.data() + pos_;
            const void* nl = memchr(start, '\n', end_ - pos_);
            size_t take = nl ? size_t(static_cast<const char*>(nl) - start) : end_ - pos_;
            if (line.size() + take > limit) return Error("multipart: part header too large");
            line.append(start, take);
            pos_ += take;
            if (nl) {
                ++pos_;
                // The CR is looked for in the collected line and not in the buffer, as it may have
                // arrived with an earlier fill.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return {};
            }
            if (!fill()) return kUnexpectedEnd;
        }
    }

    enum class Delimiter { Part, Last, Content, NeedMore };

    // What follows a delimiter found at pos_: "--" (the end of the form) or nothing,
    // then blanks and a line break. Anything else means the bytes were content after all.
    Delimiter classify(size_t& length) {
        size_t at = pos_ + delim_.size();
        size_t avail = end_ - at;
        const char* p = buf_.data() + at;
        bool last = false;
        size_t i = 0;
        if (avail >= 1 && p[0] == '-') {
            // A single dash at the end of the bytes read may be the first half of "--"; once the
            // body has ended it can only be content.
            if (avail == 1) return eof_ ? Delimiter::Content : Delimiter::NeedMore;
            if (p[1] != '-') return Delimiter::Content;
            last = true;
            i = 2;
        }
        // The cap on padding makes an undecided line fit the buffer. With more than 1024 blanks
        // the match counts as content.
        size_t padEnd = i + kMaxDelimiterPadding;
        while (i < avail && i < padEnd && (p[i] == ' ' || p[i] == '\t')) ++i;
        size_t lineEnd = 0;
        if (i < avail && p[i] == '\n') {
            lineEnd = i + 1;
        } else if (i + 1 < avail && p[i] == '\r' && p[i + 1] == '\n') {
            lineEnd = i + 2;
        } else if (i == avail || (i + 1 == avail && p[i] == '\r')) {
            // The line goes on beyond what has been read, or the body ends here.
            if (!eof_) return i < padEnd ? Delimiter::NeedMore : Delimiter::Content;
            // The closing delimiter may end the body without a line break; an ordinary one may
            // not.
            if (!last) return Delimiter::Content;
            lineEnd = avail;
        } else {
            return Delimiter::Content;
        }
        // The CRLF in front belongs to the delimiter, not to the content before it. For the
        // boundary "b", the line "\r\n--b\r\n" has 5 + 2 = 7 bytes.
        length = delim_.size() + lineEnd;
        return last ? Delimiter::Last : Delimiter::Part;
    }

    // Hands the bytes up to the next delimiter line to `sink` and consumes that line.
    template <class Sink>
    Error readBody(Sink&& sink, bool& last) {
        size_t from = pos_;  // where the search for the delimiter resumes
        while (true) {
            const char* base = buf_.data();
            const void* hit = memmem(base + from, end_ - from, delim_.data(), delim_.size());
            if (hit) {
                size_t at = size_t(static_cast<const char*>(hit) - base);
                if (at > pos_) {
                    if (Error e = sink(std::string_view(base + pos_, at - pos_))) return e;
                }
                pos_ = at;
                size_t length = 0;
                Delimiter kind = classify(length);
                if (kind == Delimiter::Part || kind == Delimiter::Last) {
                    last = kind == Delimiter::Last;
                    pos_ += length;
                    return {};
                }
                if (kind == Delimiter::Content) {
                    // The false match stays unread and goes to the sink as content in a later
                    // round. The search resumes one byte further on, or it would find the same
                    // place forever.
                    from = pos_ + 1;
                    continue;
                }
            } else {
                // The last bytes may be the start of a delimiter whose rest is not read yet, so
                // one byte less than its length is held back: with a delimiter of 5 bytes, 100
                // unread bytes give 96 to the sink.
                size_t keep = delim_.size() - 1;
                if (end_ - pos_ > keep) {
                    size_t safe = end_ - pos_ - keep;
                    if (Error e = sink(std::string_view(base + pos_, safe))) return e;
                    pos_ += safe;
                }
            }
            // When fill meets the end, one more round runs with eof_ set, because classify can
            // then settle a closing delimiter it had left undecided.
            if (eof_) return kUnexpectedEnd;
            fill();
            from = pos_;
        }
    }

    // Moves the unread bytes to the front and reads more; false at the end of the body.
    bool fill() {
        if (pos_ > 0) {
            // This shifts all offsets into the buffer, so readBody sets from anew after each fill,
            // and a sink must not keep the view it was given.
            memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        if (eof_) return false;
        if (end_ == buf_.size()) return true;  // the caller consumes before asking again
        size_t n = body_(buf_.data() + end_, buf_.size() - end_);
        if (n == 0) {
            eof_ = true;
            return false;
        }
        end_ += n;
        return true;
    }

    const Reader& body_;
    const MultipartLimits& limits_;
    MultipartForm& form_;
    std::string delim_;
    // The unread bytes are those from pos_ up to end_. The size has room for a delimiter and its
    // padding on top of kBufferSize, so once moved to the front an undecided delimiter line can be
    // completed.
    std::string buf_;
    size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
    int64_t fileBudget_;
    int64_t valueBudget_;
};

// ---- public operations ----

Error MultipartBoundary(std::string_view contentType, std::string& boundary) {
    std::string type;
    std::map<std::string, std::string, std::less<>> params;
    if (!parseMediaType(contentType, type, params) || type != "multipart/form-data") {
        return Error("request Content-Type isn't multipart/form-data");
    }
    auto it = params.find("boundary");
    if (it == params.end() || it->second.empty())
        return Error("no multipart boundary param in Content-Type");
    if (it->second.size() > kMaxBoundary) return Error("multipart: boundary too long");
    boundary = it->second;
    return {};
}

Error ParseMultipart(std::string_view boundary, const Reader& body, const MultipartLimits& limits,
                     MultipartForm& form) {
    Error result;
    if (boundary.empty() || boundary.size() > kMaxBoundary) {
        result = Error("multipart: invalid boundary");
    } else {
        // A reader has only its byte count to return, with 0 for the end, so a failed read may
        // come as an exception. That and running out of memory become an ordinary error here, and
        // the files made so far are removed below.
        try {
            result = MultipartParser(boundary, body, limits, form).Run();
        } catch (const std::exception& e) {
            result = Error(std::string("multipart: reading body: ") + e.what());
        }
    }
    if (result) form.RemoveAll();
    return result;
}

// ---- forms and files ----

std::string_view MultipartForm::FirstValue(std::string_view key) const {
    // A missing key and an empty first value give the same empty result. The view points into the
    // form and holds only while that value is unchanged.
    auto it = Value.find(key);
    if (it == Value.end() || it->second.empty()) return {};
    return it->second.front();
}

// Unlinks the files on disk and drops the file entries, ignoring a failed unlink. Value keeps its
// contents, also after a failed parse.
void MultipartForm::RemoveAll() {
    for (auto& [key, files] : File) {
        for (FormFile& f : files) {
            if (!f.TempPath().empty()) ::unlink(f.TempPath().c_str());
        }
    }
    File.clear();
}

Error FormFile::Open(Reader& out) const {
    if (InMemory()) {
        auto offset = std::make_shared<size_t>(0);
        // The reader looks into content_ without copying it, so this object must outlive the
        // reader unchanged. Copies of the reader share one offset and continue where another
        // stopped.
        std::string_view content = content_;
        out = [content, offset](char* buf, size_t len) -> size_t {
            size_t n = std::min(len, content.size() - *offset);
            memcpy(buf, content.data() + *offset, n);
            *offset += n;
            return n;
        };
        return {};
    }
    int f = ::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return Error(std::string("multipart: opening temporary file: ") + strerror(errno));
    // The descriptor lives as long as the last copy of the reader, which no longer needs this
    // object. Each Open starts at the beginning with a position of its own.
    auto fd = std::make_shared<FileDescriptor>(f);
    out = [fd](char* buf, size_t len) -> size_t {
        while (true) {
            ssize_t n = ::read(fd->Get(), buf, len);
            if (n >= 0) return size_t(n);
            if (errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "multipart: reading file");
        }
    };
    return {};
}

// Copies a file held in memory and reads one on disk through Open, turning the reader's exception
// into an error. After a failed read, out keeps the bytes that came before it.
Error FormFile::ReadAll(std::string& out) const {
    out.clear();
    if (InMemory()) {
        out = content_;
        return {};
    }
    Reader reader;
    if (Error e = Open(reader)) return e;
    out.reserve(size_t(Size));
    try {
        char buf[64 << 10];
        while (size_t n = reader(buf, sizeof buf)) out.append(buf, n);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    return {};
}

}  // namespace tally::web
