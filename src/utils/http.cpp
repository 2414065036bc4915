/*
 * Runs HTTP exchanges over a pool of reusable libcurl handles. Do borrows a handle, resets it,
 * sets the options, attaches a form or a body, performs the transfer, then detaches everything
 * that belongs to this call before giving the handle back. The idle list is the only state that
 * changes between requests, and its mutex is held just to take or return a handle, not during the
 * transfer, so requests on several threads run in parallel.
 */
#include "utils/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tally::utils {
namespace {

constexpr std::size_t kIdleHandles = 16;

// The constructor calls this, so libcurl is initialised before any handle exists, and once only
// however many clients are built.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t appendBody(char* data, size_t size, size_t count, void* out) {
    auto* body = static_cast<std::string*>(out);
    const size_t n = size * count;
    // Returning fewer bytes than were offered makes curl abort with a write error, which failureOf
    // reports as Other; Do then drops the part already collected.
    if (body->size() + n > kHTTPBodyLimit) return 0;  // fails the transfer
    body->append(data, n);
    return n;
}

// A multipart file part read straight from the request's content, which outlives the
// transfer (curl_mime_data would copy it first).
struct PartReader {
    const std::string* data;
    size_t pos = 0;

    static size_t read(char* buf, size_t size, size_t count, void* self) {
        auto* r = static_cast<PartReader*>(self);
        // Both read and seek keep pos at or below the size, so the subtraction cannot wrap. At the
        // end n is 0, which tells curl that the part is complete.
        const size_t n = std::min(size * count, r->data->size() - r->pos);
        std::memcpy(buf, r->data->data() + r->pos, n);
        r->pos += n;
        return n;
    }
    // Lets curl rewind the part when it has to send the body again. Only absolute offsets up to
    // the end of the content are accepted.
    static int seek(void* self, curl_off_t offset, int origin) {
        auto* r = static_cast<PartReader*>(self);
        if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > r->data->size())
            return CURL_SEEKFUNC_CANTSEEK;
        r->pos = static_cast<size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

HTTPFailure failureOf(CURLcode code, long osErrno) {
    switch (code) {
        case CURLE_OK:
            return HTTPFailure::None;
        // The connect step failed; with ECONNREFUSED (or no system error recorded) the
        // host answered the attempt with a reset. Unreachable hosts report other errnos.
        case CURLE_COULDNT_CONNECT:
            return osErrno == ECONNREFUSED || osErrno == 0 ? HTTPFailure::Refused
                                                           : HTTPFailure::Other;
        case CURLE_OPERATION_TIMEDOUT:
            return HTTPFailure::TimedOut;
        default:
            return HTTPFailure::Other;
    }
}

// Owns the list. curl does not copy it, so this object must live until the transfer is over.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

bool hasHeader(const std::vector<std::string>& headers, std::string_view name) {
    for (const auto& h : headers) {
        // The length test comes first so that the index is in range. For the 12-character
        // "Content-Type", the colon must stand at index 12; the names are then compared without
        // regard to case.
        if (h.size() <= name.size() || h[name.size()] != ':') continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(h[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return true;
    }
    return false;
}

}  // namespace

HTTPClient::HTTPClient(std::chrono::milliseconds timeout, bool verifyCertificates)
    : timeout_(timeout), verify_(verifyCertificates) {
    globalInit();
}

// Takes no lock, so no request may still be running on this client when it is destroyed.
HTTPClient::~HTTPClient() {
    for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Takes the most recently returned handle, or makes a new one outside the lock when none is idle.
// The result may be null, which Do checks.
void* HTTPClient::borrow() {
    {
        toolbox::Lock lock(mutex_);
        if (!idle_.empty()) {
            void* h = idle_.back();
            idle_.pop_back();
            return h;
        }
    }
    return curl_easy_init();
}

// Keeps up to kIdleHandles handles; a surplus one is cleaned up outside the lock, which also
// closes its connections.
void HTTPClient::giveBack(void* handle) {
    {
        toolbox::Lock lock(mutex_);
        if (idle_.size() < kIdleHandles) {
            idle_.push_back(handle);
            return;
        }
    }
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

HTTPResponse HTTPClient::Do(const HTTPRequest& request) {
    HTTPResponse out;
    CURL* curl = static_cast<CURL*>(borrow());
    if (curl == nullptr) {
        out.failure = HTTPFailure::Other;
        out.error = "cannot create an HTTP handle";
        return out;
    }
    // Reset keeps the handle's open connections for reuse, and clears every option.
    curl_easy_reset(curl);
    char errorText[CURL_ERROR_SIZE] = "";
    HeaderList headers;
    for (const auto& h : request.headers) headers.add(h);
    headers.add("Expect:");  // no 100-continue round trip before a body

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its time-outs, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never a proxy, even from the environment
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify_ ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify_ ? 2L : 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);

    curl_mime* mime = nullptr;
    // Declared outside the branch below because curl calls back into it during the transfer.
    PartReader partReader{request.file ? &request.file->content : nullptr};
    // A file takes precedence: the request goes out as a multipart POST, whatever method and body
    // say.
    if (request.file) {
        mime = curl_mime_init(curl);
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, request.file->field.c_str());
        if (request.file->path.empty())
            curl_mime_data_cb(part, static_cast<curl_off_t>(request.file->content.size()),
                              &PartReader::read, &PartReader::seek, nullptr, &partReader);
        else
            curl_mime_filedata(part, request.file->path.c_str());
        // After filedata, which names the part after the file on disk.
        curl_mime_filename(part, request.file->fileName.c_str());
        curl_mime_type(part, request.file->contentType.c_str());
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    } else if (request.method == "POST") {
        // The body must outlive the transfer: point into the request itself.
        const char* data = request.body ? request.body->data() : "";
        const size_t size = request.body ? request.body->size() : 0;
        if (!hasHeader(request.headers, "Content-Type"))
            headers.add("Content-Type:");  // curl would add a form type
        // With an explicit size the body may contain zero bytes, as curl does not have to measure
        // it as a C string.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

    const CURLcode code = curl_easy_perform(curl);
    // Any status counts as an answer: a 404 arrives here with its body, and so does a redirect,
    // which is not followed.
    if (code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    } else {
        long osErrno = 0;
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
        out.failure = failureOf(code, osErrno);
        // curl does not fill the buffer for every error, hence the generic text as a fallback.
        out.error = errorText[0] ? errorText : curl_easy_strerror(code);
        out.body.clear();
    }
    // The handle must not keep pointers into this call's headers, body or form.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    // Freed only after the handle has let go of it, and before the handle returns to the pool,
    // where another thread may borrow it.
    curl_mime_free(mime);
    giveBack(curl);
    return out;
}

std::optional<std::string> HTTPGetText(HTTPClient& client, const std::string& url) {
    HTTPResponse r = client.Get(url);
    if (!r.Answered()) return std::nullopt;
    return std::move(r.body);
}

}  // namespace tally::utils
