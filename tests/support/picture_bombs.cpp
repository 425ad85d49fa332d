#include "support/picture_bombs.h"

#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

void put32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFFU);
    }
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    put32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
}

} // namespace

std::string png_bomb(std::uint32_t side) {
    std::string ihdr;
    put32(ihdr, side);
    put32(ihdr, side);
    ihdr +=
        std::string("\x10\x00\x00\x00\x00", 5); // 16 bits, grey, deflate, filter 0, no interlace

    // One row at a time into the deflate stream: the raw picture is never held.
    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) {
        throw std::runtime_error("deflateInit");
    }
    const std::vector<unsigned char> row(1 + static_cast<std::size_t>(side) * 2, 0);
    std::string idat;
    std::vector<unsigned char> out(1 << 16);
    for (std::uint32_t y = 0; y <= side; ++y) {
        const bool last = y == side;
        zs.next_in = const_cast<unsigned char*>(row.data());
        zs.avail_in = last ? 0 : static_cast<uInt>(row.size());
        int rc = Z_OK;
        do {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            idat.append(reinterpret_cast<const char*>(out.data()), out.size() - zs.avail_out);
        } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
    }
    deflateEnd(&zs);

    std::string png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", idat);
    put_chunk(png, "IEND", "");
    return png;
}

std::string gif_on_screen(std::uint16_t width, std::uint16_t height, bool trailer) {
    std::string gif = "GIF89a";
    gif += static_cast<char>(width & 0xFFU);
    gif += static_cast<char>(width >> 8U);
    gif += static_cast<char>(height & 0xFFU);
    gif += static_cast<char>(height >> 8U);
    // A global table of two colours (black, white), background 0, no aspect ratio.
    gif += std::string("\x80\x00\x00\x00\x00\x00\xff\xff\xff", 9);
    // The frame: at (0, 0), 1 x 1, no local table; LZW minimum code size 2, one data block.
    gif += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00", 15);
    if (trailer) {
        gif += ';';
    }
    return gif;
}

} // namespace testsupport
