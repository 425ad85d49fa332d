/*
 * Encodes a small RGBA image as a thumbhash, a few bytes from which a blurred preview can be
 * drawn. The pixels are laid over their average colour and split into luminance, two colour
 * differences and alpha. encode_channel turns each of these into a mean and a few cosine terms,
 * which are then rounded and packed. The result is five header bytes, a sixth when there is
 * transparency, and the varying terms at four bits each.
 */
#include "platform/thumbhash/thumbhash.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

namespace platform::thumbhash {

namespace {

// Halves round up, as the reference encoder rounds.
long round_half_up(double value) {
    // -2.5 gives -2 here, where std::round would give -3.
    return static_cast<long>(std::floor(value + 0.5));
}

// `dc` is the channel's mean and `scale` the largest magnitude among the varying terms before they
// are normalised. `ac` holds those terms row by row, the order in which they are packed.
struct Channel {
    double dc = 0;
    std::vector<double> ac;
    double scale = 0;
};

// The DCT terms of `values` with cx * ny < nx * (ny - cy): the constant term, and the varying
// ones normalised to [0, 1] by their largest magnitude. The order of the arithmetic follows the
// reference encoder, so that both round alike.
Channel encode_channel(const std::vector<double>& values, int w, int h, int nx, int ny) {
    Channel channel;
    std::vector<double> fx(static_cast<std::size_t>(w));
    for (int cy = 0; cy < ny; ++cy) {
        // Keeps a triangle of low frequencies: 3 by 3 gives rows of 3, 2 and 1, so one mean and 5
        // varying terms.
        for (int cx = 0; cx * ny < nx * (ny - cy); ++cx) {
            double f = 0;
            // The horizontal cosines depend only on cx, so they are computed once and reused for
            // all rows.
            for (int x = 0; x < w; ++x) {
                fx[static_cast<std::size_t>(x)] = std::cos(std::numbers::pi / w * cx * (x + 0.5));
            }
            for (int y = 0; y < h; ++y) {
                const double fy = std::cos(std::numbers::pi / h * cy * (y + 0.5));
                for (int x = 0; x < w; ++x) {
                    f += values[static_cast<std::size_t>(x) +
                                static_cast<std::size_t>(y) * static_cast<std::size_t>(w)] *
                         fx[static_cast<std::size_t>(x)] * fy;
                }
            }
            f /= w * h;
            if (cx != 0 || cy != 0) {
                channel.ac.push_back(f);
                channel.scale = std::max(channel.scale, std::abs(f));
            } else {
                channel.dc = f;
            }
        }
    }
    // A flat channel has scale 0; its terms stay 0 and nothing is divided by zero. With scale 0.2
    // a term of -0.1 becomes 0.25.
    if (channel.scale != 0) {
        for (double& f : channel.ac) {
            f = 0.5 + 0.5 / channel.scale * f;
        }
    }
    return channel;
}

} // namespace

Result<std::vector<std::uint8_t>> rgba_to_thumbhash(int w, int h,
                                                    std::span<const std::uint8_t> rgba) {
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) {
        return fail(
            fmt::format("thumbhash: {}x{} does not fit in {}x{}", w, h, kMaxSide, kMaxSide));
    }
    const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    // The loops below index four bytes per pixel without further checks, so the size must match
    // exactly.
    if (rgba.size() != count * 4) {
        return fail(fmt::format("thumbhash: {} bytes for {}x{} RGBA", rgba.size(), w, h));
    }

    // The average colour, weighted by alpha.
    double avg_r = 0;
    double avg_g = 0;
    double avg_b = 0;
    double avg_a = 0;
    for (std::size_t i = 0, j = 0; i < count; ++i, j += 4) {
        const double alpha = rgba[j + 3] / 255.0;
        avg_r += alpha / 255 * rgba[j];
        avg_g += alpha / 255 * rgba[j + 1];
        avg_b += alpha / 255 * rgba[j + 2];
        avg_a += alpha;
    }
    // A fully transparent image has no weights to divide by, and its average stays black.
    if (avg_a != 0) {
        avg_r /= avg_a;
        avg_g /= avg_a;
        avg_b /= avg_a;
    }

    // avg_a is still the sum of the alphas, and an opaque pixel adds exactly 1, so it falls short
    // of the count as soon as one pixel is not opaque.
    const bool has_alpha = avg_a < static_cast<double>(count);
    const int l_limit = has_alpha ? 5 : 7; // fewer luminance terms when alpha needs room
    const int longest = std::max(w, h);
    // The longer side gets the full limit and the other its share: an opaque 100x50 image gives lx
    // 7 and ly 4, from 3.5. At least 1 remains for very narrow images.
    const int lx = std::max(1, static_cast<int>(round_half_up(1.0 * l_limit * w / longest)));
    const int ly = std::max(1, static_cast<int>(round_half_up(1.0 * l_limit * h / longest)));

    // RGBA to luminance, yellow-blue, red-green and alpha, composited atop the average colour.
    std::vector<double> l(count);
    std::vector<double> p(count);
    std::vector<double> q(count);
    std::vector<double> a(count);
    for (std::size_t i = 0, j = 0; i < count; ++i, j += 4) {
        const double alpha = rgba[j + 3] / 255.0;
        const double r = avg_r * (1 - alpha) + alpha / 255 * rgba[j];
        const double g = avg_g * (1 - alpha) + alpha / 255 * rgba[j + 1];
        const double b = avg_b * (1 - alpha) + alpha / 255 * rgba[j + 2];
        // l lies in 0 to 1, p and q in -1 to 1. Pure yellow gives l 2/3, p 1 and q 0.
        l[i] = (r + g + b) / 3;
        p[i] = (r + g) / 2 - b;
        q[i] = r - g;
        a[i] = alpha;
    }

    const Channel lum = encode_channel(l, w, h, std::max(3, lx), std::max(3, ly));
    const Channel yb = encode_channel(p, w, h, 3, 3);
    const Channel rg = encode_channel(q, w, h, 3, 3);
    const Channel alpha = has_alpha ? encode_channel(a, w, h, 5, 5) : Channel{};

    const bool landscape = w > h;
    // From the low bit: three means of 6 bits, the luminance scale in 5 and the alpha flag. The
    // colour means are shifted from -1..1 to 0..63, so neutral grey is stored as 32.
    const long header24 = round_half_up(63 * lum.dc) | (round_half_up(31.5 + 31.5 * yb.dc) << 6) |
                          (round_half_up(31.5 + 31.5 * rg.dc) << 12) |
                          (round_half_up(31 * lum.scale) << 18) | (has_alpha ? 1L << 23 : 0);
    // Only the shorter side's term count is stored, in 3 bits. The longer side's is the limit,
    // which follows from the alpha flag, and the top bit tells which side is longer.
    const long header16 = (landscape ? ly : lx) | (round_half_up(63 * yb.scale) << 3) |
                          (round_half_up(63 * rg.scale) << 9) | (landscape ? 1L << 15 : 0);
    std::vector<std::uint8_t> hash{static_cast<std::uint8_t>(header24 & 255),
                                   static_cast<std::uint8_t>((header24 >> 8) & 255),
                                   static_cast<std::uint8_t>((header24 >> 16) & 255),
                                   static_cast<std::uint8_t>(header16 & 255),
                                   static_cast<std::uint8_t>((header16 >> 8) & 255)};
    if (has_alpha) {
        hash.push_back(static_cast<std::uint8_t>(
            (round_half_up(15 * alpha.dc) | (round_half_up(15 * alpha.scale) << 4)) & 255));
    }

    // The varying terms, two to a byte, low half first.
    const std::size_t ac_start = hash.size();
    std::size_t ac_index = 0;
    for (const Channel* channel : {&lum, &yb, &rg, &alpha}) {
        if (channel == &alpha && !has_alpha) {
            break;
        }
        for (const double f : channel->ac) {
            const std::size_t at = ac_start + (ac_index >> 1U);
            if (at >= hash.size()) {
                hash.resize(at + 1, 0);
            }
            // The shift is 0 for even and 4 for odd terms, so 3 followed by 10 gives 0xA3. An
            // opaque square image has 27 + 5 + 5 = 37 terms, which take 19 bytes after the header.
            hash[at] |= static_cast<std::uint8_t>(round_half_up(15 * f) << ((ac_index & 1U) << 2U));
            ++ac_index;
        }
    }
    return hash;
}

} // namespace platform::thumbhash
