#pragma once

// Small files that ask for huge decodes, for bench/bombs.sh.

#include <filesystem>

namespace bench {

// Writes into `dir`: png16_rgba.png (16383² 16-bit RGBA), png8_rgba.png (16383² 8-bit RGBA),
// progressive444.jpg (16383² progressive 4:4:4), progressive_grey.jpg (16383² progressive grey),
// baseline.jpg (16383² baseline), interlaced.png (8000² interlaced RGB), and
// patched_header.jpg (a 1000x600 JPEG whose frame header says 16383²). Each is made a strip at
// a time, never held whole. False (with a message on stderr) on failure.
bool write_bomb_fixtures(const std::filesystem::path& dir);

} // namespace bench
