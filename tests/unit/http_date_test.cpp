/*
 * Checks that parsing and formatting an HTTP date are exact inverses for well-formed text, out to
 * the ends of the four-digit years, and that parsing yields nothing for text that strays from that
 * form.
 */
#include "platform/http_server/http_date.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using platform::http::format_http_date;
using platform::http::parse_http_date;

// Dates far from now are still dates: a client's If-Modified-Since or a file's time may lie
// beyond the nanosecond clock's range (1677 to 2262).
TEST(HttpDateTest, ReadsAndWritesEveryFourDigitYear) {
    struct Case {
        const char* text;
        // Whole seconds, since a nanosecond count in 64 bits could not hold the years 0000, 4198
        // or 9999.
        sys_seconds time;
    } const cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", sys_days{1994y / November / 6} + 8h + 49min + 37s},
        {"Thu, 01 Jan 1970 00:00:00 GMT", sys_seconds{}},
        {"Mon, 01 Jan 4198 00:00:00 GMT", sys_days{4198y / January / 1}},
        {"Fri, 31 Dec 9999 23:59:59 GMT", sys_days{9999y / December / 31} + 23h + 59min + 59s},
        {"Sat, 01 Jan 0000 00:00:00 GMT", sys_days{0y / January / 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_http_date(c.text), c.time);
        EXPECT_EQ(format_http_date(c.time), c.text);
    }
}

// The strings include a zone other than GMT, a day February lacks, hour 24, the older long weekday
// form, signs where digits belong and a trailing space.
TEST(HttpDateTest, RefusesWhatIsNotAnImfFixdate) {
    for (const char* text : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                             "Sun, 06 Nov 1994 24:00:00 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun, 06 Nov -994 08:49:37 GMT", "Sun, 06 Nov 1994 -1:49:37 GMT",
                             "Sun, 06 Nov 1994 08:49:37 GMT "}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_http_date(text));
    }
}

} // namespace
