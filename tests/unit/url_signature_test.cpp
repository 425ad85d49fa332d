/*
 * Checks how signature fields are removed from a request target, how the signature is encoded, and
 * how a signed target is judged at a given time. The tests build on one another: sign_target
 * produces a URL, its leading slashes are trimmed, and check_signature then has to answer good,
 * expired or invalid.
 */
#include "service/proxy/url_signature.h"

#include <gtest/gtest.h>

namespace {

using service::SignatureCheck;

TEST(UrlSignature, FieldsComeOutWhereverTheyStand) {
    struct Case {
        const char* text;
        const char* without_sig;
    } const cases[] = {
        {"img/a.jpg", "img/a.jpg"},
        {"img/a.jpg?_sig=x", "img/a.jpg"},
        {"img/a.jpg?_sig=x&_act=w_2", "img/a.jpg?_act=w_2"},
        {"img/a.jpg?_act=w_2&_sig=x&b=1", "img/a.jpg?_act=w_2&b=1"},
        {"img/a.jpg?_sig", "img/a.jpg"},
        // Only the raw name counts; look-alikes are signed like any other field.
        {"img/a.jpg?%5Fsig=x&_sigx=y&x_sig=z", "img/a.jpg?%5Fsig=x&_sigx=y&x_sig=z"},
        {"img/a.jpg?", "img/a.jpg?"},
        {"img/a.jpg?&_sig=x", "img/a.jpg?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(service::without_field(c.text, "_sig"), c.without_sig);
    }
    EXPECT_EQ(service::without_signature_fields("img/a.jpg?_exp=9&_act=1&_sig=x"),
              "img/a.jpg?_act=1");
}

TEST(UrlSignature, SignaturesAreUnpaddedBase64Url) {
    // RFC 4231 test case 2: HMAC-SHA256 of "what do ya want for nothing?" under "Jefe".
    EXPECT_EQ(service::signature_of("Jefe", "what do ya want for nothing?"),
              "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM");
}

// What the sign verb makes, the proxy accepts as its trimmed request text, at every shape of
// target; and nothing else.
TEST(UrlSignature, SignedTargetsPassTheCheckUntilTheyExpire) {
    const char* key = "k";
    for (const char* target : {"/img/a.jpg?_act=w_2", "/img/a.jpg", "/img/a.jpg?", "//img/d/",
                               "/img/a.jpg?_sig=old&_act=1", "/img/a.jpg?_exp=5&_act=1"}) {
        SCOPED_TRACE(target);
        for (auto expires : {std::optional<std::int64_t>(), std::optional<std::int64_t>(100)}) {
            std::string url = service::sign_target(key, target, expires);
            std::string_view trimmed = url;
            trimmed.remove_prefix(trimmed.find_first_not_of('/'));
            // Without a new expiry the target's own _exp=5 stays and is long past at 100. With
            // one, the old value is replaced, so the URL is good at 100.
            const bool old_expiry =
                !expires && std::string_view(target).find("_exp=5") != std::string_view::npos;
            EXPECT_EQ(service::check_signature(key, trimmed, 100),
                      old_expiry ? SignatureCheck::expired : SignatureCheck::good);
            // The expiry moment itself still counts as good; one later is expired.
            EXPECT_EQ(service::check_signature(key, trimmed, 101),
                      expires || old_expiry ? SignatureCheck::expired : SignatureCheck::good);
            // Time 0 lies before both expiries, so only the wrong key can cause the refusal.
            EXPECT_EQ(service::check_signature("K", trimmed, 0), SignatureCheck::invalid);
        }
    }
    // Correctly signed, so the refusal comes from the expiry that is not a number.
    const std::string bad_expiry = "img/a.jpg?_exp=soon";
    EXPECT_EQ(service::check_signature(
                  key, bad_expiry + "&_sig=" + service::signature_of(key, bad_expiry), 0),
              SignatureCheck::invalid);
}

} // namespace
