// The files of a report mail, as the send endpoint and the scheduled worker attach them.
#include "reports/mail.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "support/local_time.h"

namespace tally::reports {
namespace {

// The files of a report mail: every export format in the table's order (the order a scheduled
// mail attaches them), named after the sending moment, each with the content type mail clients
// have always been given for it; an unknown or miscased format name is skipped.
TEST(ReportMail, FilesCarryTheirNamesAndContentTypesInOrder) {
    const struct {
        const char* format;
        const char* type;
    } expected[] = {
        {"txt", "text/plain; charset=utf-8"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"csv", "text/csv; charset=utf-8"},
        {"json", "application/json"},
        {"xml", "text/xml; charset=utf-8"},
        {"pdf", "application/pdf"},
    };
    std::vector<std::string> formats = ExportFormatNames();
    formats.insert(formats.begin() + 2, {"doc", "PDF"});
    const db::Time at(test::LocalUnix(2021, 3, 5, 9, 7, 0));
    const std::vector<mail::EmailFile> files = ReportFiles(
        db::Report{}, at, formats, [](const db::Report&) { return std::string("%PDF-stub"); });
    ASSERT_EQ(files.size(), std::size(expected));
    const std::string mail =
        mail::ComposeEmail("robot@mail.test", "Счётчик", "Отчёт", "", "a@example.org", files);
    size_t from = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(expected[i].format);
        EXPECT_EQ(files[i].Filename, std::string("Отчёт 05.03.2021 0907.") + expected[i].format);
        EXPECT_EQ(files[i].ContentType, expected[i].type);
        const size_t header =
            mail.find("Content-Type: " + std::string(expected[i].type) + "\r\n", from);
        ASSERT_NE(header, std::string::npos) << "attachment header missing or out of order";
        from = header + 1;
    }
    EXPECT_EQ(files.back().Data, "%PDF-stub");
}

}  // namespace
}  // namespace tally::reports
