#pragma once

#include <cstdint>
#include <memory>

namespace platform::image {

// A width and a height in pixels. Signed and wide, so sizes computed from configuration or
// requests can be checked before anything is built from them.
struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;

    friend bool operator==(const Size&, const Size&) = default;
};

// How a picture's pixels are stored.
struct PixelLayout {
    int bands = 0;        // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    int bits = 0;         // per band: 8 or 16 for what our decoders and operations give
    int palette_bits = 0; // > 0 only for a palette PNG as decoded: the depth of its indexes
};

// A decoded picture or the result of an operation on one. Pictures are immutable values: a
// copy shares the pixels, and every operation gives a new picture. The pixels are held by the
// image library; its headers stay out of this one (see vips_picture.h inside this folder).
class Picture {
public:
    Picture();

    int width() const;
    int height() const;
    Size size() const { return {width(), height()}; }
    PixelLayout layout() const;

    // Whether both are the very same picture (one shared pixel store, nothing copied).
    bool same_as(const Picture& other) const { return impl_ == other.impl_; }

    struct Impl;

private:
    explicit Picture(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;

    friend struct PictureAccess;
};

} // namespace platform::image
