#pragma once

#include <cstddef>

#include "platform/core/error.h"

namespace platform::image {

struct RuntimeSettings {
    // How many pictures the process works on at once (the image job pool's size).
    int parallel_jobs = 1;
    // Cores to share among them; 0 takes the machine's count.
    unsigned cores = 0;
};

// Starts the image library once for the process; later calls change nothing and give the
// first call's outcome. It turns the library's operation cache off (every picture is new),
// blocks the loaders the library marks untrusted, sends its warnings to our logger, gives each
// pipeline threads_per_job() worker threads, and has the library keep a fixed set of threads
// rather than retire idle ones (whose retirement can strand a pipeline's task).
Status init(const RuntimeSettings& settings = {});

// Worker threads for one picture's pipeline: the cores shared among the parallel jobs, at least
// one. Jobs already run side by side, so more threads per job would only contend for the cores.
int threads_per_job(int parallel_jobs, unsigned cores);

// Frees the image library's per-thread buffers on the calling thread and clears its error text.
// Call at the end of each job on a pool thread that used the image layer.
void finish_job();

// Bytes the image library holds for pixel buffers now (its own tracked allocations).
std::size_t tracked_memory();

} // namespace platform::image
