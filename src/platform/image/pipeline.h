#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/core/error.h"
#include "platform/image/decode.h"
#include "platform/image/framing.h"
#include "platform/image/picture.h"
#include "platform/image/turn.h"
#include "platform/image/work_gate.h"

namespace platform::image {

// The one way a source picture becomes another, for thumbnails, the proxy and size checks:
//   first bytes checked against the format asked for → a slot of picture work → header →
//   size limits and memory admission → decode with shrink-on-load, reduced as it is decoded →
//   turn → encode.
// A source that can stream (baseline JPEG, PNG, TIFF strips) is never held whole: peak memory
// follows the output. Damage is an error, never a grey picture.

enum class Format { Jpeg, Png, Gif, Webp, Any };
// Rgba: no encoding, the pixels as 8-bit RGBA row by row (turn.h's rgba_pixels), for code that
// reads them (placeholders, picture info).
enum class Output { Jpeg, Png, Webp, Avif, Gif, Rgba };

struct PictureJob {
    // What the bytes must be: a format named is checked on the first bytes before anything
    // else; Any takes JPEG, PNG, GIF and TIFF by content.
    Format source = Format::Any;
    // The size to make from the stored size. nullopt: make nothing, only check that the whole
    // picture decodes (the result then carries the stored size alone). A target equal to the
    // stored size keeps the decoded layout (a palette PNG stays one).
    std::function<std::optional<Size>(Size stored)> target;
    // Applied after the resize (the 8-bit RGBA of turn.h).
    std::optional<Turn> turn;
    // Applied after the turn: the picture cut or framed to a box (framing.h).
    std::optional<Framing> framing;
    Output output = Output::Jpeg;
    // JPEG, WebP and AVIF quality; encoder effort for WebP (0 to 6) and AVIF (0 to 9).
    int quality = 75;
    int effort = 4;
    std::uint64_t max_source_pixels = kDefaultMaxSourcePixels;
    // An animated GIF or WebP keeps up to this many frames when the output is GIF or WebP: the
    // frames are resized as one, then each is turned and framed, and delays and loop count are
    // kept. The pixels of all frames count against max_source_pixels and the memory budget. A
    // source over either bound gives its first frame (MadePicture::first_frame_only says why).
    // 0: the first frame only.
    std::int64_t max_frames = 0;
    // Counts the frames of a GIF or WebP (MadePicture::frames) even when they are not kept.
    bool count_frames = false;
    // Admission; nullptr for none (tests, tools).
    WorkGate* gate = nullptr;
    // Slots of the gate this job leaves to others (WorkGate::enter): above 0 for work that must
    // never delay requests.
    int spare_slots = 0;
    // How long to wait for admission, and whoever asked has gone: the work stops at the next
    // step (and between strips while decoding).
    WorkGate::Clock::time_point deadline = WorkGate::Clock::time_point::max();
    std::function<bool()> cancelled;
};

// Which step failed, for the callers' log texts. Decoding and reducing run as one pass over a
// streaming source, so damage found while reducing counts as a decode failure.
enum class Stage { Admit, Decode, Resize, Encode };

struct PipelineError {
    Stage stage;
    Error error;
};

// Where a picture's time went, for the operator's breakdown. Decoding and resizing run as one
// streaming pass (the resizer pulls lines through the decoder), so they are one figure.
struct StageTimes {
    std::chrono::nanoseconds wait{0};          // for a slot of picture work
    std::chrono::nanoseconds header{0};        // header read, limits checked, memory admitted
    std::chrono::nanoseconds decode_resize{0}; // shrink-on-load decode and resize
    std::chrono::nanoseconds turn{0};
    std::chrono::nanoseconds encode{0};
};

struct MadePicture {
    StageTimes times;
    Size stored;
    std::optional<std::string> bytes; // nothing when the job asked for no target
    Size made;                        // the encoded picture's size (of one frame)
    // What the source is: its loader's name ("jpeg", "png", "gif", "webp", "tiff"), whether it
    // has an alpha band, and its frames (1 unless counted, see PictureJob::count_frames).
    const char* format = "";
    bool has_alpha = false;
    std::int64_t frames = 1;
    // Frames in the picture made (above 1: animated).
    std::int64_t made_frames = 1;
    // Why an animated source allowed frames gave its first frame alone (too many frames, too
    // many pixels over all of them); empty otherwise.
    std::string first_frame_only;
};

tl::expected<MadePicture, PipelineError> make_picture(std::string_view bytes,
                                                      const PictureJob& job);

} // namespace platform::image
