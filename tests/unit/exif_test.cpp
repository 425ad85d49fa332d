/*
 * Looks up the Orientation tag in hand-built EXIF data and checks the type name, the values and
 * the kind of failure that come back. The same lookup takes a whole JPEG or bare TIFF data, in
 * either byte order. Results fall into three groups that callers can tell apart: an entry,
 * readable EXIF without the tag, and no usable EXIF. Turning an entry into an int is a separate
 * step with an error of its own.
 */
#include "platform/exif/exif.h"

#include <string>

#include <gtest/gtest.h>

#include "support/pictures.h"

namespace {

using platform::exif::Entry;
using platform::exif::LookupFailure;

TEST(ExifTest, GivesTheStoredTypeAndValues) {
    // The value is stored count times, so 8 with a count of 2 gives {8, 8}. Types that are not
    // integers keep their name but yield an empty list, even though a value of 6 was stored.
    struct Case {
        const char* name;
        ExifFormat format;
        unsigned count;
        std::int64_t value;
        bool big_endian;
        const char* type;
        std::vector<std::int64_t> values;
    } const cases[] = {
        {"short", EXIF_FORMAT_SHORT, 1, 6, false, "short", {6}},
        {"short big-endian", EXIF_FORMAT_SHORT, 1, 3, true, "short", {3}},
        {"two shorts", EXIF_FORMAT_SHORT, 2, 8, false, "short", {8, 8}},
        {"long", EXIF_FORMAT_LONG, 1, 70000, true, "long", {70000}},
        {"signed short", EXIF_FORMAT_SSHORT, 1, -3, false, "sshort", {-3}},
        {"signed long", EXIF_FORMAT_SLONG, 1, -70000, true, "slong", {-70000}},
        {"byte", EXIF_FORMAT_BYTE, 1, 5, false, "byte", {5}},
        {"short without value", EXIF_FORMAT_SHORT, 0, 0, false, "short", {}},
        {"ascii", EXIF_FORMAT_ASCII, 1, 6, false, "ascii", {}},
        {"rational", EXIF_FORMAT_RATIONAL, 1, 6, true, "rational", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The block starts with the six bytes "Exif\0\0", which substr(6) removes to leave the
        // TIFF header in front. The JPEG around it is just the start marker, taken from a
        // generated picture, and the end marker FF D9: the lookup must not need image data.
        const std::string block =
            testsupport::exif_block(c.format, c.count, c.value, true, c.big_endian);
        // In a JPEG's APP1 segment and as bare TIFF data alike.
        for (const std::string& bytes :
             {testsupport::with_app1(testsupport::jpeg_with_orientation(1).substr(0, 2) +
                                         std::string("\xFF\xD9", 2),
                                     block),
              block.substr(6)}) {
            auto entry = platform::exif::find_tag(bytes, platform::exif::kOrientation);
            ASSERT_TRUE(entry) << entry.error().message;
            EXPECT_EQ(entry->type, c.type);
            EXPECT_EQ(entry->values, c.values);
        }
    }
}

// An entry without a value is read from the directory itself, type code and all; a code that
// names no EXIF type is "unknown", never an out-of-range enumeration value.
TEST(ExifTest, EmptyEntryOfAnyTypeCode) {
    // Code 13 is one past the last known code here, 12. The low byte of 0x1003 is 3, so a reader
    // that looked at that byte alone would answer "short".
    struct Case {
        std::uint16_t code;
        const char* type;
        bool integer;
    } const cases[] = {
        {3, "short", true},    {2, "ascii", false},    {12, "double", false},
        {0, "unknown", false}, {13, "unknown", false}, {0x1003, "unknown", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Little-endian TIFF: one IFD0 entry, Orientation with the code and a count of 0.
        std::string tiff("II*\0\x08\0\0\0\x01\0\x12\x01", 12);
        // Low byte first, as the "II" header demands: 0x1003 is stored as 03 10.
        tiff += static_cast<char>(c.code & 0xff);
        tiff += static_cast<char>(c.code >> 8);
        // Twelve zero bytes finish the data: four for the count, four for the value field and four
        // for the offset of the next directory.
        tiff += std::string(12, '\0');
        auto entry = platform::exif::find_tag(tiff, platform::exif::kOrientation);
        ASSERT_TRUE(entry) << entry.error().message;
        EXPECT_EQ(entry->type, c.type);
        EXPECT_EQ(entry->integer, c.integer);
        EXPECT_TRUE(entry->values.empty());
    }
}

TEST(ExifTest, FirstIntConvertsOnlyIntegerTypes) {
    // There are two layers to unwrap: the outer result says whether the type converts, the inner
    // optional whether there is a value. An integer entry with no values is therefore a success
    // holding nullopt, not an error.
    EXPECT_EQ(*(Entry{"short", true, {6, 1}}.first_int()), 6);
    EXPECT_EQ(*(Entry{"long", true, {}}.first_int()), std::nullopt);
    auto ascii = Entry{"ascii", false, {}}.first_int();
    ASSERT_FALSE(ascii);
    EXPECT_EQ(ascii.error().message, "cannot convert tag type 'ascii' into 'int'");
    EXPECT_EQ((Entry{"undefined", false, {}}.first_int().error().message),
              "cannot convert tag type 'undefined' into 'int'");
}

TEST(ExifTest, TellsMissingDataFromAMissingTag) {
    // The strip option keeps metadata out of the saved JPEG, so it can serve as the "no exif" case
    // and as a clean carrier for the other blocks.
    const std::string jpeg = testsupport::save(vips::VImage::black(8, 6).cast(VIPS_FORMAT_UCHAR),
                                               ".jpg", vips::VImage::option()->set("strip", true));
    const std::string without_tag = testsupport::exif_block(EXIF_FORMAT_SHORT, 1, 1, false);
    // Damage counts as NoExif, not as a missing tag. In "directory past the end" the offset bytes
    // F0 FF 00 00 mean 65520 in data of 40 bytes; in "cut in the directory" 12 bytes are left, the
    // 8-byte TIFF header and 4 more.
    struct Case {
        const char* name;
        std::string bytes;
        LookupFailure failure;
    } const cases[] = {
        {"tag missing", testsupport::with_app1(jpeg, without_tag), LookupFailure::TagNotPresent},
        {"tag missing in tiff", without_tag.substr(6), LookupFailure::TagNotPresent},
        {"no exif", jpeg, LookupFailure::NoExif},
        {"empty", "", LookupFailure::NoExif},
        {"png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'), LookupFailure::NoExif},
        {"exif header only", testsupport::with_app1(jpeg, std::string("Exif\0\0", 6)),
         LookupFailure::NoExif},
        {"directory past the end", std::string("II*\0\xf0\xff\0\0", 8) + std::string(32, '\0'),
         LookupFailure::NoExif},
        {"cut in the directory", without_tag.substr(6, 12), LookupFailure::NoExif},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = platform::exif::find_tag(c.bytes, platform::exif::kOrientation);
        ASSERT_FALSE(entry);
        EXPECT_EQ(platform::exif::lookup_failure(entry.error()), c.failure);
        // The exact wording is pinned for the missing tag alone; the other cases promise just the
        // kind of failure.
        if (c.failure == LookupFailure::TagNotPresent) {
            EXPECT_EQ(entry.error().message, "exif: tag \"Orientation\" is not present");
        }
    }
}

} // namespace
