/*
 * Checks how S3 keys and the region are gathered from environment variables and the two shared
 * files, which source wins, and what counts as a load error. The fixture replaces the environment
 * with a map: a test sets variables in it, writes files below a temporary home and calls
 * load_config with a lookup over the map. Having no credentials loads without error and fails only
 * at signing, while a missing named profile or a malformed file fails the load. The last test
 * hands text straight to the file parser.
 */
#include "platform/s3/credentials.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/s3/shared_file.h"
#include "support/process.h"

namespace {

using namespace platform::s3;

class S3CredentialsTest : public ::testing::Test {
protected:
    // Keep this declared before vars, whose initialiser uses its path; members are built in the
    // order of their declaration.
    testsupport::TempDir dir{"gbs3cred"};
    // Nothing leaks in from the real environment: HOME points at the temporary directory.
    std::map<std::string, std::string, std::less<>> vars{{"HOME", dir.path().string()}};

    // The returned lookup captures this and reads vars when it is called, so it sees later changes
    // to the map and must not outlive the fixture. An unset name gives nullopt, which stays
    // distinct from a variable set to an empty string.
    EnvLookup env() const {
        return [this](std::string_view name) -> std::optional<std::string> {
            auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
    }
    void credentials_file(const std::string& text) {
        testsupport::write_file(dir.path() / ".aws" / "credentials", text);
    }
    void config_file(const std::string& text) {
        testsupport::write_file(dir.path() / ".aws" / "config", text);
    }
};

// The work profile has different keys here and in kConfig, so the keys that come back tell which
// file won.
const char kCredentials[] = "# keys\n"
                            "[default]\n"
                            "aws_access_key_id = FILEKEY\n"
                            "aws_secret_access_key = FILESECRET\n"
                            "\n"
                            "[work]\n"
                            "aws_access_key_id=WORKKEY\n"
                            "aws_secret_access_key=WORKSECRET\n"
                            "aws_session_token=WORKTOKEN\n";

// Named profiles carry the word profile in their header in this file, but not in the credentials
// file. The indented line below the empty s3 setting is a nested one that must not disturb the
// load, and cfgonly has no region, so its case expects an empty one.
const char kConfig[] = "[default]\n"
                       "region = eu-central-1\n"
                       "s3 =\n"
                       "  addressing_style = path\n"
                       "; the work profile\n"
                       "[profile work]\n"
                       "region = us-west-2\n"
                       "aws_access_key_id = CONFIGKEY\n"
                       "aws_secret_access_key = CONFIGSECRET\n"
                       "[profile cfgonly]\n"
                       "aws_access_key_id = ONLYKEY\n"
                       "aws_secret_access_key = ONLYSECRET\n";

TEST_F(S3CredentialsTest, SourcesInTheOrderOfTheTooling) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* key;
        const char* secret;
        const char* token;
        const char* region;
        CredentialSource source;
    };
    // The region is resolved apart from the keys. With keys from the environment it still comes
    // from the config file, and the work profile takes its keys from the credentials file but
    // us-west-2 from the config file. A lone access key id is ignored as a whole, so it is never
    // paired with a secret from a file.
    const Case cases[] = {
        {"files, default profile",
         {},
         "FILEKEY",
         "FILESECRET",
         "",
         "eu-central-1",
         CredentialSource::SharedFiles},
        {"environment beats files",
         {{"AWS_ACCESS_KEY_ID", "ENVKEY"},
          {"AWS_SECRET_ACCESS_KEY", "ENVSECRET"},
          {"AWS_SESSION_TOKEN", "ENVTOKEN"}},
         "ENVKEY",
         "ENVSECRET",
         "ENVTOKEN",
         "eu-central-1",
         CredentialSource::Environment},
        {"half the environment keys do not count",
         {{"AWS_ACCESS_KEY_ID", "ENVKEY"}},
         "FILEKEY",
         "FILESECRET",
         "",
         "eu-central-1",
         CredentialSource::SharedFiles},
        {"named profile, credentials file wins over config file",
         {{"AWS_PROFILE", "work"}},
         "WORKKEY",
         "WORKSECRET",
         "WORKTOKEN",
         "us-west-2",
         CredentialSource::SharedFiles},
        {"profile only in the config file",
         {{"AWS_PROFILE", "cfgonly"}},
         "ONLYKEY",
         "ONLYSECRET",
         "",
         "",
         CredentialSource::SharedFiles},
        {"AWS_REGION beats AWS_DEFAULT_REGION and the profile",
         {{"AWS_REGION", "ap-south-1"}, {"AWS_DEFAULT_REGION", "sa-east-1"}},
         "FILEKEY",
         "FILESECRET",
         "",
         "ap-south-1",
         CredentialSource::SharedFiles},
        {"AWS_DEFAULT_REGION beats the profile",
         {{"AWS_DEFAULT_REGION", "sa-east-1"}},
         "FILEKEY",
         "FILESECRET",
         "",
         "sa-east-1",
         CredentialSource::SharedFiles},
    };
    credentials_file(kCredentials);
    config_file(kConfig);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = vars;
        // insert leaves names that are already present alone, so a case can add variables but not
        // replace HOME. The saved copy is put back before the checks so that no case sees the
        // variables of the one before.
        vars.insert(c.env.begin(), c.env.end());
        auto loaded = load_config(env());
        vars = saved;
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ(loaded->credentials.access_key_id, c.key);
        EXPECT_EQ(loaded->credentials.secret_access_key, c.secret);
        EXPECT_EQ(loaded->credentials.session_token, c.token);
        EXPECT_EQ(loaded->region, c.region);
        EXPECT_EQ(loaded->source, c.source);
    }
}

TEST_F(S3CredentialsTest, ExplicitFileLocations) {
    testsupport::write_file(dir.path() / "elsewhere" / "creds",
                            "[default]\naws_access_key_id=K\naws_secret_access_key=S\n");
    testsupport::write_file(dir.path() / "elsewhere" / "conf", "[default]\nregion=r1\n");
    credentials_file(kCredentials); // the default place is then ignored
    vars["AWS_SHARED_CREDENTIALS_FILE"] = (dir.path() / "elsewhere" / "creds").string();
    vars["AWS_CONFIG_FILE"] = (dir.path() / "elsewhere" / "conf").string();
    auto loaded = load_config(env());
    ASSERT_TRUE(loaded) << loaded.error().message;
    // The default credentials file holds FILEKEY, so K can only have come from the file named by
    // the variable.
    EXPECT_EQ(loaded->credentials.access_key_id, "K");
    EXPECT_EQ(loaded->region, "r1");
}

TEST_F(S3CredentialsTest, NoSourcesIsNotALoadError) {
    // The home directory is still empty and vars holds only HOME, so there are neither files nor
    // AWS variables to find.
    auto loaded = load_config(env());
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_FALSE(loaded->credentials.complete());
    EXPECT_EQ(loaded->source, CredentialSource::None);
    EXPECT_EQ(loaded->profile, "default");
    // The failure shows at the first signing.
    auto signed_query =
        presign_query(loaded->credentials, Scope{}, std::chrono::system_clock::now(), "GET", "h",
                      "/b/k", {}, std::chrono::seconds(900));
    EXPECT_FALSE(signed_query);
}

TEST_F(S3CredentialsTest, MissingNamedProfileIsALoadError) {
    credentials_file(kCredentials);
    config_file(kConfig);
    vars["AWS_PROFILE"] = "nope";
    auto loaded = load_config(env());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "failed to get shared config profile, nope");

    // Even without any file, a profile asked for by name must exist; and environment keys do
    // not excuse it.
    std::filesystem::remove_all(dir.path() / ".aws");
    // AWS_PROFILE is still set to nope from above. Without it, this complete pair would be enough
    // to load.
    vars["AWS_ACCESS_KEY_ID"] = "ENVKEY";
    vars["AWS_SECRET_ACCESS_KEY"] = "ENVSECRET";
    EXPECT_FALSE(load_config(env()));
}

TEST_F(S3CredentialsTest, MalformedFilesAreLoadErrorsWithoutTheirContent) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"[default]\naws_secret_access_key\n", "line 2: expected key = value"},
        {"[default\naws_access_key_id = A\n", "line 1: malformed section header"},
        {"[]\n", "line 1: malformed section header"},
        {"aws_access_key_id = A\n", "line 1: setting outside of a section"},
        {"[default]\n= SECRETVALUE\n", "line 2: expected key = value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        credentials_file(c.text);
        auto loaded = load_config(env());
        ASSERT_FALSE(loaded);
        // The message has to give the path, the line number and the reason without quoting the
        // line. The last case puts SECRETVALUE in the bad line to show that a value does not end
        // up in the error.
        EXPECT_NE(loaded.error().message.find(c.reason), std::string::npos)
            << loaded.error().message;
        EXPECT_NE(loaded.error().message.find(".aws/credentials"), std::string::npos);
        EXPECT_EQ(loaded.error().message.find("SECRET"), std::string::npos);
    }
    // The config file is read as strictly.
    credentials_file(kCredentials);
    // The credentials file was made valid again first, so the failure can only come from this one.
    config_file("[default]\nregion\n");
    EXPECT_FALSE(load_config(env()));
}

TEST_F(S3CredentialsTest, SharedFileSyntax) {
    // The text opens with a UTF-8 byte order mark and its first two lines end in CRLF; neither may
    // become part of a name or value. Key names are lowercased, spaces around names and values are
    // trimmed, and a line is split at its first equals sign, so two=x=y gives x=y.
    auto parsed = parse_shared_file("\xEF\xBB\xBF[a]\r\n"
                                    "  Key_One =  spaced value  \r\n"
                                    "s3 =\n"
                                    "  max_concurrent_requests = 10\n"
                                    "\tmax_queue_size = 2\n"
                                    "two=x=y\n"
                                    "[ b ]\n"
                                    "k = 1\n"
                                    "[a]\n"
                                    "k = 2\n");
    ASSERT_TRUE(parsed) << parsed.error().message;
    // Section a appears twice and is merged: key_one comes from its first part and k from its
    // second.
    auto& a = (*parsed)["a"];
    EXPECT_EQ(a["key_one"], "spaced value");
    EXPECT_EQ(a["two"], "x=y");
    EXPECT_EQ(a["k"], "2");
    // Indented lines after a setting with an empty value are nested and do not become keys of the
    // section. Indentation alone does not make a line nested, as Key_One right after the header is
    // indented too and is kept. count is used because looking the name up with [] would insert it.
    EXPECT_EQ(a.count("max_concurrent_requests"), 0u);
    EXPECT_EQ((*parsed)["b"]["k"], "1");
}

} // namespace
