#include "utils/visits.h"

#include <iterator>

namespace tally::utils {

VisitStep LiveVisitStep(std::string_view type, int64_t count) {
    if (type != "gate") return VisitStep::Neither;
    return count > 0 ? VisitStep::Entry : VisitStep::Exit;
}

VisitStep ReportVisitStep(std::string_view type, int64_t count) {
    if (type != "gate" || count == 0) return VisitStep::Neither;
    return count > 0 ? VisitStep::Entry : VisitStep::Exit;
}

std::optional<int64_t> EntryQueue::MatchExit(int64_t left) {
    if (Empty()) return std::nullopt;
    const int64_t stay = left - items_[head_];
    if (++head_ == items_.size()) {
        Clear();
    } else if (head_ >= 1024 && head_ * 2 >= items_.size()) {
        // Taken entries are dropped in bulk, so a queue that is never emptied stays within
        // twice its live size.
        items_.erase(items_.begin(), std::next(items_.begin(), static_cast<std::ptrdiff_t>(head_)));
        head_ = 0;
    }
    return stay;
}

void EntryQueue::Clear() {
    items_.clear();
    head_ = 0;
}

}  // namespace tally::utils
