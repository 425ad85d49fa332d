#include "platform/service_control/unit_file.h"

#include <utility>

#include <fmt/format.h>

#include "platform/service_control/service_control.h"

namespace platform::service_control {

namespace {

bool needs_quotes(std::string_view word) {
    if (word.empty()) {
        return true;
    }
    for (const char c : word) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '\\' || c == ';') {
            return true;
        }
    }
    return false;
}

// Text kept on one line of the unit file: line breaks become blanks.
std::string one_line(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out += (c == '\n' || c == '\r') ? ' ' : c;
    }
    return out;
}

// A setting's value, with "%" doubled so systemd's specifier expansion leaves it alone.
std::string setting_value(std::string_view text) {
    std::string out;
    for (const char c : one_line(text)) {
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    return out;
}

} // namespace

Result<std::string> exec_program(std::string_view path) {
    std::string out;
    bool blanks = false;
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '\\') {
            return fail("systemd cannot run a program whose path holds quotes, backslashes or "
                        "control characters: " +
                        std::string(path));
        }
        blanks = blanks || c == ' ';
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    if (out.empty()) {
        return fail("no program path");
    }
    return blanks ? '"' + out + '"' : out;
}

std::string exec_argument(std::string_view word) {
    const bool quoted = needs_quotes(word);
    std::string out = quoted ? "\"" : "";
    for (const char c : word) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '%':
            out += "%%";
            break;
        case '$':
            out += "$$";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\'':
            out += "\\'";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (u < 0x20 || u == 0x7F) {
                out += fmt::format("\\x{:02x}", u);
            } else {
                out += c;
            }
        }
    }
    if (quoted) {
        out += '"';
    }
    return out;
}

Result<std::string> render_unit(const ServiceDescription& desc,
                                const std::filesystem::path& executable) {
    auto program = exec_program(executable.string());
    if (!program) {
        return program;
    }
    std::string exec = std::move(*program);
    for (const auto& arg : desc.arguments) {
        exec += ' ';
        exec += exec_argument(arg);
    }
    return fmt::format("# {}\n"
                       "[Unit]\n"
                       "Description={}\n"
                       "Wants=network-online.target\n"
                       "After=network-online.target\n"
                       "\n"
                       "[Service]\n"
                       "Type=notify\n"
                       "ExecStart={}\n"
                       "Restart=on-failure\n"
                       "\n"
                       "[Install]\n"
                       "WantedBy=multi-user.target\n",
                       one_line(desc.description), setting_value(desc.display_name), exec);
}

} // namespace platform::service_control
