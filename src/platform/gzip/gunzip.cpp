/*
 * Inflates gzip data held in memory through a fixed 64 KiB buffer, appending each chunk to the
 * result until the stream reports its end. The zlib state is owned by a local object, so every
 * return releases it.
 */
#include "platform/gzip/gunzip.h"

#include <zlib.h>

namespace platform::gzip {

namespace {

// Owns an inflate stream.
class Inflater {
public:
    Inflater() { ok_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK; } // gzip wrapper only
    ~Inflater() {
        // inflateEnd is due only for a stream that inflateInit2 set up.
        if (ok_) {
            inflateEnd(&stream_);
        }
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    bool ok() const { return ok_; }
    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
    bool ok_ = false;
};

} // namespace

Result<std::string> gunzip(std::string_view compressed, std::size_t max_output) {
    Inflater inflater;
    if (!inflater.ok()) {
        return fail("gzip: cannot start inflate");
    }
    z_stream& zs = inflater.stream();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    zs.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        int rc = inflate(&zs, Z_NO_FLUSH);
        std::size_t produced = sizeof buf - zs.avail_out;
        // Checked before appending, so `out` never grows past the limit; output of exactly
        // max_output bytes passes.
        if (out.size() + produced > max_output) {
            return fail(ErrorKind::too_large,
                        "gzip: body larger than " + std::to_string(max_output) + " bytes");
        }
        out.append(buf, produced);
        if (rc == Z_STREAM_END) {
            return out;
        }
        if (rc != Z_OK) {
            std::string why = zs.msg != nullptr ? zs.msg : "invalid or truncated data";
            return fail("gzip: " + why);
        }
        // Input ran out before the stream's end. A round that did produce output goes again, since
        // zlib may still hold more.
        if (zs.avail_in == 0 && produced == 0) {
            return fail("gzip: unexpected EOF");
        }
    }
}

} // namespace platform::gzip
