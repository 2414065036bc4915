/*
 * Answers a health probe with 503 and a reason, or with 200. The database is tried first, and the
 * collection is judged only when the database answered, so at most one problem is reported.
 */
#include "views/health.h"

#include <chrono>
#include <optional>
#include <string>

#include "config/config.h"
#include "counters/table.h"
#include "db/positions.h"
#include "workers/collection_clock.h"

namespace tally::views {
namespace {

std::optional<std::string> databaseProblem() {
    // A failed read throws, and the exception's text becomes the reason.
    try {
        (void)db::StoredPositions();  // one small table: the read itself is the check
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string("database: ") + e.what();
    }
}

std::optional<std::string> collectionProblem() {
    std::chrono::milliseconds pause{0};
    {
        // The block ends the configuration lock before the table is asked for its serials.
        config::Locked cfg;
        pause = std::chrono::milliseconds(cfg->CounterCollectTimeout);
    }
    return workers::CollectionStuck(workers::LastCollectionCycle(),
                                    std::chrono::steady_clock::now(),
                                    counters::Table().SerialsToCollect().size(), pause);
}

}  // namespace

server::View Healthz() {
    return [](server::Context& c) {
        auto problem = databaseProblem();
        if (!problem) problem = collectionProblem();
        if (problem) return c.WriteString(503, *problem);
        return c.WriteString(200, "ok");
    };
}

}  // namespace tally::views
