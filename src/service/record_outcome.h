#pragma once

namespace service {

// How the job of one record ended: `done` whatever came of it, or `retry` when the storage
// server or the picture's source could not be reached (no reply, 429, 5xx), so that the same
// work may succeed later. The disk queue ignores it; the stream consumer retries later.
enum class RecordOutcome { done, retry };

} // namespace service
