/*
 * Turns a service description into the text of a systemd unit file, with each value written for
 * the place where it stands. Paths that systemd could not read back are refused, arguments are
 * escaped, and plain settings are kept on one line. render_unit joins these words into the command
 * line and, when there is a user, the sandbox block, then fills a fixed layout with them. Nothing
 * here touches the disk or keeps state, so install can render once as a check and again for the
 * real text.
 */
#include "platform/service_control/unit_file.h"

#include <utility>

#include <fmt/format.h>

#include "platform/service_control/service_control.h"

namespace platform::service_control {

namespace {

// An empty word needs quotes or it would vanish from the command line. "%" and "$" are not looked
// for, since doubling them is enough without quotes.
bool needs_quotes(std::string_view word) {
    if (word.empty()) {
        return true;
    }
    for (const char c : word) {
        // char may be signed, and then UTF-8 bytes would be negative and pass for control
        // characters in the comparison below.
        const auto u = static_cast<unsigned char>(c);
        // The first test takes the blank along with the control characters. A bare ";" would
        // separate two commands in ExecStart=.
        if (u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '\\' || c == ';') {
            return true;
        }
    }
    return false;
}

// Text kept on one line of the unit file: line breaks become blanks.
std::string one_line(std::string_view text) {
    // A line break left in a value would let the rest of it be read as a line of its own, such as
    // another setting. "\r\n" becomes two blanks.
    std::string out;
    for (const char c : text) {
        out += (c == '\n' || c == '\r') ? ' ' : c;
    }
    return out;
}

// A setting's value, with "%" doubled so systemd's specifier expansion leaves it alone.
std::string setting_value(std::string_view text) {
    std::string out;
    // "50%\nfast" comes out as "50%% fast".
    for (const char c : one_line(text)) {
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    return out;
}

// What the service may do, beside its account and writable paths. Each line leaves the service
// working (bench/sandbox.sh checks it without systemd): ffmpeg runs as an ordinary child;
// libvips' code generator maps its code from a file in the private /tmp, a writable mapping and
// a separate executable one, which MemoryDenyWriteExecute allows, so it costs no speed;
// outgoing connections need only IPv4, IPv6 and the resolver's Unix socket. A refused system
// call fails with EPERM rather than killing the process: ffmpeg asks for set_mempolicy (one of
// @resources) as it starts and carries on without it.
constexpr const char* kSandbox = "UMask=0027\n"
                                 "LimitNOFILE=65536\n"
                                 "NoNewPrivileges=yes\n"
                                 "CapabilityBoundingSet=\n"
                                 "AmbientCapabilities=\n"
                                 "ProtectSystem=strict\n"
                                 "PrivateTmp=yes\n"
                                 "PrivateDevices=yes\n"
                                 "DevicePolicy=closed\n"
                                 "PrivateMounts=yes\n"
                                 "ProtectHome=yes\n"
                                 "ProtectKernelTunables=yes\n"
                                 "ProtectKernelModules=yes\n"
                                 "ProtectKernelLogs=yes\n"
                                 "ProtectControlGroups=yes\n"
                                 "ProtectClock=yes\n"
                                 "ProtectHostname=yes\n"
                                 "ProtectProc=invisible\n"
                                 "ProcSubset=pid\n"
                                 "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
                                 "RestrictNamespaces=yes\n"
                                 "RestrictRealtime=yes\n"
                                 "RestrictSUIDSGID=yes\n"
                                 "LockPersonality=yes\n"
                                 "MemoryDenyWriteExecute=yes\n"
                                 "RemoveIPC=yes\n"
                                 "KeyringMode=private\n"
                                 "SystemCallArchitectures=native\n"
                                 "SystemCallFilter=@system-service\n"
                                 "SystemCallFilter=~@privileged @resources\n"
                                 "SystemCallErrorNumber=EPERM\n";

} // namespace

Result<std::string> exec_program(std::string_view path) {
    return unit_path(path);
}

Result<std::string> unit_path(std::string_view path) {
    std::string out;
    bool blanks = false;
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        // Refused rather than escaped, unlike in exec_argument. Tabs and line breaks fall under
        // the first test, so the blank is the only character left that calls for quotes.
        if (u < 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '\\') {
            return fail("systemd cannot take a path that holds quotes, backslashes or control "
                        "characters: " +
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
    // "/opt/my app/50%" becomes "/opt/my app/50%%" inside double quotes; without the blank it
    // would stay bare.
    return blanks ? '"' + out + '"' : out;
}

std::string exec_argument(std::string_view word) {
    // Decided on the raw word, before anything is escaped. Every character below that gets a
    // backslash also makes needs_quotes true, so backslash sequences appear only inside quotes. A
    // change to one list needs the same change in the other. The word a$b becomes a$$b and stays
    // bare.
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
                // Always two hex digits, so a following character is not taken as part of the
                // number: byte 0x01 before "a" gives \x01a.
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
                                const std::filesystem::path& executable, std::string_view group) {
    auto program = exec_program(executable.string());
    if (!program) {
        return program;
    }
    std::string exec = std::move(*program);
    for (const auto& arg : desc.arguments) {
        exec += ' ';
        exec += exec_argument(arg);
    }
    std::string sandbox;
    // Without a user there are no User=, Group= or sandbox lines, and the writable paths are
    // neither checked nor written.
    if (!desc.user.empty()) {
        std::string writable;
        for (const auto& path : desc.writable_paths) {
            auto word = unit_path(path.string());
            if (!word) {
                return word;
            }
            // The blank goes between paths only, as in "ReadWritePaths=/srv/a /srv/b".
            writable += writable.empty() ? "" : " ";
            writable += *word;
        }
        // Without a group the user's name serves as the group, which also lets install's trial run
        // work before the account exists. The path line is left out when there are no paths.
        sandbox =
            fmt::format("User={}\n"
                        "Group={}\n"
                        "{}",
                        setting_value(desc.user), setting_value(group.empty() ? desc.user : group),
                        writable.empty() ? "" : "ReadWritePaths=" + writable + "\n");
        sandbox += kSandbox;
    }
    // `exec` goes in as it is: its "%" signs are doubled already, and setting_value would double
    // them again. `sandbox` is empty or ends in a line break, so the layout holds either way. With
    // Type=notify systemd waits for the service's own report that it is ready.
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
                       "{}"
                       "\n"
                       "[Install]\n"
                       "WantedBy=multi-user.target\n",
                       one_line(desc.description), setting_value(desc.display_name), exec, sandbox);
}

} // namespace platform::service_control
