/*
 * Turns the text of a picture transformation into a Transform and writes a Transform back as one
 * fixed spelling. Parsing splits the action at commas, checks each parameter by itself and gives
 * up at the first bad one; it does not check how parameters combine. The name tables below serve
 * both directions, so a name that parses is also the name written. The functions keep no state
 * between calls.
 */
#include "service/proxy/proxy_transform.h"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/core/text.h"

namespace service {

namespace {

constexpr std::array<std::pair<std::string_view, FitMode>, 6> kModes = {{
    {"limit", FitMode::limit},
    {"fit", FitMode::fit},
    {"fill", FitMode::fill},
    {"pad", FitMode::pad},
    {"crop", FitMode::crop},
    {"scale", FitMode::scale},
}};

constexpr std::array<std::pair<std::string_view, Gravity>, 10> kGravities = {{
    {"center", Gravity::center},
    {"north", Gravity::north},
    {"south", Gravity::south},
    {"east", Gravity::east},
    {"west", Gravity::west},
    {"north_east", Gravity::north_east},
    {"north_west", Gravity::north_west},
    {"south_east", Gravity::south_east},
    {"south_west", Gravity::south_west},
    {"auto", Gravity::smart},
}};

// FormatChoice::standard has no name here: a request gets it by leaving "f" out, and
// canonical_action() skips it before asking name_of().
constexpr std::array<std::pair<std::string_view, FormatChoice>, 5> kFormats = {{
    {"jpg", FormatChoice::jpg},
    {"png", FormatChoice::png},
    {"webp", FormatChoice::webp},
    {"avif", FormatChoice::avif},
    {"auto", FormatChoice::negotiate},
}};

// Matches the exact bytes, so "Fill" or an empty value finds nothing.
template <typename T, std::size_t N>
std::optional<T> lookup(const std::array<std::pair<std::string_view, T>, N>& table,
                        std::string_view name) {
    for (const auto& [text, value] : table) {
        if (text == name) {
            return value;
        }
    }
    return std::nullopt;
}

// Gives the first name listed for a value, so a second spelling of one value would parse but never
// be written. A value missing from the table gives an empty name, which lookup() would refuse when
// the text is read again.
template <typename T, std::size_t N>
std::string_view name_of(const std::array<std::pair<std::string_view, T>, N>& table, T value) {
    for (const auto& [text, entry] : table) {
        if (entry == value) {
            return text;
        }
    }
    return {};
}

// A whole decimal from `low` to `high`, digits only.
std::optional<std::int64_t> bounded(std::string_view text, std::int64_t low, std::int64_t high) {
    // The length limit keeps the number small before it is parsed, and counts leading zeros:
    // "000100" is 100, "0000100" is refused. A `high` above 999999 could not be reached.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != text.npos) {
        return std::nullopt;
    }
    const auto value = platform::parse_decimal(text);
    if (!value || *value < low || *value > high) {
        return std::nullopt;
    }
    return value;
}

// "1" to "4" with at most one decimal: "1.5", "2", "2.0".
std::optional<int> dpr_tenths(std::string_view text) {
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    std::string_view tenth = dot == text.npos ? std::string_view("0") : text.substr(dot + 1);
    const auto ones = bounded(whole, 1, 4);
    // Exactly one digit must follow a dot, so "2." and "1.25" are refused; without a dot the
    // tenths are 0.
    const auto tenths = tenth.size() == 1 ? bounded(tenth, 0, 9) : std::nullopt;
    if (!ones || !tenths) {
        return std::nullopt;
    }
    const auto value = static_cast<int>(*ones * 10 + *tenths);
    // The ones may be 4 with any tenth up to here: "4.0" gives 40 and passes, "4.1" gives 41 and
    // is refused.
    return value <= 40 ? std::optional<int>(value) : std::nullopt;
}

// "rgb:RRGGBB".
std::optional<std::uint32_t> background(std::string_view text) {
    constexpr std::string_view kPrefix = "rgb:";
    if (!text.starts_with(kPrefix) || text.size() != kPrefix.size() + 6) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text.substr(kPrefix.size())) {
        // Setting this bit turns "A" to "F" into lower case. Digits are tested on the unchanged
        // byte, since the bit would also turn some control bytes into digits.
        const char lower = static_cast<char>(c | 0x20);
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (lower >= 'a' && lower <= 'f') {
            digit = lower - 'a' + 10;
        } else {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

} // namespace

// Adding 5 before the division rounds halves up: 333 at 15 tenths is 4995, then 5000 / 10 = 500. A
// side of 0 stays 0.
std::int64_t scaled_side(std::int64_t side, int dpr_tenths) {
    // Rounded to the nearest pixel.
    return (side * dpr_tenths + 5) / 10;
}

platform::Result<Transform> parse_transform(std::string_view action) {
    Transform transform;
    if (action == "info") {
        transform.info = true;
        return transform;
    }
    std::vector<std::string_view> seen;
    std::size_t start = 0;
    // A start equal to the size still runs once more, so an empty action or the end of "w_100," is
    // read as an empty parameter and refused. After the last parameter, start is one past the size
    // and ends the loop.
    while (start <= action.size()) {
        const auto comma = action.find(',', start);
        const std::string_view parameter =
            action.substr(start, comma == action.npos ? action.npos : comma - start);
        start = comma == action.npos ? action.size() + 1 : comma + 1;
        const auto bad = [parameter] {
            return platform::fail(
                fmt::format("bad action parameter \"{}\"", std::string(parameter.substr(0, 64))));
        };
        // Only the first underscore separates, so "g_north_east" has the name "g" and the value
        // "north_east".
        const auto underscore = parameter.find('_');
        if (underscore == parameter.npos) {
            return bad();
        }
        const std::string_view name = parameter.substr(0, underscore);
        const std::string_view value = parameter.substr(underscore + 1);
        // A repeated name is an error even with the same value; neither the first nor the last one
        // wins.
        for (const std::string_view earlier : seen) {
            if (earlier == name) {
                return bad();
            }
        }
        seen.push_back(name);
        // Stays false for an unknown name, which is thus refused like a bad value. The value_or()
        // fallbacks below never reach the caller, because a failed value returns an error.
        bool ok = false;
        if (name == "w" || name == "h") {
            const auto side = bounded(value, 1, kMaxTransformSide);
            ok = side.has_value();
            (name == "w" ? transform.width : transform.height) = side.value_or(0);
        } else if (name == "c") {
            const auto mode = lookup(kModes, value);
            ok = mode.has_value();
            transform.mode = mode.value_or(FitMode::limit);
        } else if (name == "g") {
            const auto gravity = lookup(kGravities, value);
            ok = gravity.has_value();
            transform.gravity = gravity.value_or(Gravity::center);
        } else if (name == "q") {
            const auto quality = bounded(value, 1, 100);
            ok = quality.has_value();
            transform.quality = static_cast<int>(quality.value_or(0));
        } else if (name == "f") {
            const auto format = lookup(kFormats, value);
            ok = format.has_value();
            transform.format = format.value_or(FormatChoice::standard);
        } else if (name == "dpr") {
            const auto tenths = dpr_tenths(value);
            ok = tenths.has_value();
            transform.dpr_tenths = tenths.value_or(10);
        } else if (name == "b") {
            transform.background = background(value);
            ok = transform.background.has_value();
        }
        if (!ok) {
            return bad();
        }
    }
    return transform;
}

// The order is fixed and neutral values are left out, so requests that mean the same share one
// cache key: "w_0200,c_fill" and "c_fill,w_200" both become "c_fill,w_200". Changing the order or
// a spelling changes the keys, and entries under the old ones are no longer found.
std::string canonical_action(const Transform& t) {
    if (t.info) {
        return "info";
    }
    std::vector<std::string> parts;
    if (t.mode != FitMode::limit) {
        parts.push_back(fmt::format("c_{}", name_of(kModes, t.mode)));
    }
    if (t.gravity != Gravity::center) {
        parts.push_back(fmt::format("g_{}", name_of(kGravities, t.gravity)));
    }
    if (t.width > 0) {
        parts.push_back(fmt::format("w_{}", t.width));
    }
    if (t.height > 0) {
        parts.push_back(fmt::format("h_{}", t.height));
    }
    // Whole ratios lose their decimal: 20 is written "dpr_2", as "2" and "2.0" parse alike, and 15
    // is written "dpr_1.5".
    if (t.dpr_tenths != 10) {
        parts.push_back(t.dpr_tenths % 10 == 0
                            ? fmt::format("dpr_{}", t.dpr_tenths / 10)
                            : fmt::format("dpr_{}.{}", t.dpr_tenths / 10, t.dpr_tenths % 10));
    }
    if (t.quality > 0) {
        parts.push_back(fmt::format("q_{}", t.quality));
    }
    if (t.format != FormatChoice::standard) {
        parts.push_back(fmt::format("f_{}", name_of(kFormats, t.format)));
    }
    // Tests presence, not the value, because black is 0. The zero padding keeps six digits, which
    // background() requires: 0x00ff00 is written "00ff00".
    if (t.background) {
        parts.push_back(fmt::format("b_rgb:{:06x}", *t.background));
    }
    std::string text;
    for (const std::string& part : parts) {
        text += text.empty() ? "" : ",";
        text += part;
    }
    return text;
}

} // namespace service
