#include "service/thumbs/orientation.h"

#include "fixed_texts.h"
#include "platform/exif/exif.h"
#include "platform/image/turn.h"
#include "platform/log/logger.h"

namespace service {

namespace {

using platform::image::Turn;

// Names the kind of error in the "%!(EXTRA ...)" note of the missing-tag line.
constexpr std::string_view kTagNotPresentKind = "exif::TagNotPresent";

} // namespace

std::int64_t readOrientation(std::string_view bytes) {
    auto entry = platform::exif::find_tag(bytes, platform::exif::kOrientation);
    if (!entry) {
        if (platform::exif::lookup_failure(entry.error()) ==
            platform::exif::LookupFailure::TagNotPresent) {
            // The line is a format without a placeholder given one argument: the formatter's
            // note on the surplus argument follows the fixed text.
            LOG_ERROR(fixed_texts::kOrientationMissing, kTagNotPresentKind, entry.error().message);
        }
        return 0;
    }
    auto value = entry->first_int();
    if (!value) {
        LOG_ERROR(fixed_texts::kOrientationConvertError, value.error().message);
        return 0;
    }
    return value->value_or(0);
}

std::optional<Turn> orientation_turn(std::int64_t orientation) {
    switch (orientation) {
    case 2:
        return Turn::MirrorLeftRight;
    case 3:
        return Turn::Rotate180;
    case 4:
        return Turn::MirrorTopBottom;
    case 5:
        return Turn::Transpose;
    case 6:
        return Turn::Rotate90;
    case 7:
        return Turn::Transverse;
    case 8:
        return Turn::Rotate270;
    default:
        return std::nullopt;
    }
}

} // namespace service
