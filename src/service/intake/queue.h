#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/record_outcome.h"
#include "structs/minio_param.h"

namespace service {

struct Settings;

// What a job does with each record of a created or removed object, with the settings of the job.
using RecordHandler = std::function<RecordOutcome(const Settings&, const structs::Records&)>;
struct RecordHandlers {
    RecordHandler created;
    RecordHandler removed;
};

// One job: thumbnails for created objects, removal for removed ones.
void Process(const RecordHandlers& handlers, const std::string& EventName, const std::string& Key,
             const std::vector<structs::Records>& Records, const std::string& content);
// What Process does, for every queue backend: `retry` when a record's work may succeed later.
// The job's settings are the snapshot current when it starts.
RecordOutcome process_records(const RecordHandlers& handlers, const std::string& EventName,
                              const std::vector<structs::Records>& Records);

} // namespace service
