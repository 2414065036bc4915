/*
 * Serves files over HTTP, with gzip and Brotli copies made when the route is set up. StaticFile
 * and Static load whole files into memory and answer from there, so later changes on disk are not
 * seen. CompressedMedia answers from disk and uses a prepared copy just while the file's size and
 * time still match it. All three build their entries with StaticRouterFile::Make, after the
 * compressor's Init. The handlers share the finished entries through shared_ptr and only read
 * them, so requests need no lock.
 */
#include "web/static.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "log/log.h"

namespace tally::web {

namespace {

Error systemError(std::string_view op, const std::string& path, int err) {
    return Error(std::string(op) + " " + path + ": " + strerror(err));
}

// Reads the file whole; `before` gets its state from before the first byte was read.
Error readWholeFile(const std::string& path, std::string& out, struct stat& before) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return systemError("open", path, errno);
    // Asks the open descriptor, not the path, so the state belongs to the very file being read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &before) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return systemError("stat", path, err);
    }
    out.clear();
    char buf[64 << 10];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal arrived before any byte was read; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return systemError("read", path, err);
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return {};
}

std::chrono::sys_seconds modTime(const struct stat& st) {
    // Drops the nanoseconds, since HTTP dates count whole seconds.
    return std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
}

StaticBody makeBody(std::string data) {
    StaticBody b;
    // The length is taken before the move, which leaves `data` with unspecified contents.
    b.sizeStr = std::to_string(data.size());
    b.data = std::move(data);
    return b;
}

// Compresses with `apply` and keeps the result only when compressed ÷ raw is below the
// factor.
template <class Apply>
Error compressedCopy(const std::string& raw, double minFactor, Apply apply,
                     std::optional<StaticBody>& out) {
    std::string packed;
    if (Error e = apply(packed, raw)) return e;
    // With 1000 raw bytes, 850 packed and a factor of 0.9, 0.85 is below it and the copy is kept;
    // a ratio equal to the factor is not enough. `raw` must not be empty, which Make checks before
    // calling. When nothing is kept, `out` stays empty and the encoding counts as not available.
    if (double(packed.size()) / double(raw.size()) < minFactor) out = makeBody(std::move(packed));
    return {};
}

// Pieces of "Accept-Encoding" split at white space; only "br"/"br," and "gzip"/"gzip,"
// are understood.
void acceptedEncodings(std::string_view header, bool& br, bool& gzip) {
    // "gzip, br" sets both flags. "gzip,br" is a single piece and sets neither, and so does
    // "gzip;q=1".
    br = gzip = false;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    size_t i = 0;
    while (i < header.size()) {
        while (i < header.size() && blank(header[i])) ++i;
        size_t j = i;
        while (j < header.size() && !blank(header[j])) ++j;
        std::string_view piece = header.substr(i, j - i);
        if (piece == "br" || piece == "br,") br = true;
        if (piece == "gzip" || piece == "gzip,") gzip = true;
        i = j;
    }
}

Error serveBody(Context& c, std::string_view encoding, const StaticBody& body) {
    // An empty encoding stands for the plain bytes and leaves the header unset.
    if (!encoding.empty()) c.Header().Set("Content-Encoding", encoding);
    c.Header().Set("Content-Length", body.sizeStr);
    return c.WriteBytes(200, body.data);
}

uint64_t fnv1a(std::string_view data) {
    // The 64-bit FNV-1a hash: each byte is xored in before the multiplication, which wraps modulo
    // 2^64. It identifies contents for the ETag.
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : data) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool equalFold(std::string_view a, std::string_view b) {
    // Differing lengths end the comparison here, so the loop can index both views with one
    // counter.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The q-value of one Accept-Encoding element's parameters (";q=0.5"), in thousandths; 1000
// without one, -1 when it does not parse (the element is then ignored).
int qualityOf(std::string_view params) {
    int q = 1000;
    while (!params.empty()) {
        size_t semi = params.find(';');
        std::string_view param = trimmed(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        size_t eq = param.find('=');
        // Parameters other than "q" are skipped and do not make the element invalid.
        if (eq == std::string_view::npos || !equalFold(trimmed(param.substr(0, eq)), "q")) continue;
        std::string_view v = trimmed(param.substr(eq + 1));
        // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
        if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
        int whole = v[0] - '0', fraction = 0, digits = 0;
        if (v.size() > 1) {
            // Five characters are a digit, the point and three decimals, the longest form allowed.
            if (v[1] != '.' || v.size() > 5) return -1;
            for (char c : v.substr(2)) {
                if (c < '0' || c > '9') return -1;
                fraction = fraction * 10 + (c - '0');
                ++digits;
            }
        }
        // Scales to thousandths: "0.5" gives fraction 5 with one digit, which becomes 500, while
        // "0.125" is already 125.
        for (; digits < 3; ++digits) fraction *= 10;
        q = whole * 1000 + fraction;
        // The first digit may be 1, so "1.001" gets this far as 1001 and is refused here.
        if (q > 1000) return -1;
    }
    return q;
}

// With is_transparent and equal_to<>, the table can be searched by string_view without building a
// std::string for each request.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using FileTable =
    std::unordered_map<std::string, std::shared_ptr<StaticRouterFile>, StringHash, std::equal_to<>>;

// Walks the tree below `dir` in lexical order of names, directory by directory, storing
// every file that is not a directory under its path relative to the root. The first entry
// that cannot be read or made ends the walk with its error.
Error walkTree(const std::string& root, const std::string& dir, Compressor* compressor,
               FileTable& table) {
    struct stat st;
    // lstat does not follow links, so a link is never walked as a directory. It goes to Make as a
    // file, with the link's own modification time.
    if (::lstat(dir.c_str(), &st) != 0) return systemError("lstat", dir, errno);
    if (!S_ISDIR(st.st_mode)) {
        std::shared_ptr<StaticRouterFile> file;
        if (Error e = StaticRouterFile::Make(dir, modTime(st), compressor, file)) return e;
        // For the root "/srv/www" the cut is 9, and "/srv/www/css/a.css" is stored as "css/a.css".
        // The root "/" already ends in its separator, so 1 is enough there. A root that is itself
        // a file gets the empty key.
        size_t cut = root == "/" ? 1 : root.size() + 1;  // the root and the separator after it
        std::string key = dir.size() > cut ? dir.substr(cut) : std::string();
        std::replace(key.begin(), key.end(), '\\', '/');
        table[std::move(key)] = std::move(file);
        return {};
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) return systemError("open", dir, errno);
    // The names are collected first and the directory is closed before going deeper, so the number
    // of open descriptors does not grow with the depth of the tree.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, and
    // readdir does not clear it.
    errno = 0;
    while (dirent* entry = ::readdir(d)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved before closedir can change it.
    int err = errno;
    ::closedir(d);
    if (err != 0) return systemError("readdir", dir, err);
    // readdir gives no fixed order; sorting makes the walk, and so the entry at which it stops on
    // an error, repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = dir == "/" ? dir + name : dir + "/" + name;
        if (Error e = walkTree(root, path, compressor, table)) return e;
    }
    return {};
}

// True when the If-None-Match list names `etag` (weakly compared) or is "*".
bool etagListed(std::string_view list, std::string_view etag) {
    // Splitting at plain commas is enough, because the tags that ETag makes contain none.
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view tag = trimmed(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        // The comparison is weak, so W/"x" and "x" count as the same tag.
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if (tag == "*" || tag == etag) return true;
    }
    return false;
}

// The compressed copy of `file` under `encoding`, with its validators.
Error serveCompressed(Context& c, const StaticRouterFile& file, std::string_view encoding,
                      std::string_view contentType) {
    const Request& r = c.GetRequest();
    // The chosen copy must exist: the optional is dereferenced unchecked. CompressedMedia ensures
    // it by offering PickEncoding just the copies the file has.
    const StaticBody& body = encoding == "br" ? *file.Brotli() : *file.Gzip();
    Headers& h = c.Header();
    // The encoding is part of the tag, because the gzip and Brotli bodies of one file are
    // different bytes and must not validate each other.
    const std::string etag = file.ETag(encoding);
    // Set before the freshness check, so a 304 carries the same Vary, ETag and Last-Modified as
    // the full answer.
    h.Set("Vary", "Accept-Encoding");
    h.Set("ETag", etag);
    // The file's own time, as the plain answer gives it.
    const std::chrono::sys_seconds modified{std::chrono::seconds(file.ModifiedRead().tv_sec)};
    // A time at or before the epoch is treated as unknown: no date is sent, and If-Modified-Since
    // is not considered either.
    if (modified.time_since_epoch().count() > 0) h.Set("Last-Modified", FormatHTTPDate(modified));
    std::string_view inm = r.Header("If-None-Match");
    bool fresh = false;
    // If-None-Match decides alone when present, even if its tags do not match; the date is looked
    // at when it is absent.
    if (!inm.empty()) {
        fresh = etagListed(inm, etag);
    } else if (std::string_view ims = r.Header("If-Modified-Since");
               !ims.empty() && modified.time_since_epoch().count() > 0) {
        auto since = ParseHTTPDate(ims);
        // A date that does not parse leaves `since` empty, which gives the full answer.
        fresh = since && modified <= *since;
    }
    if (fresh) {
        c.WriteHeader(304);
        return {};
    }
    h.Set("Content-Type", contentType);
    h.Set("Content-Encoding", encoding);
    h.Set("Content-Length", body.sizeStr);
    return c.WriteBytes(200, body.data);
}

// The copy in `table` of the file at `path` (under `root`) while the disk still holds what
// was compressed, or null.
const StaticRouterFile* currentCopy(const FileTable& table, const std::string& root,
                                    const std::string& path) {
    std::string_view key = path;
    // When the path is the root itself, it is one byte shorter than root plus separator; min keeps
    // remove_prefix in range and leaves an empty key.
    key.remove_prefix(root == "/" ? 1 : std::min(path.size(), root.size() + 1));
    auto it = table.find(key);
    if (it == table.end()) return nullptr;
    const StaticRouterFile& file = *it->second;
    struct stat st;
    // A SizeRead of -1, given to files that changed while being read, matches no real size.
    // Comparing nanoseconds as well catches two writes within the same second.
    if (::stat(path.c_str(), &st) != 0 || int64_t(st.st_size) != file.SizeRead() ||
        st.st_mtim.tv_sec != file.ModifiedRead().tv_sec ||
        st.st_mtim.tv_nsec != file.ModifiedRead().tv_nsec)
        return nullptr;
    return &file;
}

// The compressed copies of the regular files under `root` (itself possibly a link), keyed by
// their path below it as a request names them. Links to directories are not followed, and a
// link to a file is taken only when its target lies inside the root, as a request would
// find it; an entry that cannot be read is left out (it is served plain).
Error copyTree(const std::string& root, Compressor& compressor, FileTable& table) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return Error("canonical " + root + ": " + ec.message());
    // The closing separator matters for the prefix test below: without it "/srv/www2/a" would pass
    // as lying inside "/srv/www".
    const std::string inside = base.string() == "/" ? "/" : base.string() + "/";
    fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
    if (ec) return Error("open " + base.string() + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return Error("read " + base.string() + ": " + ec.message());
        std::error_code entryError;
        // This follows links, so a link to a regular file gets through, while directories, sockets
        // and the like are skipped.
        if (!it->is_regular_file(entryError)) continue;
        // Resolves every link in the path, so the prefix test is made on the file's real place.
        const fs::path target = fs::canonical(it->path(), entryError);
        if (entryError || !target.string().starts_with(inside)) continue;
        std::shared_ptr<StaticRouterFile> file;
        // The date argument is left at zero because serveCompressed uses ModifiedRead and never
        // the formatted date. A file that fails is skipped and does not end the walk.
        if (StaticRouterFile::Make(target.string(), std::chrono::sys_seconds{}, &compressor, file))
            continue;
        // The key is the link's own path, not its target's, because that is the name a request
        // uses.
        table[it->path().lexically_relative(base).generic_string()] = std::move(file);
    }
    return {};
}

void requireTail(const Router& router, std::string_view pattern) {
    // Prefix and pattern are checked joined, so an empty pattern is accepted when the router's
    // prefix ends in '*'.
    std::string full = router.PathPrefix() + std::string(pattern);
    if (full.empty() || full.back() != '*') log::Fatal("incorrect route path ending");
}

}  // namespace

Error StaticRouterFile::Make(const std::string& path, std::chrono::sys_seconds modified,
                             Compressor* compressor, std::shared_ptr<StaticRouterFile>& out) {
    std::string data;
    struct stat before {};
    // `out` is assigned at the very end, so a failure here or in compression leaves the caller's
    // pointer unchanged.
    if (Error e = readWholeFile(path, data, before)) return e;
    auto file = std::make_shared<StaticRouterFile>();
    // A file that grew or shrank while it was read never matches the disk again.
    file->sizeRead_ = int64_t(data.size()) == int64_t(before.st_size) ? int64_t(data.size()) : -1;
    // The time seen on disk, for currentCopy and serveCompressed; modified_ below is the caller's
    // date, which View sends.
    file->modifiedRead_ = before.st_mtim;
    file->contentHash_ = fnv1a(data);
    file->modified_ = FormatHTTPDate(modified);
    file->ctype_ = ContentTypeByExtension(path);
    // The test for empty data also protects compressedCopy, which divides by the raw size.
    if (compressor && !data.empty() && compressor->ValidSize(int64_t(data.size()))) {
        if (!compressor->GzipDisable) {
            auto gzip = [compressor](std::string& o, std::string_view in) {
                return compressor->ApplyGzip(o, in);
            };
            if (Error e = compressedCopy(data, compressor->GzipMinFactor, gzip, file->gzip_))
                return e;
        }
        if (!compressor->BrotliDisable) {
            auto brotli = [compressor](std::string& o, std::string_view in) {
                return compressor->ApplyBrotli(o, in);
            };
            if (Error e = compressedCopy(data, compressor->BrotliMinFactor, brotli, file->brotli_))
                return e;
        }
    }
    // Moves the data away, so it has to follow the hash and both compressions, which still read
    // it.
    file->raw_ = makeBody(std::move(data));
    out = std::move(file);
    return {};
}

Error StaticRouterFile::View(Context& c) const {
    if (!ctype_.empty()) c.Header().Set("Content-Type", ctype_);
    c.Header().Set("Last-Modified", modified_);
    std::string_view since = c.GetRequest().Header("If-Modified-Since");
    // Compares the text of the date, not its value: a client that sends back our Last-Modified
    // unchanged gets a 304, and any other date gets the file.
    if (!since.empty() && since == modified_) return c.WriteStatus(304);
    bool br, gzip;
    acceptedEncodings(c.GetRequest().Header("Accept-Encoding"), br, gzip);
    // Brotli goes first when both are accepted and both copies exist; q-values play no part here,
    // unlike in PickEncoding.
    if (brotli_ && br) return serveBody(c, "br", *brotli_);
    if (gzip_ && gzip) return serveBody(c, "gzip", *gzip_);
    return serveBody(c, {}, raw_);
}

std::string StaticRouterFile::ETag(std::string_view suffix) const {
    // Sixteen hexadecimal digits and the terminating zero. The padding fixes the length: a hash of
    // 0xab with the suffix "br" gives "00000000000000ab-br" in quotes.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(contentHash_));
    std::string tag = "\"";
    tag.append(digits, 16).append("-").append(suffix).append("\"");
    return tag;
}

std::string_view PickEncoding(std::string_view header, bool brotli, bool gzip) {
    // -1 means that the header did not name the coding, which differs from a q of 0, an explicit
    // refusal.
    int br = -1, gz = -1, identity = -1, any = -1;
    while (!header.empty()) {
        size_t comma = header.find(',');
        std::string_view element = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        size_t semi = element.find(';');
        std::string_view coding = trimmed(element.substr(0, semi));
        int q = qualityOf(semi == std::string_view::npos ? std::string_view()
                                                         : element.substr(semi + 1));
        // An element that cannot be understood is dropped and the others still count; a coding
        // named twice keeps its highest q.
        if (coding.empty() || q < 0) continue;
        if (equalFold(coding, "br"))
            br = std::max(br, q);
        else if (equalFold(coding, "gzip") || equalFold(coding, "x-gzip"))
            gz = std::max(gz, q);
        else if (equalFold(coding, "identity"))
            identity = std::max(identity, q);
        else if (coding == "*")
            any = std::max(any, q);
    }
    // A coding not named takes the q of "*"; without "*" it is not acceptable, except the
    // plain bytes, which stay acceptable (at the lowest rank) unless excluded.
    if (br < 0) br = any < 0 ? 0 : any;
    if (gz < 0) gz = any < 0 ? 0 : any;
    // 1 is the smallest q above zero, so plain bytes that were not mentioned lose to any coding
    // the client accepts.
    if (identity < 0) identity = any < 0 ? 1 : any;
    // A copy that does not exist is ranked as if refused; this comes after "*" is applied, which
    // could otherwise raise it again.
    if (!brotli) br = 0;
    if (!gzip) gz = 0;
    const int best = std::max(br, gz);
    // "gzip;q=0.5, identity" compares 500 with 1000 and gives the plain bytes. "gzip;q=0.8,
    // br;q=0.5" gives gzip, and an equal q goes to Brotli below.
    if (best == 0 || best < identity) return {};
    return br == best ? "br" : "gzip";
}

Error CompressedMedia(Router& router, std::string_view pattern, std::string root,
                      Compressor& compressor) {
    requireTail(router, pattern);
    if (root.empty()) root = ".";  // as Router::Media
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // A failure here does not stop the set-up: the route is still registered, files without a copy
    // are served plain, and the error is returned at the end.
    Error setUp = compressor.Init();
    auto table = std::make_shared<FileTable>();
    std::error_code ec;
    // A root that does not exist is no error; the table just stays empty.
    if (!setUp && std::filesystem::exists(root, ec)) setUp = copyTree(root, compressor, *table);
    router.Get(pattern, web::View([root, table](Context& c) -> Error {
                   // The tail is decoded before it is cleaned and checked, so that "%2e%2e" is
                   // judged as the ".." it stands for. A tail that does not decode is answered as
                   // not found.
                   auto decoded = PathUnescape(c.RouteTail());
                   if (!decoded) return c.WriteNotFound();
                   std::string path = CleanRootedPath("/" + *decoded);
                   // Appending to the root "/" would double the slash, and the cleaned path is
                   // already absolute there.
                   path = root == "/" ? path : root + path;
                   if (!InsideDirectory(root, path)) return c.WriteNotFound();
                   const Request& r = c.GetRequest();
                   std::string_view accept = r.Header("Accept-Encoding");
                   if (accept.empty()) return c.WriteFile(path);  // as it always was
                   // Set for the plain answers below as well, so that a cache does not hand one
                   // client's encoding to another.
                   c.Header().Set("Vary", "Accept-Encoding");
                   // Ranges and these conditions are left to WriteFile, which answers with the
                   // file's plain bytes.
                   if (!r.Header("Range").empty() || !r.Header("If-Range").empty() ||
                       !r.Header("If-Unmodified-Since").empty())
                       return c.WriteFile(path);
                   // Points into the table, which the handler's captured shared_ptr keeps alive.
                   const StaticRouterFile* file = currentCopy(*table, root, path);
                   std::string_view encoding =
                       file ? PickEncoding(accept, file->Brotli().has_value(),
                                           file->Gzip().has_value())
                            : std::string_view();
                   // The type as the plain answer names it; one it would guess from the
                   // bytes goes plain.
                   std::string_view contentType = ContentTypeByExtension(path);
                   if (encoding.empty() || contentType.empty()) return c.WriteFile(path);
                   // `file` is not null here, since the encoding is empty whenever there is no
                   // current copy.
                   return serveCompressed(c, *file, encoding, contentType);
               }));
    return setUp;
}

Error StaticFile(Router& router, std::string_view pattern, const std::string& fileName,
                 Compressor* compressor) {
    struct stat st;
    if (::stat(fileName.c_str(), &st) != 0) return systemError("stat", fileName, errno);
    // A directory is passed over without an error, and no route is registered.
    if (S_ISDIR(st.st_mode)) return {};
    if (compressor) {
        if (Error e = compressor->Init()) return e;
    }
    std::shared_ptr<StaticRouterFile> file;
    if (Error e = StaticRouterFile::Make(fileName, modTime(st), compressor, file)) return e;
    // The handler's copy of the shared_ptr keeps the loaded file alive for as long as the route
    // exists.
    router.Get(pattern, web::View([file](Context& c) { return file->View(c); }));
    return {};
}

Error Static(Router& router, std::string_view pattern, const std::string& root,
             Compressor* compressor) {
    requireTail(router, pattern);
    if (compressor) {
        if (Error e = compressor->Init()) return e;
    }
    std::error_code ec;
    // Ties a relative root to the working directory at set-up time.
    std::filesystem::path absolute = std::filesystem::absolute(root, ec);
    if (ec) return Error("abs " + root + ": " + ec.message());
    // Normalizing can leave a slash at the end. It is stripped next, because walkTree counts on a
    // root without one, except for "/" itself, when it cuts the keys.
    std::string absRoot = absolute.lexically_normal().string();
    while (absRoot.size() > 1 && absRoot.back() == '/') absRoot.pop_back();

    auto table = std::make_shared<FileTable>();
    // An error does not keep the route from being registered: it serves the files stored before
    // the walk stopped, and the caller still gets the error.
    Error walkError = walkTree(absRoot, absRoot, compressor, *table);
    router.Get(pattern, web::View([table](Context& c) -> Error {
                   // The tail is only compared with the stored keys and never turned into a disk
                   // path, so a name containing ".." simply finds no entry.
                   auto it = table->find(c.RouteTail());
                   if (it == table->end()) return c.WriteNotFound();
                   return it->second->View(c);
               }));
    return walkError;
}

}  // namespace tally::web
