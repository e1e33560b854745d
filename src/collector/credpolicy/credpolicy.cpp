// Tested by tests/files/credpolicy_test.cpp.
#include "collector/credpolicy/credpolicy.h"

#include <optional>

#include "common/format.h"

namespace wl::credpolicy {

namespace {

// Parses one character class body at p (after "["); sets `ok` false on a
// malformed class. Returns the position after "]" and whether c matched.
size_t matchClass(std::string_view pat, size_t p, unsigned char c, bool& matched, bool& ok) {
    ok = true;
    matched = false;
    bool negate = false;
    if (p < pat.size() && pat[p] == '^') {
        negate = true;
        ++p;
    }
    bool first = true;
    for (;;) {
        if (p >= pat.size()) {
            ok = false;
            return p;
        }
        if (pat[p] == ']' && !first) {
            ++p;
            break;
        }
        first = false;
        auto one = [&](unsigned char& out) {
            if (p >= pat.size()) return false;
            if (pat[p] == '\\') {
                ++p;
                if (p >= pat.size()) return false;
            } else if (pat[p] == '-' || pat[p] == ']') {
                return false;
            }
            out = static_cast<unsigned char>(pat[p++]);
            return true;
        };
        unsigned char lo = 0, hi = 0;
        if (!one(lo)) {
            ok = false;
            return p;
        }
        hi = lo;
        if (p < pat.size() && pat[p] == '-') {
            ++p;
            if (!one(hi)) {
                ok = false;
                return p;
            }
        }
        if (lo <= c && c <= hi) matched = true;
    }
    if (negate) matched = !matched;
    return p;
}

// Whether the pattern is well formed.
bool validPattern(std::string_view pat) {
    for (size_t p = 0; p < pat.size();) {
        char ch = pat[p];
        if (ch == '\\') {
            if (p + 1 >= pat.size()) return false;
            p += 2;
        } else if (ch == '[') {
            bool m = false, ok = true;
            p = matchClass(pat, p + 1, 0, m, ok);
            if (!ok) return false;
        } else {
            ++p;
        }
    }
    return true;
}

bool globAt(std::string_view pat, size_t p, std::string_view name, size_t n) {
    while (p < pat.size()) {
        char ch = pat[p];
        if (ch == '*') {
            while (p < pat.size() && pat[p] == '*') ++p;
            if (p == pat.size()) return true;
            for (size_t k = n; k <= name.size(); ++k)
                if (globAt(pat, p, name, k)) return true;
            return false;
        }
        if (n >= name.size()) return false;
        if (ch == '?') {
            ++p;
            ++n;
        } else if (ch == '[') {
            bool m = false, ok = true;
            p = matchClass(pat, p + 1, static_cast<unsigned char>(name[n]), m, ok);
            if (!ok || !m) return false;
            ++n;
        } else {
            if (ch == '\\') ++p;
            if (p >= pat.size() || pat[p] != name[n]) return false;
            ++p;
            ++n;
        }
    }
    return n == name.size();
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Backslashes to "/", lower case, split, empty and "." components dropped.
std::vector<std::string> splitPath(std::string_view path) {
    std::string p = lower(path);
    std::vector<std::string> out;
    std::string cur;
    for (char c : p) {
        if (c == '/' || c == '\\') {
            if (!cur.empty() && cur != ".") out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty() && cur != ".") out.push_back(cur);
    return out;
}

std::vector<std::string> splitPattern(const std::string& pattern) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t slash = pattern.find('/', start);
        out.push_back(pattern.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

// The components after a leading drive component ("c" or "c:").
size_t driveSkip(const std::vector<std::string>& c) {
    if (c.size() >= 2 && (c[0].size() == 1 || (c[0].size() == 2 && c[0][1] == ':'))) return 1;
    return 0;
}

bool inHome(const std::vector<std::string>& c) {
    size_t s = driveSkip(c);
    size_t n = c.size() - s;
    if (n < 2) return false;
    const std::string& first = c[s];
    if (first == "root") return true;
    if ((first == "users" || first == "documents and settings" || first == "home") && n >= 3) return true;
    if ((first == "var" || first == "private") && n >= 3) {
        if (c[s + 1] == "root") return true;
        if (c[s + 1] == "var" && c[s + 2] == "root") return true;
    }
    return false;
}

bool inEtc(const std::vector<std::string>& c) {
    size_t s = driveSkip(c);
    size_t n = c.size() - s;
    if (n < 2) return false;
    return c[s] == "etc" || (c[s] == "private" && c[s + 1] == "etc");
}

std::vector<Rule> mailRules() {
    static const char* const profiles[] = {"thunderbird/profiles/*", ".thunderbird/*", ".mozilla-thunderbird/*"};
    static const std::pair<const char*, const char*> secrets[] = {
        {"logins.json", "Thunderbird saved passwords / OAuth tokens"},
        {"logins.db*", "Thunderbird saved passwords / OAuth tokens"},
        {"key4.db", "Thunderbird NSS private keys"},
        {"key3.db", "Thunderbird NSS private keys"},
        {"signons.sqlite", "Thunderbird saved passwords"},
        {"cookies.sqlite*", "Thunderbird session cookies"},
        {"secring.gpg", "Thunderbird OpenPGP secret keys"},
        {"encrypted-openpgp-passphrase.txt", "Thunderbird OpenPGP passphrase"},
    };
    std::vector<Rule> out;
    for (const char* profile : profiles)
        for (const auto& [name, why] : secrets)
            out.push_back(Rule{std::string(profile) + "/" + name, false, {}, ScopeAny, why});
    return out;
}

// The rule tables, in matching order.

const std::vector<Rule>& olkSecrets() {
    static const std::vector<Rule> r = {
        {"microsoft/olk/data", true, {}, ScopeAny, "new Outlook access / refresh tokens"},
        {"microsoft/olk/ebwebview/*/network/cookies*", false, {}, ScopeAny, "new Outlook session cookies"},
        {"microsoft/olk/ebwebview/*/cookies*", false, {}, ScopeAny, "new Outlook session cookies"},
        {"microsoft/olk/ebwebview/*/login data*", false, {}, ScopeAny, "new Outlook WebView2 saved passwords"},
        {"microsoft/olk/ebwebview/*/web data*", false, {}, ScopeAny, "new Outlook WebView2 tokens / autofill"},
        {"microsoft/olk/ebwebview/*/vpn tokens*", false, {}, ScopeAny, "new Outlook WebView2 VPN tokens"},
    };
    return r;
}

const std::vector<Rule>& coreRules() {
    static const std::vector<Rule> r = {
        {".claude/.credentials.json", false, {}, ScopeAny, "Claude Code OAuth tokens"},
        {"claude/.credentials.json", false, {}, ScopeAny, "Claude Code OAuth tokens"},
        {".codex/auth.json", false, {}, ScopeAny, "Codex CLI API key / OAuth tokens"},
        {".gemini/oauth_creds.json", false, {}, ScopeAny, "Gemini CLI OAuth tokens"},
        {".gemini/mcp-oauth-tokens*.json", false, {}, ScopeAny, "Gemini CLI MCP OAuth tokens"},
        {".gemini/.env", false, {}, ScopeAny, "Gemini CLI API keys"},
        {".copilot/providers.json", false, {}, ScopeAny, "Copilot CLI provider API keys"},
        {".copilot/mcp-oauth-config", true, {}, ScopeAny, "Copilot CLI MCP OAuth tokens"},
        {".copilot/mcp-secrets", true, {}, ScopeAny, "Copilot CLI MCP secrets"},
        {"opencode/auth.json", false, {}, ScopeAny, "opencode provider API keys"},
        {"goose/secrets.yaml", false, {}, ScopeAny, "Goose provider secrets"},
        {"goose/config/secrets.yaml", false, {}, ScopeAny, "Goose provider secrets"},
        {"warp/data/dev.warp.warp-user", false, {}, ScopeAny, "Warp signed-in user / auth tokens"},
        {"gh/hosts.yml", false, {}, ScopeAny, "GitHub CLI tokens"},
        {"github cli/hosts.yml", false, {}, ScopeAny, "GitHub CLI tokens"},
        {"glab-cli/config.yml", false, {}, ScopeAny, "GitLab CLI tokens"},
        {".pypirc", false, {}, ScopeAny, "PyPI upload credentials"},
        {".gem/credentials", false, {}, ScopeAny, "RubyGems API key"},
        {"gem/credentials", false, {}, ScopeAny, "RubyGems API key"},
        {"nuget/nuget.config", false, {}, ScopeAny, "NuGet feed credentials / API keys"},
        {".composer/auth.json", false, {}, ScopeAny, "Composer auth tokens"},
        {"composer/auth.json", false, {}, ScopeAny, "Composer auth tokens"},
        {".yarnrc.yml", false, {}, ScopeAny, "Yarn npmAuthToken"},
        {".npmrc", false, {}, ScopeAny, "npm auth tokens"},
        {"etc/npmrc", false, {}, ScopeAny, "npm auth tokens"},
        {".vault-token", false, {}, ScopeAny, "Vault token"},
        {".terraform.d/credentials.tfrc.json", false, {}, ScopeAny, "Terraform API tokens"},
        {"terraform.d/credentials.tfrc.json", false, {}, ScopeAny, "Terraform API tokens"},
        {".docker/config.json", false, {}, ScopeAny, "Docker registry credentials"},
        {".cargo/credentials.toml", false, {}, ScopeAny, "Cargo registry token"},
        {".cargo/credentials", false, {}, ScopeAny, "Cargo registry token"},
        {".git-credentials", false, {}, ScopeAny, "git stored credentials"},
        {"git/credentials", false, {}, ScopeAny, "git stored credentials"},
        {".netrc", false, {}, ScopeAny, "netrc passwords"},
        {"_netrc", false, {}, ScopeAny, "netrc passwords"},
        {".aws/credentials", false, {}, ScopeAny, "AWS access keys"},
        {".aws/sso/cache", true, {}, ScopeAny, "AWS SSO tokens"},
        {".aws/cli/cache", true, {}, ScopeAny, "AWS STS credentials"},
        {".azure/accesstokens.json", false, {}, ScopeAny, "Azure CLI tokens"},
        {".azure/msal_token_cache*", false, {}, ScopeAny, "Azure CLI tokens"},
        {".azure/service_principal_entries.*", false, {}, ScopeAny, "Azure service principal secrets"},
        {"gcloud/credentials.db", false, {}, ScopeAny, "gcloud refresh tokens"},
        {"gcloud/access_tokens.db", false, {}, ScopeAny, "gcloud access tokens"},
        {"gcloud/application_default_credentials.json", false, {}, ScopeAny, "Google ADC"},
        {"gcloud/legacy_credentials", true, {}, ScopeAny, "gcloud legacy credentials"},
        {".kube/config", false, {}, ScopeAny, "Kubernetes credentials"},
        {".ssh",
         true,
         {"*.pub", "authorized_keys", "authorized_keys2", "known_hosts", "known_hosts.old", "config", "rc",
          "environment"},
         ScopeAny,
         "SSH private keys"},
        {"ssh/ssh_host_*_key", false, {}, ScopeAny, "SSH host private keys"},
        {".gnupg/private-keys-v1.d", true, {}, ScopeAny, "GnuPG secret keys"},
        {".gnupg/secring.gpg", false, {}, ScopeAny, "GnuPG secret keys"},
        {"ssl/private", true, {}, ScopeAny, "TLS private keys"},
        {"library/keychains", true, {}, ScopeAny, "macOS keychain (passwords, keys, tokens)"},
        {"*.key", false, {}, ScopeHomeOrEtc, "private key file"},
        {"*.p12", false, {}, ScopeHomeOrEtc, "PKCS#12 key bundle"},
        {"*.pfx", false, {}, ScopeHomeOrEtc, "PKCS#12 key bundle"},
        {"*.ppk", false, {}, ScopeHomeOrEtc, "PuTTY private key"},
        {"*.pem", false, {}, ScopeHome, "PEM key material in a user directory"},
    };
    return r;
}

const std::vector<Rule>& appRules() {
    static const std::vector<Rule> r = {
        {"github-copilot/apps.json", false, {}, ScopeAny, "GitHub Copilot OAuth tokens"},
        {"github-copilot/hosts.json", false, {}, ScopeAny, "GitHub Copilot OAuth tokens"},
        {"opencode/mcp-auth.json", false, {}, ScopeAny, "opencode MCP OAuth tokens"},
        {".aider/oauth-keys.env", false, {}, ScopeAny, "aider API keys"},
        {".continue/.env", false, {}, ScopeAny, "Continue API keys"},
        {".cline/data/secrets.json", false, {}, ScopeAny, "Cline provider API keys"},
        {"amp/secrets.json", false, {}, ScopeAny, "Amp API key"},
        {".claude/mcp-oauth-*", false, {}, ScopeAny, "Claude Code MCP OAuth tokens"},
        {".codex/.sandbox-secrets", true, {}, ScopeAny, "Codex sandbox secrets"},
        {".env", false, {}, ScopeHome, "environment file with API keys"},
        {".env.*",
         false,
         {".env.example", ".env.sample", ".env.template", ".env.dist"},
         ScopeHome,
         "environment file with API keys"},
        {"logins.json", false, {}, ScopeHome, "browser saved passwords"},
        {"logins.db*", false, {}, ScopeHome, "browser saved passwords"},
        {"signons.sqlite", false, {}, ScopeHome, "browser saved passwords"},
        {"key4.db", false, {}, ScopeHome, "NSS private keys (decrypt saved passwords)"},
        {"key3.db", false, {}, ScopeHome, "NSS private keys (decrypt saved passwords)"},
        {"cookies.sqlite*", false, {}, ScopeHome, "browser session cookies"},
        {"login data*", false, {}, ScopeHome, "browser saved passwords"},
        {"cookies", false, {}, ScopeHome, "browser session cookies"},
        {"cookies-journal", false, {}, ScopeHome, "browser session cookies"},
        {"web data*", false, {}, ScopeHome, "browser tokens / autofill"},
        {"cookies.binarycookies", false, {}, ScopeHome, "browser session cookies"},
        {"microsoft/tokenbroker/cache", true, {}, ScopeAny, "Entra / Microsoft account tokens"},
        {"microsoft/identitycache", true, {}, ScopeAny, "Entra / Microsoft account tokens"},
        {"signal/config.json", false, {}, ScopeAny, "Signal database key"},
        {"tdata/key_datas", false, {}, ScopeAny, "Telegram local key"},
        {"rclone/rclone.conf", false, {}, ScopeAny, "rclone cloud tokens / passwords"},
        {"filezilla/sitemanager.xml", false, {}, ScopeAny, "FileZilla saved passwords"},
        {"filezilla/recentservers.xml", false, {}, ScopeAny, "FileZilla saved passwords"},
        {"winscp.ini", false, {}, ScopeAny, "WinSCP saved passwords"},
        {"ngrok/ngrok.yml", false, {}, ScopeAny, "ngrok authtoken"},
        {".ngrok2/ngrok.yml", false, {}, ScopeAny, "ngrok authtoken"},
        {".cloudflared/*.json", false, {}, ScopeAny, "cloudflared tunnel credentials"},
        {".cloudflared/cert.pem", false, {}, ScopeAny, "cloudflared origin certificate"},
        {"tailscaled.state", false, {}, ScopeAny, "Tailscale node key"},
        {"wireguard/*.conf", false, {}, ScopeAny, "WireGuard private key"},
        {".my.cnf", false, {}, ScopeAny, "MySQL client password"},
        {".mylogin.cnf", false, {}, ScopeAny, "MySQL client password"},
        {".pgpass", false, {}, ScopeAny, "PostgreSQL passwords"},
        {".m2/settings.xml", false, {}, ScopeAny, "Maven repository credentials"},
        {".m2/settings-security.xml", false, {}, ScopeAny, "Maven master password"},
        {".gradle/gradle.properties", false, {}, ScopeAny, "Gradle repository credentials"},
        {".bundle/config", false, {}, ScopeHome, "Bundler repository credentials"},
        {".htpasswd", false, {}, ScopeAny, "HTTP basic auth password hashes"},
        {"etc/shadow", false, {}, ScopeAny, "account password hashes"},
        {"etc/gshadow", false, {}, ScopeAny, "group password hashes"},
        {"etc/master.passwd", false, {}, ScopeAny, "account password hashes"},
        {"system32/config/sam", false, {}, ScopeAny, "local account password hashes (SAM hive)"},
        {"system32/config/sam.log*", false, {}, ScopeAny, "local account password hashes (SAM hive transaction log)"},
        {"system32/config/security", false, {}, ScopeAny, "LSA secrets and cached domain logons (SECURITY hive)"},
        {"system32/config/security.log*",
         false,
         {},
         ScopeAny,
         "LSA secrets and cached domain logons (SECURITY hive transaction log)"},
        {"powershell_transcript.*.txt",
         false,
         {},
         ScopeAny,
         "PowerShell transcript (commands and output, can hold typed passwords)"},
        {"__output", false, {}, ScopeAny, "Impacket smbexec command output (can hold dumped credentials)"},
        {"windows/__1*", false, {}, ScopeAny, "Impacket wmiexec command output (can hold dumped credentials)"},
        {"openvpn/config", true, {}, ScopeAny, "OpenVPN profile (keys, passwords)"},
        {"mremoteng/confcons.xml*", false, {}, ScopeAny, "mRemoteNG saved passwords"},
        {"*.rdg*", false, {}, ScopeAny, "RDCMan saved credentials"},
        {"remote desktop connection manager/*.settings", false, {}, ScopeAny, "RDCMan credential profiles"},
        {"remotedesktopmanager/*.db", false, {}, ScopeAny, "Remote Desktop Manager saved credentials"},
        {"remotedesktopmanager/*.xml", false, {}, ScopeAny, "Remote Desktop Manager saved credentials"},
        {"remotedesktopmanager/remotedesktopmanager.cfg",
         false,
         {},
         ScopeAny,
         "Remote Desktop Manager settings (credentials)"},
        {"mobaxterm/*.ini", false, {}, ScopeAny, "MobaXterm saved passwords"},
        {"anydesk/service.conf", false, {}, ScopeAny, "AnyDesk access password hash"},
        {"hoptodesk/config", true, {}, ScopeAny, "HopToDesk password and keys"},
        {"breeze/secrets.yaml", false, {}, ScopeAny, "Breeze RMM secrets"},
        {"breeze/agent.env", false, {}, ScopeAny, "Breeze RMM enrollment secret"},
        {"admin arsenal/pdq deploy/*.db", false, {}, ScopeAny, "PDQ Deploy credentials"},
        {"netbird/config.json", false, {}, ScopeAny, "NetBird WireGuard key"},
        {"loclx/config.yaml", false, {}, ScopeAny, "LocalXpose token"},
        {".rclone.conf", false, {}, ScopeAny, "rclone tokens and passwords"},
        {"rclone.conf", false, {}, ScopeAny, "rclone tokens and passwords"},
        {"ghisler/wcx_ftp.ini", false, {}, ScopeAny, "Total Commander FTP passwords"},
        {"kopia/repository.config", false, {}, ScopeAny, "Kopia repository credentials"},
        {"filezilla/queue.sqlite3*", false, {}, ScopeAny, "FileZilla queued-transfer passwords"},
        {"filezilla server/*.xml*", false, {}, ScopeAny, "FileZilla Server users and passwords"},
        {"filezilla server interface.xml", false, {}, ScopeAny, "FileZilla Server admin password"},
        {"screenconnect/app_data/user.xml", false, {}, ScopeAny, "ScreenConnect users and password hashes"},
        {"megasync/megasync.cfg", false, {}, ScopeAny, "MEGAsync session"},
        {"syncthing/config.xml", false, {}, ScopeAny, "Syncthing API key and GUI password"},
        {"glpi-agent/etc/agent.cfg", false, {}, ScopeAny, "GLPI Agent server credentials"},
        {"mousewithoutborders/settings.json", false, {}, ScopeAny, "Mouse without Borders security key"},
        {"comm agent/server_config.json", false, {}, ScopeAny, "NetLock RMM agent keys"},
        {"zohomeeting/*.conf", false, {}, ScopeAny, "Zoho Assist agent key"},
        {"zohomeeting/*/*.conf", false, {}, ScopeAny, "Zoho Assist agent key"},
        {"zohomeeting/*/*/*.conf", false, {}, ScopeAny, "Zoho Assist agent key"},
        {"isl alwayson/staticconfiguration.ini", false, {}, ScopeAny, "ISL AlwaysOn access password"},
        {"immybotagentservice/config.json", false, {}, ScopeAny, "ImmyBot agent key"},
        {"trustconnect agent/config.json", false, {}, ScopeAny, "TrustConnect agent token"},
        {"trustconnect/*/config.json", false, {}, ScopeAny, "TrustConnect agent token"},
        {"teramind agent/config", false, {}, ScopeAny, "Teramind agent key"},
        {"{4cec2908-5ce4-48f0-a717-8fc833d8017a}/config", false, {}, ScopeAny, "Teramind agent key"},
        {"freshserviceprobe/conf/configurations.json", false, {}, ScopeAny, "Freshservice API key"},
        {"freshservice discovery agent/settings.conf", false, {}, ScopeAny, "Freshservice API key"},
        {"proton vpn/storage", true, {}, ScopeAny, "Proton VPN session"},
        {"remcos/logs*.dat*", false, {}, ScopeAny, "Remcos keylog"},
        {"notess/logs*.dat*", false, {}, ScopeAny, "Remcos keylog"},
        {"screenshots/logs*.dat*", false, {}, ScopeAny, "Remcos keylog"},
        {"micrecords/logs*.dat*", false, {}, ScopeAny, "Remcos keylog"},
        {"hpsupport/logs*.dat*", false, {}, ScopeAny, "Remcos keylog"},
        {"microsoft.skypeapp_*/localstate/*/main.db", false, {}, ScopeAny, "chat messages"},
        {"microsoft.skypeapp_*/localstate/*/skype.db", false, {}, ScopeAny, "chat messages"},
        {"microsoft.skypeapp_*/localstate/s4l-*.db", false, {}, ScopeAny, "chat messages"},
        {"skype/*/main.db", false, {}, ScopeAny, "chat messages"},
        {"skype for desktop/indexeddb", true, {}, ScopeAny, "chat messages"},
        {"jabber/csf/history/*.db", false, {}, ScopeAny, "chat messages"},
        {"viberpc/config.db", false, {}, ScopeAny, "chat account"},
        {"viberpc/*/viber.db", false, {}, ScopeAny, "chat messages"},
        {"whatsapp/local storage/leveldb", true, {}, ScopeAny, "chat messages"},
        {"mattermost/indexeddb", true, {}, ScopeAny, "chat messages"},
        {"kakaotalk/users", true, {}, ScopeAny, "chat messages and account keys"},
        {"hexchat/logs", true, {}, ScopeAny, "chat messages"},
        {"icechat/logs", true, {}, ScopeAny, "chat messages"},
        {"mirc/logs", true, {}, ScopeAny, "chat messages"},
        {"rserver30/chatlogs", true, {}, ScopeAny, "chat messages"},
        {"documents/chatlogs", true, {}, ScopeAny, "chat messages"},
        {"teamviewer/database/tvchatfilecache.db", false, {}, ScopeAny, "chat messages"},
        {"anydesk/chat", true, {}, ScopeAny, "chat messages"},
        {"appdata/roaming/ultraviewer", true, {}, ScopeAny, "chat messages and settings"},
        {"applicationhost.config",
         false,
         {},
         ScopeAny,
         "IIS application pool / virtual directory passwords (encrypted)"},
        {"administration.config", false, {}, ScopeAny, "IIS Manager users (password hashes)"},
        {"redirection.config", false, {}, ScopeAny, "IIS shared configuration account (encrypted)"},
        {"web.config", false, {}, ScopeAny, "ASP.NET connection strings / machineKey"},
        {"machine.config", false, {}, ScopeAny, "ASP.NET connection strings / machineKey"},
        {"connectionstrings*.config", false, {}, ScopeAny, "ASP.NET connection strings (configSource)"},
        {"appsettings*.config", false, {}, ScopeAny, "ASP.NET appSettings secrets (configSource)"},
        {"appsettings*.json", false, {}, ScopeAny, "ASP.NET Core connection strings / keys"},
        {"metabase.xml", false, {}, ScopeAny, "IIS 6 metabase passwords (encrypted)"},
        {"metabase.bin", false, {}, ScopeAny, "IIS 5 metabase passwords (encrypted)"},
        {"inetsrv/history/metabase_*.xml", false, {}, ScopeAny, "IIS 6 metabase passwords (encrypted)"},
    };
    return r;
}
}  // namespace

bool componentMatch(std::string_view pattern, std::string_view name) {
    if (!validPattern(pattern)) return false;
    return globAt(pattern, 0, name, 0);
}

namespace {

// Whether rule r, whose pattern split into components is p, matches the
// path components c.
bool matchesSplit(const Rule& r, const std::vector<std::string>& p, const std::vector<std::string>& c) {
    if (c.empty()) return false;
    for (const std::string& e : r.Except)
        if (componentMatch(e, c.back())) return false;
    if (r.scope == ScopeHome && !inHome(c)) return false;
    if (r.scope == ScopeHomeOrEtc && !inHome(c) && !inEtc(c)) return false;
    size_t k = p.size(), n = c.size();
    auto runAt = [&](size_t s) {
        for (size_t i = 0; i < k; ++i)
            if (!componentMatch(p[i], c[s + i])) return false;
        return true;
    };
    if (r.Under) {
        // At least one component must follow the matching run.
        for (size_t s = 0; s + k < n; ++s)
            if (runAt(s)) return true;
        return false;
    }
    return n >= k && runAt(n - k);
}

}  // namespace

bool Rule::matches(const std::vector<std::string>& c) const { return matchesSplit(*this, splitPattern(Pattern), c); }

const std::vector<Rule>& rules() {
    static const std::vector<Rule> all = [] {
        std::vector<Rule> r = mailRules();
        for (const auto* part : {&olkSecrets(), &coreRules(), &appRules()})
            r.insert(r.end(), part->begin(), part->end());
        return r;
    }();
    return all;
}

bool Match(std::string_view path, Rule& out) {
    // Every collected file is matched against every rule: the patterns are
    // split once.
    static const std::vector<std::vector<std::string>> split = [] {
        std::vector<std::vector<std::string>> v;
        for (const Rule& r : rules()) v.push_back(splitPattern(r.Pattern));
        return v;
    }();
    std::vector<std::string> c = splitPath(path);
    if (c.empty()) return false;
    const std::vector<Rule>& all = rules();
    for (size_t i = 0; i < all.size(); ++i) {
        if (matchesSplit(all[i], split[i], c)) {
            out = all[i];
            return true;
        }
    }
    return false;
}

void labelSecret(collector::File& record, const std::string& path) {
    Rule r;
    if (!Match(path, r)) return;
    if (!record.Attributes.is_object()) record.Attributes = Json::object();
    record.Attributes["secret"] = r.Why;
    record.Attributes["secret_rule"] = r.Pattern;
}

void labelSecretOutput(collector::Process* record, const std::string& artifact, const std::string& secret) {
    if (secret.empty() || record == nullptr) return;
    if (record->CIM == "not_run") return;
    if (!record->Attributes.is_object()) record->Attributes = Json::object();
    record->Attributes["secret"] = secret;
    record->Attributes["secret_rule"] = "COMMAND source attribute secret: " + artifact;
}

}  // namespace wl::credpolicy
