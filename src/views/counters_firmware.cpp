// The firmware endpoints: the counter's firmware text, and the upload of a new firmware
// file through the streaming multipart parser to the counter.
#include "device/counter.h"
#include "views/counters.h"
#include "web/multipart.h"

namespace tally::views {
namespace {

// Upload bytes kept in memory; the rest of a larger file goes to a temporary file.
constexpr int64_t kFirmwareMemory = 50 << 20;
// The largest upload taken: counters' firmware files are a few tens of MiB, and anything
// larger would only fill the temporary directory.
constexpr int64_t kFirmwareMaxBody = int64_t{256} << 20;

web::Error sendFirmware(server::Context& c) {
    if (web::ParseMultipartForm(c, kFirmwareMemory, kFirmwareMaxBody)) return c.WriteBadRequest();
    const web::FormFile* file = c.RequestFormFile("file");
    if (!file) return c.WriteBadRequest();
    const std::string& serial = c.Counter->SerialNumber;
    device::TextResult sent =
        file->InMemory()
            ? device::FirmwareUpdate(serial, std::string(file->Content()), file->Filename)
            : device::FirmwareUpdateFromFile(serial, file->TempPath(), file->Filename);
    if (!sent.Ok) return c.WriteError(sent.Text);
    return c.WriteOK();
}

}  // namespace

web::Error CounterFirmwareFetch(server::Context& c) {
    device::TextResult fetched = device::FirmwareFetch(c.Counter->SerialNumber);
    if (!fetched.Ok) return c.WriteBadRequest();
    return c.WriteString(200, fetched.Text);
}

web::Error CounterFirmwareUpdate(server::Context& c) {
    // The form would remove its temporary files when the request ends; do it now, on every
    // path, so an upload never outlives its answer on disk.
    struct RemoveFiles {
        server::Context& c;
        ~RemoveFiles() {
            if (web::MultipartForm* form = c.GetMultipartForm()) form->RemoveAll();
        }
    } removeFiles{c};
    return sendFirmware(c);
}

}  // namespace tally::views
