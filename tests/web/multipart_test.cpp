/*
 * Runs the multipart parser in two settings: directly, on bodies built in memory and served
 * through a Reader, and inside a live server whose handlers parse the request. Both settings build
 * their bodies from parts divided by the boundary XyZ, so a test can join parts, cut them short or
 * leave out the closing delimiter. The direct tests look at the filled form, the returned error
 * and the number of files left in a temporary directory. The server tests share a fixture: the
 * upload handler stores what it found in a member, and the test body reads it once the answer has
 * arrived.
 */
#include "web/multipart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/http_client.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace tally::web {
namespace {

namespace fs = std::filesystem;

// Serves `body` in pieces of `chunk` bytes (a slow or fragmented client).
Reader chunkedReader(const std::string& body, size_t chunk) {
    // Copies of the returned lambda share this one position, so a copied reader goes on where the
    // other stopped. The body is captured by reference and must outlive the reader.
    auto offset = std::make_shared<size_t>(0);
    return [&body, chunk, offset](char* buf, size_t len) -> size_t {
        // Once the body is used up the remainder is 0, so n is 0, which marks the end. A body of
        // 10 bytes with a chunk of 7 gives 7, 3, 0.
        size_t n = std::min({len, chunk, body.size() - *offset});
        memcpy(buf, body.data() + *offset, n);
        *offset += n;
        return n;
    };
}

using test::TempDir;

// Opens with its own delimiter and ends with the line break that belongs to the next one, so parts
// can be joined directly and the caller appends "--XyZ--". Each line in `extra` must bring its own
// CRLF.
std::string part(std::string_view disposition, std::string_view content,
                 std::string_view extra = "") {
    std::string s = "--XyZ\r\nContent-Disposition: ";
    s += disposition;
    s += "\r\n";
    s += extra;
    // Ends the headers. With an empty `extra` it follows the disposition line's CRLF directly and
    // forms the blank line.
    s += "\r\n";
    s += content;
    s += "\r\n";
    return s;
}

// Near misses of the delimiter: a longer token, and the closing form followed by text. The lone CR
// at the end meets the CRLF of the real delimiter, so the parser sees "\r\r\n--XyZ" and must keep
// just the first CR as content.
const std::string kTricky = "line\r\n--XyZZ not a boundary\r\n--XyZ-- also not\r\n-\r";

// Each part covers one rule: a repeated name, an empty value, a quoted path with escaped
// backslashes, two competing file names, a disposition other than form-data, a missing name, and
// blanks after the boundary. The text before the first and after the closing delimiter must be
// ignored.
std::string sampleBody() {
    return "preamble to ignore\r\n" + part("form-data; name=\"title\"", "Отчёт") +
           part("form-data; name=\"title\"", "") +
           part("form-data; name=\"file\"; filename=\"C:\\\\fw\\\\a.bin\"", kTricky,
                "Content-Type: application/octet-stream\r\n") +
           part("form-data; name=\"file\"; filename*=UTF-8''%D1%84.txt; filename=\"x.txt\"",
                "second") +
           part("attachment; name=\"skipped\"", "ignored") +
           part("form-data; filename=\"noname\"", "x") +
           "--XyZ  \t\r\nContent-Disposition: form-data; name=\"pad\"\r\n\r\nafter padding\r\n" +
           "--XyZ--\r\nepilogue";
}

TEST(Multipart, ParsesTheSameWhateverTheChunking) {
    std::string body = sampleBody();
    // A chunk of 1 spreads each delimiter over many reads, so the parser has to carry a partial
    // match from one read to the next. The larger sizes put several delimiters into one read.
    for (size_t chunk : {size_t(1), size_t(2), size_t(7), size_t(64), body.size()}) {
        SCOPED_TRACE(chunk);
        MultipartForm form;
        ASSERT_FALSE(ParseMultipart("XyZ", chunkedReader(body, chunk), {}, form));
        // The two names are "title" and "pad"; the attachment part and the nameless one leave no
        // entry.
        ASSERT_EQ(form.Value.size(), 2u);
        EXPECT_EQ(form.Value["title"], (std::vector<std::string>{"Отчёт", ""}));
        EXPECT_EQ(form.FirstValue("pad"), "after padding");
        ASSERT_EQ(form.File.size(), 1u);
        auto& files = form.File["file"];
        ASSERT_EQ(files.size(), 2u);
        // The escaped backslashes are undone first, giving C:\fw\a.bin, and then the directories
        // are dropped.
        EXPECT_EQ(files[0].Filename, "a.bin");
        EXPECT_EQ(files[0].Header.Get("content-type"), "application/octet-stream");
        EXPECT_EQ(files[0].Content(), kTricky);
        EXPECT_EQ(files[0].Size, int64_t(kTricky.size()));
        EXPECT_TRUE(files[0].InMemory());
        // %D1%84 is the UTF-8 form of this letter. The extended filename* wins although a plain
        // filename follows it.
        EXPECT_EQ(files[1].Filename, "ф.txt");
        EXPECT_EQ(files[1].Content(), "second");
    }
}

// The memory budget is shared by the files of a form in the order they arrive. Here "small" takes
// all 10 bytes, so "big" and even the single byte of "tiny" go to disk.
TEST(Multipart, FilesBeyondTheMemoryLimitGoToTemporaryFiles) {
    TempDir dir;
    // A fixed seed gives the same binary content in each run, with zeros and line-break bytes
    // among it.
    std::mt19937 rng(1);
    std::string big(300000, '\0');
    for (char& c : big) c = char(rng());
    std::string body = part("form-data; name=\"a\"; filename=\"small\"", "0123456789") +
                       part("form-data; name=\"b\"; filename=\"big\"", big) +
                       part("form-data; name=\"c\"; filename=\"tiny\"", "x") + "--XyZ--";
    MultipartLimits limits;
    limits.MaxMemory = 10;
    limits.TempDir = dir.path;
    std::string tempPath;
    {
        // Lives in a scope of its own because its destructor removes the temporary files, which is
        // checked after the closing brace.
        MultipartForm form;
        ASSERT_FALSE(ParseMultipart("XyZ", chunkedReader(body, 1000), limits, form));
        const FormFile& small = form.File["a"][0];
        const FormFile& spilled = form.File["b"][0];
        const FormFile& tiny = form.File["c"][0];
        EXPECT_TRUE(small.InMemory());  // exactly the limit stays in memory
        EXPECT_FALSE(spilled.InMemory());
        EXPECT_FALSE(tiny.InMemory());  // the budget is used up by then
        EXPECT_EQ(spilled.Size, int64_t(big.size()));
        // Content() gives just what is held in memory; a spilled file has to be read through
        // ReadAll or Open.
        EXPECT_TRUE(spilled.Content().empty());
        std::string read;
        ASSERT_FALSE(spilled.ReadAll(read));
        // Compared inside EXPECT_TRUE so that a failure doesn't print 300000 binary bytes.
        EXPECT_TRUE(read == big);
        // The string still holds the big file here, so the check for "x" also shows that ReadAll
        // replaces the old text and doesn't append to it.
        ASSERT_FALSE(tiny.ReadAll(read));
        EXPECT_EQ(read, "x");
        // Two readers are independent of each other.
        Reader r1, r2;
        ASSERT_FALSE(spilled.Open(r1));
        ASSERT_FALSE(spilled.Open(r2));
        char a[5], b[5];
        // With a shared position, the second reader would get bytes 5 to 9 and the comparison
        // below would fail.
        ASSERT_EQ(r1(a, 5), 5u);
        ASSERT_EQ(r2(b, 5), 5u);
        EXPECT_EQ(std::string(a, 5), std::string(b, 5));
        tempPath = spilled.TempPath();
        EXPECT_EQ(fs::path(tempPath).parent_path(), fs::path(dir.path));
        EXPECT_EQ(dir.Count(), 2u);
    }
    EXPECT_FALSE(fs::exists(tempPath));
    EXPECT_EQ(dir.Count(), 0u);
}

// In the cases that begin with a whole file part, that file has already been taken when the error
// comes, so the parser has to undo finished work as well as the part it was reading.
TEST(Multipart, ErrorsLeaveNoTemporaryFiles) {
    std::string bigPart = part("form-data; name=\"f\"; filename=\"f\"", std::string(5000, 'z'));
    struct Case {
        const char* what;
        std::string body;
        MultipartLimits limits;
    };
    MultipartLimits tight;
    // With no memory budget the file content goes to disk, so there is something to clean up.
    tight.MaxMemory = 0;
    MultipartLimits twoParts;
    twoParts.MaxParts = 2;
    MultipartLimits smallHeaders;
    // Enough for the 54-byte header line of the first part, too little for the later one with its
    // name of 200 letters.
    smallHeaders.MaxHeaderBytes = 100;
    std::vector<Case> cases = {
        {"no closing boundary", bigPart, tight},
        {"cut inside a part", bigPart.substr(0, 300), tight},
        {"cut inside the headers", bigPart + "--XyZ\r\nContent-Disp", tight},
        {"only a preamble", "no boundary at all", {}},
        {"boundary at the end without --", bigPart + "--XyZ", tight},
        {"too many parts", bigPart + bigPart + bigPart + "--XyZ--", twoParts},
        {"header too long",
         bigPart + part("form-data; name=\"" + std::string(200, 'n') + "\"", "v") + "--XyZ--",
         smallHeaders},
        {"header line without a colon", bigPart + "--XyZ\r\nnonsense\r\n\r\nv\r\n--XyZ--", tight},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.limits.TempDir = dir.path;
        MultipartForm form;
        EXPECT_TRUE(ParseMultipart("XyZ", chunkedReader(c.body, 512), c.limits, form));
        EXPECT_TRUE(form.File.empty());
        // The form is still alive here, so the files are gone because the failed parse removed
        // them, not because of the form's destructor.
        EXPECT_EQ(dir.Count(), 0u);
    }
}

TEST(Multipart, ValuesAreLimitedAndReaderFailuresAreErrors) {
    MultipartLimits limits;
    limits.MaxMemory = 0;  // values may still take the fixed allowance
    // A value as long as the whole allowance is already refused when MaxMemory adds nothing to it.
    std::string body = part("form-data; name=\"v\"", std::string(kValueAllowance, 'v')) + "--XyZ--";
    MultipartForm form;
    Error e = ParseMultipart("XyZ", chunkedReader(body, 1 << 16), limits, form);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "multipart: message too large");

    TempDir dir;
    limits.TempDir = dir.path;
    // There is no closing delimiter, but the reader below fails before that could matter.
    // MaxMemory is still 0, so the file is being written to disk at that moment.
    std::string head = part("form-data; name=\"f\"; filename=\"f\"", std::string(100000, 'f'));
    size_t served = 0;
    Reader failing = [&](char* buf, size_t len) -> size_t {
        // Checked before copying, so the failure falls on the first call after at least 50000
        // bytes went out. The parser must turn the exception into an Error and not let it pass to
        // the caller.
        if (served >= 50000) throw BodyError("connection reset");
        size_t n = std::min(len, head.size() - served);
        memcpy(buf, head.data() + served, n);
        served += n;
        return n;
    };
    MultipartForm form2;
    e = ParseMultipart("XyZ", failing, limits, form2);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find("connection reset"), std::string::npos);
    EXPECT_EQ(dir.Count(), 0u);
}

TEST(Multipart, BoundaryFromContentType) {
    struct Case {
        std::string_view contentType;
        const char* boundary;  // null: an error
    };
    // The type and the parameter names match in any letter case, a quoted value is unescaped, and
    // blanks at the end are dropped. A boundary that is empty, unterminated or given twice is an
    // error, not a guess.
    for (auto c :
         {Case{"multipart/form-data; boundary=abc", "abc"},
          Case{"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b\\\"c\"", "a b\"c"},
          Case{"multipart/form-data;boundary=x ", "x"}, Case{"multipart/form-data", nullptr},
          Case{"multipart/form-data; boundary=", nullptr},
          Case{"multipart/mixed; boundary=a", nullptr}, Case{"application/json", nullptr},
          Case{"", nullptr}, Case{"multipart/form-data; boundary=\"unterminated", nullptr},
          Case{"multipart/form-data; boundary=a; boundary=b", nullptr}}) {
        std::string boundary;
        Error e = MultipartBoundary(c.contentType, boundary);
        if (c.boundary) {
            EXPECT_FALSE(e) << c.contentType << ": " << e.Message();
            EXPECT_EQ(boundary, c.boundary);
        } else {
            EXPECT_TRUE(e) << c.contentType;
        }
    }
}

// ---- over a real server ----

// Resident memory of this process now and at its peak since the last reset, in bytes.
int64_t statusBytes(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // For a line such as "VmRSS:   1234 kB" the key includes the colon; stoll skips the blanks
        // and stops before the unit. The kernel counts in units of 1024 bytes. A key that isn't
        // found gives -1.
        if (line.starts_with(key)) return std::stoll(line.substr(key.size() + 1)) * 1024;
    }
    return -1;
}
// Writing 5 sets the kernel's peak value, VmHWM, back to the present resident size. The temporary
// stream is closed at the end of the statement, which sends the write out.
void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The i / 251 term shifts the sequence, so it doesn't simply repeat every 253 bytes: for i = 251
// the result is (1757 + 1) % 253 = 240. Lost or swapped pieces then show in the checksum.
uint8_t patternByte(uint64_t i) {
    return uint8_t((i * 7 + i / 251) % 253);
}

// The defaults fail the test's checks, so a handler that didn't get as far as storing a result
// can't pass unnoticed.
struct UploadResult {
    int64_t size = -1;
    uint64_t sum = 0;
    bool inMemory = true;
    std::string tempPath;
};

class MultipartServerTest : public testing::Test {
  protected:
    void SetUp() override {
        // The handlers pass no directory to the parser, so this decides where the spilled files
        // go. It is set before the server starts, because changing the environment while other
        // threads read it is a data race.
        setenv("TMPDIR", temp.path.c_str(), 1);
        router.Post("/upload", web::View([this](Context& c) -> Error {
                        if (Error e = ParseMultipartForm(c, kLimit))
                            return c.WriteError(e.Message());
                        const FormFile* file = c.RequestFormFile("file");
                        if (!file) return c.WriteBadRequest();
                        UploadResult r;
                        r.size = file->Size;
                        r.inMemory = file->InMemory();
                        r.tempPath = file->TempPath();
                        Reader reader;
                        if (Error e = file->Open(reader)) return c.WriteError(e.Message());
                        // Reading through a fixed buffer keeps the check itself from holding the
                        // file in memory, which would spoil the measurement.
                        char buf[1 << 16];
                        while (size_t n = reader(buf, sizeof buf)) {
                            // The sum depends on the order of the bytes and wraps on overflow; the
                            // client computes it in the same way.
                            for (size_t i = 0; i < n; ++i) r.sum = r.sum * 31 + uint8_t(buf[i]);
                        }
                        // Stored before the answer is written, since the test reads it without a
                        // lock as soon as the answer arrives.
                        result = r;
                        return c.WriteOK();
                    }));
        router.Post("/fields", web::View([](Context& c) -> Error {
                        bool before = c.RequestFormFile("a") == nullptr;  // nothing until parsed
                        if (Error e = ParseMultipartForm(c, 1 << 20))
                            return c.WriteError(e.Message());
                        std::string out = before ? "unparsed;" : "parsed?;";
                        for (const FormFile* f : c.RequestFormFiles("a"))
                            out += f->Filename + "=" + std::string(f->Content()) + ";";
                        out += c.RequestFormFile("missing") ? "missing!" : "";
                        out += c.GetMultipartForm()->FirstValue("v");
                        return c.WriteString(200, out);
                    }));
        server = std::make_unique<test::TestServer>(router);
    }
    void TearDown() override {
        // The server goes before TMPDIR is unset and before the router it was built on is
        // destroyed.
        server.reset();
        unsetenv("TMPDIR");
    }

    static constexpr int64_t kLimit = 4 << 20;
    TempDir temp;
    Router router;
    std::unique_ptr<test::TestServer> server;
    UploadResult result;
};

TEST_F(MultipartServerTest, LargeUploadSpillsToDiskWithoutGrowingMemory) {
    constexpr uint64_t kSize = 60ull << 20;
    std::string head =
        "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nfirmware\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    std::string tail = "\r\n--XyZ--\r\n";
    test::Client client(server->Port());
    client.SendRaw(
        "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
        "Content-Length: " +
        std::to_string(head.size() + kSize + tail.size()) + "\r\n\r\n" + head);
    // Reset after the connection is open and the head is sent, so that the memory used up to here
    // belongs to the starting value.
    resetPeakMemory();
    int64_t before = statusBytes("VmRSS:");
    // The client produces the file piece by piece, so only the server can hold it whole.
    std::string piece(1 << 16, '\0');
    uint64_t sum = 0;
    // 60 MiB is exactly 960 pieces of 64 KiB, so the loop sends kSize bytes with no short piece at
    // the end, as Content-Length announced.
    for (uint64_t sent = 0; sent < kSize; sent += piece.size()) {
        for (size_t i = 0; i < piece.size(); ++i) {
            piece[i] = char(patternByte(sent + i));
            sum = sum * 31 + uint8_t(piece[i]);
        }
        client.SendRaw(piece);
    }
    client.SendRaw(tail);
    auto r = client.Read();
    int64_t growth = statusBytes("VmHWM:") - before;
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(result.size, int64_t(kSize));
    EXPECT_EQ(result.sum, sum);
    EXPECT_FALSE(result.inMemory);
    EXPECT_EQ(fs::path(result.tempPath).parent_path(), fs::path(temp.path));
    // The form's in-memory limit is all that may become resident, beside fixed buffers
    // (the parser's 64 KiB, the connection's, the client's piece): the file's other
    // 56 MiB pass through them to disk.
    constexpr int64_t kFixedBuffers = 1 << 20;
    // A sanitizer's shadow memory counts as resident too, so the bound means something only
    // without it.
    if (!test::kShadowMemory) {
        EXPECT_LE(growth, kLimit + kFixedBuffers)
            << "resident memory grew by " << growth << " bytes";
    }
    // The temporary file goes when the request ends.
    for (int i = 0; i < 100 && fs::exists(result.tempPath); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The answer can reach the client before the request is cleaned up, hence the polling above
    // for up to 100 × 20 ms = 2 s.
    EXPECT_FALSE(fs::exists(result.tempPath));
    EXPECT_EQ(temp.Count(), 0u);
}

TEST_F(MultipartServerTest, FormFilesOfTheRequest) {
    test::Client client(server->Port());
    std::string body = part("form-data; name=\"a\"; filename=\"one.txt\"", "1") +
                       part("form-data; name=\"a\"; filename=\"two.txt\"", "2") +
                       part("form-data; name=\"v\"", "value") + "--XyZ--\r\n";
    auto r =
        client.Do("POST", "/fields", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "unparsed;one.txt=1;two.txt=2;value");

    auto wrongType = client.Do("POST", "/fields", {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(wrongType.status, 400);
    EXPECT_EQ(wrongType.body, "request Content-Type isn't multipart/form-data");
    // Half of the form has no closing delimiter, and the parser's own message becomes the answer.
    auto truncated =
        client.Do("POST", "/fields", {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
                  body.substr(0, body.size() / 2));
    EXPECT_EQ(truncated.status, 400);
    EXPECT_EQ(truncated.body, "multipart: unexpected end of body");
}

}  // namespace
}  // namespace tally::web
