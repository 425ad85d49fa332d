#include "platform/http_server/http_date.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace platform::http {

namespace {

using namespace std::string_view_literals;

constexpr std::array kDays = {"Sun"sv, "Mon"sv, "Tue"sv, "Wed"sv, "Thu"sv, "Fri"sv, "Sat"sv};
constexpr std::array kMonths = {"Jan"sv, "Feb"sv, "Mar"sv, "Apr"sv, "May"sv, "Jun"sv,
                                "Jul"sv, "Aug"sv, "Sep"sv, "Oct"sv, "Nov"sv, "Dec"sv};

// Digits only: from_chars would take a sign, and "-1" is no hour.
std::optional<int> read_number(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::string format_http_date(std::chrono::sys_seconds secs) {
    using namespace std::chrono;
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss hms{secs - day};
    weekday wd{day};
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                       static_cast<unsigned>(ymd.day()),
                       kMonths[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count());
}

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
    using namespace std::chrono;
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    auto d = read_number(text.substr(5, 2));
    auto y = read_number(text.substr(12, 4));
    auto h = read_number(text.substr(17, 2));
    auto mi = read_number(text.substr(20, 2));
    auto s = read_number(text.substr(23, 2));
    std::optional<unsigned> month;
    for (unsigned i = 0; i < kMonths.size(); ++i) {
        if (kMonths[i] == text.substr(8, 3)) {
            month = i + 1;
        }
    }
    if (!d || !y || !h || !mi || !s || !month || *h > 23 || *mi > 59 || *s > 60) {
        return std::nullopt;
    }
    year_month_day ymd{year{*y}, std::chrono::month{*month}, day{static_cast<unsigned>(*d)}};
    if (!ymd.ok()) {
        return std::nullopt;
    }
    return sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s};
}

} // namespace platform::http
