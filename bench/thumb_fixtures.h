#pragma once

// The pictures of the thumbnail benchmark, shared by the in-process benchmark and the script
// that runs the reference pipeline on the very same files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/image/work_gate.h"

namespace bench {

struct ThumbFixture {
    std::string name;      // benchmark name and file stem
    std::string extension; // ".jpg" or ".png", as the object key would end
    std::string bytes;
};

// Starts the image layer as the service does (threads per job from `image_threads`) and sets
// the thumbnail box to 200 x 200 unless $GLIMMERBOX_CONFIG names a configuration that sets it.
void start_thumbnail_work();

// The admission to picture work the benchmarks' pictures go through, as a service run's: made
// once from the settings that start_thumbnail_work() read.
platform::image::WorkGate& thumbnail_gate();

// The three pictures: a 4000x3000 photo-like JPEG stored with EXIF orientation 6, a 1000x600
// JPEG and a 1920x1080 RGBA PNG with partly transparent pixels. Read from the directory
// $GLIMMERBOX_THUMB_FIXTURES when it is set, else made in memory (the same way, same seeds).
const std::vector<ThumbFixture>& thumb_fixtures();

// The pictures' names, in the order of thumb_fixtures(), without making them.
std::vector<std::string> thumb_fixture_names();

// Writes the pictures into `dir` as <name><extension>, and beside each the thumbnail our
// pipeline makes of it as ours-<name><extension>. False (with a message on stderr) on failure.
bool write_thumb_fixtures(const std::filesystem::path& dir);

} // namespace bench
