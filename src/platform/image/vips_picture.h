#pragma once

// The link between Picture and libvips, for the image layer's own sources and its tests only.

#include <string>

#include <vips/vips8>

#include "platform/image/picture.h"

namespace platform::image {

struct Picture::Impl {
    vips::VImage image;
    // Index depth of a palette PNG whose pixels are still as decoded; 0 otherwise.
    int palette_bits = 0;
};

struct PictureAccess {
    static Picture wrap(vips::VImage image, int palette_bits = 0) {
        return Picture(
            std::make_shared<const Picture::Impl>(Picture::Impl{std::move(image), palette_bits}));
    }
    static const vips::VImage& image(const Picture& picture) { return picture.impl_->image; }
    static bool empty(const Picture& picture) { return picture.impl_->image.is_null(); }
    static int palette_bits(const Picture& picture) { return picture.impl_->palette_bits; }
};

// `in` resampled to `target` as resize() does, lazily: nothing is computed until the result is
// used, so a streaming source is reduced as it is decoded. Throws VError.
vips::VImage resize_lazily(vips::VImage in, int palette_bits, Size target);

// libvips's error text for `error`, lines joined, without the trailing newline; clears the
// library's shared error buffer so it does not grow from one job to the next.
std::string vips_error_text(const vips::VError& error);

} // namespace platform::image
