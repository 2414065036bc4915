#include "web/static.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "log/log.h"

namespace tally::web {

namespace {

Error systemError(std::string_view op, const std::string& path, int err) {
    return Error(std::string(op) + " " + path + ": " + strerror(err));
}

Error readWholeFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return systemError("open", path, errno);
    out.clear();
    char buf[64 << 10];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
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
    return std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
}

StaticBody makeBody(std::string data) {
    StaticBody b;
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
    if (double(packed.size()) / double(raw.size()) < minFactor) out = makeBody(std::move(packed));
    return {};
}

// Pieces of "Accept-Encoding" split at white space; only "br"/"br," and "gzip"/"gzip,"
// are understood.
void acceptedEncodings(std::string_view header, bool& br, bool& gzip) {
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
    if (!encoding.empty()) c.Header().Set("Content-Encoding", encoding);
    c.Header().Set("Content-Length", body.sizeStr);
    return c.WriteBytes(200, body.data);
}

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
    if (::lstat(dir.c_str(), &st) != 0) return systemError("lstat", dir, errno);
    if (!S_ISDIR(st.st_mode)) {
        std::shared_ptr<StaticRouterFile> file;
        if (Error e = StaticRouterFile::Make(dir, modTime(st), compressor, file)) return e;
        size_t cut = root == "/" ? 1 : root.size() + 1;  // the root and the separator after it
        std::string key = dir.size() > cut ? dir.substr(cut) : std::string();
        std::replace(key.begin(), key.end(), '\\', '/');
        table[std::move(key)] = std::move(file);
        return {};
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) return systemError("open", dir, errno);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(d)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return systemError("readdir", dir, err);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = dir == "/" ? dir + name : dir + "/" + name;
        if (Error e = walkTree(root, path, compressor, table)) return e;
    }
    return {};
}

void requireTail(const Router& router, std::string_view pattern) {
    std::string full = router.PathPrefix() + std::string(pattern);
    if (full.empty() || full.back() != '*') log::Fatal("incorrect route path ending");
}

}  // namespace

Error StaticRouterFile::Make(const std::string& path, std::chrono::sys_seconds modified,
                             Compressor* compressor, std::shared_ptr<StaticRouterFile>& out) {
    std::string data;
    if (Error e = readWholeFile(path, data)) return e;
    auto file = std::make_shared<StaticRouterFile>();
    file->modified_ = FormatHTTPDate(modified);
    file->ctype_ = ContentTypeByExtension(path);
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
    file->raw_ = makeBody(std::move(data));
    out = std::move(file);
    return {};
}

Error StaticRouterFile::View(Context& c) const {
    if (!ctype_.empty()) c.Header().Set("Content-Type", ctype_);
    c.Header().Set("Last-Modified", modified_);
    std::string_view since = c.GetRequest().Header("If-Modified-Since");
    if (!since.empty() && since == modified_) return c.WriteStatus(304);
    bool br, gzip;
    acceptedEncodings(c.GetRequest().Header("Accept-Encoding"), br, gzip);
    if (brotli_ && br) return serveBody(c, "br", *brotli_);
    if (gzip_ && gzip) return serveBody(c, "gzip", *gzip_);
    return serveBody(c, {}, raw_);
}

Error StaticFile(Router& router, std::string_view pattern, const std::string& fileName,
                 Compressor* compressor) {
    struct stat st;
    if (::stat(fileName.c_str(), &st) != 0) return systemError("stat", fileName, errno);
    if (S_ISDIR(st.st_mode)) return {};
    if (compressor) {
        if (Error e = compressor->Init()) return e;
    }
    std::shared_ptr<StaticRouterFile> file;
    if (Error e = StaticRouterFile::Make(fileName, modTime(st), compressor, file)) return e;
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
    std::filesystem::path absolute = std::filesystem::absolute(root, ec);
    if (ec) return Error("abs " + root + ": " + ec.message());
    std::string absRoot = absolute.lexically_normal().string();
    while (absRoot.size() > 1 && absRoot.back() == '/') absRoot.pop_back();

    auto table = std::make_shared<FileTable>();
    Error walkError = walkTree(absRoot, absRoot, compressor, *table);
    router.Get(pattern, web::View([table](Context& c) -> Error {
                   auto it = table->find(c.RouteTail());
                   if (it == table->end()) return c.WriteNotFound();
                   return it->second->View(c);
               }));
    return walkError;
}

}  // namespace tally::web
