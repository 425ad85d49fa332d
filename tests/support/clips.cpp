/*
 * Has ffmpeg write its synthetic test pattern to a file and returns the file's bytes; 20 frames at
 * 10 a second make two seconds of video.
 */
#include "support/clips.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace testsupport {

std::string mp4_clip() {
    TempDir dir;
    const auto out = dir.path() / "clip.mp4";
    auto ffmpeg = ChildProcess::spawn({"ffmpeg", "-loglevel", "quiet", "-f", "lavfi", "-i",
                                       "testsrc=size=64x48:rate=10", "-frames:v", "20", "-pix_fmt",
                                       "yuv420p", "-movflags", "+faststart", out.string()});
    EXPECT_EQ(ffmpeg.wait(std::chrono::seconds(60)), 0);
    return read_file(out);
}

} // namespace testsupport
