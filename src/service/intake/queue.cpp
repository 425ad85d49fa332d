/*
 * Picks the created or removed handler by event kind, runs it on the records and folds their
 * outcomes into one.
 */
#include "service/intake/queue.h"

#include "service/settings.h"
#include "structs/event_key.h"

namespace service {

void Process(const RecordHandlers& handlers, const std::string& EventName,
             const std::string& /*Key*/, const std::vector<structs::Records>& Records,
             const std::string& /*content*/) {
    (void)process_records(handlers, EventName, Records);
}

RecordOutcome process_records(const RecordHandlers& handlers, const std::string& EventName,
                              const std::vector<structs::Records>& Records) {
    auto kind = structs::event_kind(EventName);
    if (!kind) {
        return RecordOutcome::done;
    }
    // The nullptr branch makes this a temporary copy of the chosen handler, which the const
    // reference keeps alive until the function returns.
    const auto& handler = *kind == "ObjectCreated"   ? handlers.created
                          : *kind == "ObjectRemoved" ? handlers.removed
                                                     : nullptr;
    if (!handler) {
        return RecordOutcome::done;
    }
    const auto current = settings();
    RecordOutcome outcome = RecordOutcome::done;
    for (const auto& record : Records) {
        // A retry does not end the loop, and a later done does not clear it: done, retry, done
        // gives retry.
        if (handler(*current, record) == RecordOutcome::retry) {
            outcome = RecordOutcome::retry;
        }
    }
    return outcome;
}

} // namespace service
