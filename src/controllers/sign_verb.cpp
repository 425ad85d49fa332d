/*
 * Runs the command that signs a proxy URL: the arguments are parsed first, then the key is
 * checked, then a relative lifetime becomes an absolute Unix time, and signed_target builds the
 * result. The signed URL alone goes to stdout and every message to stderr, so a script can capture
 * the output.
 */
#include "controllers/sign_verb.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <vector>

#include "controllers/signed_request.h"
#include "platform/core/text.h"
#include "platform/flags/flags.h"
#include "service/proxy/url_signature.h"

namespace controllers {

namespace {

namespace flags = platform::flags;

constexpr const char* kUsage = "usage: glimmerbox sign '/img/a.jpg?_act=w_200' [--expires SECONDS]";

constexpr flags::Option kSignOptions[] = {
    {"expires", flags::Kind::text, "seconds the signed URL stays valid"},
};

struct SignCall {
    std::string target;
    std::optional<std::int64_t> expires_in;
};

// The target and the option; nothing for a wrong call, whose lines are printed.
std::optional<SignCall> parse_sign_call(std::span<const std::string> args) {
    std::optional<std::string> target;
    std::optional<std::int64_t> expires_in;
    std::vector<std::string> rest(args.begin(), args.end());
    // Options, the target, then options again.
    for (;;) {
        // For "/img/a.jpg --expires 60" the first pass finds no option and leaves all three words;
        // the target is taken off the front, and the second pass reads the option and leaves
        // nothing, which ends the loop.
        auto parsed = flags::parse_options(rest, kSignOptions);
        if (parsed.outcome == flags::Outcome::error) {
            std::cerr << parsed.error_line << "\n" << kUsage << std::endl;
            return std::nullopt;
        }
        if (parsed.outcome == flags::Outcome::help) {
            std::cerr << kUsage << std::endl;
            return std::nullopt;
        }
        for (const auto& [name, value] : parsed.given) {
            // When the option is repeated, the last value wins, but each one must be a whole
            // number above 0.
            expires_in = platform::parse_decimal(value);
            if (!expires_in || *expires_in <= 0) {
                std::cerr << "--expires takes a number of seconds above 0\n" << kUsage << std::endl;
                return std::nullopt;
            }
        }
        if (parsed.args.empty()) {
            break;
        }
        // A second word that is no option means two targets, which is a wrong call.
        if (target) {
            std::cerr << kUsage << std::endl;
            return std::nullopt;
        }
        target = parsed.args.front();
        rest.assign(parsed.args.begin() + 1, parsed.args.end());
    }
    if (!target) {
        std::cerr << kUsage << std::endl;
        return std::nullopt;
    }
    return SignCall{.target = std::move(*target), .expires_in = expires_in};
}

} // namespace

int sign_verb(std::span<const std::string> args, const service::Settings& settings) {
    const auto call = parse_sign_call(args);
    if (!call) {
        return 2;
    }
    const std::string& key = settings.proxy_sign_key;
    if (key.empty()) {
        std::cerr << "proxy_sign_key is empty: there is no key to sign with" << std::endl;
        return 1;
    }
    std::optional<std::int64_t> expires_at;
    if (call->expires_in) {
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        // Comparing with what is left below the maximum avoids the overflow that adding first
        // could cause. At a clock of 1000, a lifetime of 60 gives 1060.
        if (*call->expires_in >
            std::numeric_limits<std::int64_t>::max() - now.time_since_epoch().count()) {
            std::cerr << "--expires lies beyond what the clock counts" << std::endl;
            return 2;
        }
        expires_at = now.time_since_epoch().count() + *call->expires_in;
    }
    std::cout << signed_target(key, call->target, expires_at) << std::endl;
    return 0;
}

} // namespace controllers
