#pragma once
// A one-page overview of a period as a PDF, for the mail schedules that ask for one: the
// figures of every room together as cards (a table of the measures with the previous period
// and the change) and a chart of the entries per day (per month beyond two months) against
// the previous period.
#include <string>

#include "analytics/calendar.h"

namespace tally::analytics {

// The document for [from, to] (local dates, inclusive), set in the fonts of `fontsDir`.
// Throws reports::PdfError when it cannot be built, and what the database throws.
std::string OverviewPdf(const Date& from, const Date& to, const std::string& fontsDir);

}  // namespace tally::analytics
