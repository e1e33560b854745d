#include "collector/credpolicy/credpolicy.h"

#include <gtest/gtest.h>

#include <set>

namespace wl::credpolicy {
namespace {

// Pins the rule count and a few positions, so adding, removing or moving a rule can mean updating
// the numbers here.
TEST(CredPolicy, ListShapeAndOrder) {
    const auto& r = rules();
    // Stops the test when the count is off, because the indexes below, up to 87, could read past
    // the end of a shorter list.
    ASSERT_EQ(r.size(), 216u);
    EXPECT_EQ(r[0].Pattern, "thunderbird/profiles/*/logins.json");
    EXPECT_EQ(r[8].Pattern, ".thunderbird/*/logins.json");
    EXPECT_EQ(r[23].Pattern, ".mozilla-thunderbird/*/encrypted-openpgp-passphrase.txt");
    EXPECT_EQ(r[24].Pattern, "microsoft/olk/data");
    EXPECT_EQ(r[30].Pattern, ".claude/.credentials.json");
    EXPECT_EQ(r[87].Pattern, "github-copilot/apps.json");
    EXPECT_EQ(r.back().Pattern, "inetsrv/history/metabase_*.xml");
    // The reason must not be empty because it becomes the label text. Patterns hold no capitals,
    // yet ".AWS/Credentials" in the Labels test still has to hit ".aws/credentials".
    for (const Rule& rule : r) {
        EXPECT_FALSE(rule.Why.empty()) << rule.Pattern;
        for (char c : rule.Pattern) EXPECT_FALSE(c >= 'A' && c <= 'Z') << rule.Pattern;
    }
}

// Where a file lies can decide as much as its name: "server.pem" is labelled below a user's
// directory but not in Program Files, and a ".key" file in C/etc but not in C/data. The
// Thunderbird logins.json also fits the bare "logins.json" rule, so that case requires the more
// specific rule to win.
TEST(CredPolicy, Labels) {
    struct Case {
        std::string path;
        std::string rule;  // empty: not labelled
        std::string why;
    } cases[] = {
        {"C/Users/alice/.ssh/id_rsa", ".ssh", "SSH private keys"},
        {"C/Users/alice/.ssh/id_rsa.pub", "", ""},
        {"C/Users/alice/.ssh/known_hosts", "", ""},
        {"C/Users/alice/.ssh/config", "", ""},
        {"C/Users/alice/.ssh", "", ""},  // nothing below the directory
        {"C/Users/alice/.AWS/Credentials", ".aws/credentials", "AWS access keys"},
        {"C:\\Users\\alice\\.aws\\credentials", ".aws/credentials", "AWS access keys"},
        {"C/Users/alice/project/server.pem", "*.pem", "PEM key material in a user directory"},
        {"C/Program Files/app/server.pem", "", ""},
        {"C/etc/tls/server.key", "*.key", "private key file"},
        {"C/Users/alice/x.key", "*.key", "private key file"},
        {"C/data/x.key", "", ""},
        {"C/Users/alice/.env.example", "", ""},
        {"C/Users/alice/.env.local", ".env.*", "environment file with API keys"},
        {"C/Users/alice/AppData/Roaming/Thunderbird/Profiles/x1y2.default/logins.json",
         "thunderbird/profiles/*/logins.json", "Thunderbird saved passwords / OAuth tokens"},
        {"C/Users/alice/AppData/Roaming/Mozilla/Firefox/Profiles/x.default/logins.json", "logins.json",
         "browser saved passwords"},
        {"C/Windows/System32/config/SAM", "system32/config/sam", "local account password hashes (SAM hive)"},
        {"C/Windows/System32/config/SAM.LOG1", "system32/config/sam.log*",
         "local account password hashes (SAM hive transaction log)"},
        {"C/Windows/System32/config/SYSTEM", "", ""},
        {"C/Users/bob/AppData/Local/Microsoft/Olk/data/x/y.bin", "microsoft/olk/data",
         "new Outlook access / refresh tokens"},
        {"C/home/bob/.pem", "*.pem", "PEM key material in a user directory"},
        {"C/var/root/.env", ".env", "environment file with API keys"},
        {"C/private/var/root/.env", ".env", "environment file with API keys"},
        {"C/var/lib/.env", "", ""},
        {"C/private/etc/ssl/x.p12", "*.p12", "PKCS#12 key bundle"},
        {"C/root/x.ppk", "*.ppk", "PuTTY private key"},
        {"C/Users/x.pem", "", ""},  // no user name and something below it
        {"C/./Users//alice/./.netrc", ".netrc", "netrc passwords"},
        {"", "", ""},
        {"/", "", ""},
    };
    for (const auto& c : cases) {
        // A fresh Rule for each case keeps a pattern from an earlier match out of the failure
        // message.
        Rule r;
        bool found = Match(c.path, r);
        EXPECT_EQ(found, !c.rule.empty()) << c.path << " -> " << r.Pattern;
        if (!found) continue;
        EXPECT_EQ(r.Pattern, c.rule) << c.path;
        EXPECT_EQ(r.Why, c.why) << c.path;
    }
}

// Malformed patterns simply do not match: "[a-" lacks its closing bracket and "ab\" ends in a lone
// backslash. A "]" right after "[" is not taken as a member of the class; it has to be escaped, as
// in the last case.
TEST(CredPolicy, ComponentGlob) {
    struct {
        std::string pattern, name;
        bool want;
    } cases[] = {
        {"*.pub", "id_rsa.pub", true},
        {"*.pub", "id_rsa", false},
        {"logins.db*", "logins.db", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"[a-c]x", "bx", true},
        {"[^a-c]x", "bx", false},
        {"[^a-c]x", "dx", true},
        {"\\*x", "*x", true},
        {"\\*x", "ax", false},
        {"[a-", "a", false},
        {"ab\\", "ab", false},
        {"[]a]", "]", false},
        {"*", "", true},
        {"[\\]]", "]", true},
    };
    for (const auto& c : cases) EXPECT_EQ(componentMatch(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

TEST(CredPolicy, RecordLabels) {
    collector::File f = collector::NewFile();
    f.Attributes = Json::object();
    labelSecret(f, "C/Users/a/.git-credentials");
    EXPECT_EQ(f.Attributes["secret"], "git stored credentials");
    EXPECT_EQ(f.Attributes["secret_rule"], ".git-credentials");
    collector::File plain = collector::NewFile();
    labelSecret(plain, "C/Users/a/notes.txt");
    EXPECT_FALSE(plain.Attributes.contains("secret"));

    collector::Process ran = collector::NewProcess();
    labelSecretOutput(&ran, "WindowsVaultList", "vault credentials");
    EXPECT_EQ(ran.Attributes["secret"], "vault credentials");
    EXPECT_EQ(ran.Attributes["secret_rule"], "COMMAND source attribute secret: WindowsVaultList");

    collector::Process skipped = collector::NewProcess();
    skipped.CIM = "not_run";
    labelSecretOutput(&skipped, "X", "s");
    collector::Process noSecret = collector::NewProcess();
    labelSecretOutput(&noSecret, "X", "");
    labelSecretOutput(nullptr, "X", "s");
    EXPECT_FALSE(skipped.Attributes.contains("secret"));
    EXPECT_FALSE(noSecret.Attributes.contains("secret"));
}

}  // namespace
}  // namespace wl::credpolicy
