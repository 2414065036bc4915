#pragma once
// The few types the savers and the PDF share, so that neither header needs the other.
#include <functional>
#include <stdexcept>
#include <string>

#include "db/reports.h"

namespace tally::reports {

// A file that cannot be built (the XLSX writer failed, a font is missing, a heat map does not
// decode); PdfError is a kind of it.
struct SaveError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Builds one file of a report.
using Saver = std::function<std::string(const db::Report&)>;

}  // namespace tally::reports
