/*
 * Reads size and layout from the shared image handle, with zeros when it is null, and flattens
 * libvips errors to one line.
 */
#include "platform/image/picture.h"

#include "platform/image/vips_picture.h"

namespace platform::image {

Picture::Picture() : impl_(std::make_shared<const Impl>()) {}

int Picture::width() const {
    return impl_->image.is_null() ? 0 : impl_->image.width();
}

int Picture::height() const {
    return impl_->image.is_null() ? 0 : impl_->image.height();
}

PixelLayout Picture::layout() const {
    if (impl_->image.is_null()) {
        return {};
    }
    const vips::VImage& image = impl_->image;
    // The size is in bytes per band: USHORT gives 2 * 8 = 16.
    int bits = static_cast<int>(vips_format_sizeof(image.format())) * 8;
    return {image.bands(), bits, impl_->palette_bits};
}

std::string vips_error_text(const vips::VError& error) {
    std::string text = error.what();
    // libvips appends to one error buffer, so uncleared text would reappear in the next error.
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    // Trailing newlines are already gone, so "a\nb\n" gives "a; b".
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
        text.replace(at, 1, "; ");
    }
    return text.empty() ? "image library error" : text;
}

} // namespace platform::image
