// Tested by tests/verify/verify_test.cpp.
#include "verify/program.h"

#include <cstdio>
#include <memory>
#include <optional>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "common/format.h"
#include "platform/osfile.h"
#include "store/wlzip/secret.h"
#include "store/wlzip/sha1.h"
#include "verify/report.h"
#include "verify/summary.h"
#include "verify/verify.h"

namespace wl::verify {

namespace {

// Runs the verifier's command line from arguments to exit status. The arguments are parsed first,
// then the password, from a file or derived from the build, is turned into an HMAC key, and that
// key goes to verifyArchive along with a progress callback. The resulting Outcome feeds the
// printed summary, the optional HTML report and the status. Results go to stdout, while usage,
// argument errors and progress go to stderr, so the output can be redirected without them.
const char* const kUsage =
    "usage: wrackline-verify RUN.zip [--log RUN.log] [--report REPORT.html] [--password-file FILE]\n"
    "\n"
    "Checks a wrackline archive: every entry's WinZip AES authentication code, inflation and sizes; every\n"
    "record; every file record's MD5, SHA-1 and SHA-256 against its stored content; the entry counts.\n"
    "\n"
    "  --log RUN.log          the run's log file: the archive's SHA-256 and size and the entry counts are\n"
    "                         compared with the lines the run wrote there\n"
    "  --report REPORT.html   writes a self-contained HTML report of the run\n"
    "  --password-file FILE   the archive password is the first line of FILE (default: this build's\n"
    "                         password); a password is never taken from the command line\n"
    "\n"
    "Exit status: 0 everything verifies, 1 something does not, 2 malformed command line.\n";

struct CommandLine {
    std::string archive, log, report, passwordFile;
};

void err(const std::string& s) {
    std::fputs(s.c_str(), stderr);
    std::fflush(stderr);
}

// Written by length, so a zero byte in the text does not cut it short. The flush keeps the order
// right when stdout and stderr share a terminal.
void out(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// Parses the arguments; an error message means a malformed command line.
std::optional<std::string> parse(const std::vector<std::string>& args, CommandLine& cl) {
    for (size_t i = 0; i < args.size(); i++) {
        std::string a = args[i];
        // An empty message stands for a help request: programMain then prints the usage without an
        // error line, and still returns 2.
        if (a == "-h" || a == "--help" || a == "-help") return std::string();
        if (a.size() > 1 && a[0] == '-') {
            std::string name = a, value;
            bool inlineValue = false;
            size_t eq = a.find('=');
            // Only the first '=' splits, so "--log=a=b.log" gives the value "a=b.log". Options
            // with a single dash are not split.
            if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
                inlineValue = true;
            }
            std::string* target = name == "--log"             ? &cl.log
                                  : name == "--report"        ? &cl.report
                                  : name == "--password-file" ? &cl.passwordFile
                                                              : nullptr;
            if (!target) {
                // Tested on the name without its value, so "--password=abc" gets this fixed
                // message and not the one below, which would repeat the whole argument on the
                // screen.
                if (name == "--password" || name == "-p")
                    return std::string("a password is never taken from the command line: use --password-file");
                return "unknown option " + a;
            }
            if (!inlineValue) {
                if (i + 1 >= args.size()) return name + " needs a value";
                // The next argument is taken as it stands, even if it begins with a dash;
                // advancing i keeps it from being parsed again as an option or archive.
                value = args[++i];
            }
            // An empty string in CommandLine means "not given", so empty values are refused here;
            // the test for a repeated option below depends on that.
            if (value.empty()) return name + " needs a value";
            if (!target->empty()) return name + " given twice";
            *target = value;
            continue;
        }
        if (!cl.archive.empty()) return "more than one archive given: " + a;
        cl.archive = a;
    }
    if (cl.archive.empty()) return std::string("no archive given");
    return std::nullopt;
}

// The first line of the file, without its line ending.
Error readPassword(const std::string& path, std::string& pw) {
    std::unique_ptr<OSFile> f;
    if (Error e = OSFile::open(path, OSFile::Mode::ReadOnly, 0, f)) return e;
    std::string text;
    char buf[4096];
    for (;;) {
        size_t got = 0;
        Error e = f->read(buf, sizeof buf, got);
        text.append(buf, got);
        // Reading stops once more than 65536 bytes are held, which bounds the memory used when a
        // large file is named by mistake.
        if (e || got == 0 || text.size() > 65536) break;
    }
    wlzip::wipeBytes(buf, sizeof buf);
    f->close();
    // Without a newline nl is npos and the substr takes the whole text, so a file holding just the
    // password works too.
    size_t nl = text.find('\n');
    pw = text.substr(0, nl);
    if (!pw.empty() && pw.back() == '\r') pw.pop_back();
    // The first line has to be copied into pw before this, as the wipe overwrites the text it came
    // from.
    wlzip::wipeBytes(text.data(), text.size());
    if (pw.empty()) return newError("the password file's first line is empty");
    return {};
}

// Asks about stderr because progress is written there; redirecting stdout alone keeps the live
// line.
bool stderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

}  // namespace

int programMain(const std::vector<std::string>& args) {
    CommandLine cl;
    if (auto problem = parse(args, cl)) {
        if (!problem->empty()) err("wrackline-verify: " + *problem + "\n");
        err(kUsage);
        return 2;
    }

    wlzip::initCrypto();
    wlzip::HmacSha1Key key;
    if (!cl.passwordFile.empty()) {
        std::string pw;
        if (Error e = readPassword(cl.passwordFile, pw)) {
            err("wrackline-verify: --password-file: " + e.message() + "\n");
            return 2;
        }
        key = wlzip::HmacSha1Key(pw);
        // The key is made from the text first; only then is the plain password overwritten.
        wlzip::wipeBytes(pw.data(), pw.size());
    } else {
        wlzip::Secret pw;
        wlzip::deriveSecret(pw);
        key = wlzip::HmacSha1Key(pw.view());
    }

    // Progress for archives that take a while: on a terminal one line kept
    // up to date, otherwise a line per tenth.
    bool tty = stderrIsTerminal();
    int lastTenth = 0;
    bool shown = false;
    Progress progress = [&](uint64_t done, uint64_t total) {
        // Archives under 256 MiB (268435456 bytes) show no progress at all.
        if (total < (256u << 20)) return;
        int pct = total ? int(done * 100 / total) : 100;
        if (tty) {
            err(sprintf("\rreading the archive: %3d%% (%s of %s)", pct, byteText(done), byteText(total)));
            shown = true;
        } else if (pct / 10 > lastTenth) {
            // Remembers the tenth last reported: 37% gives 3, so nothing more is printed until
            // 40%. A jump over several tenths prints one line, and below 10% there is none.
            lastTenth = pct / 10;
            err(sprintf("reading the archive: %d%% (%s of %s)\n", pct, byteText(done), byteText(total)));
        }
    };

    Outcome o;
    Error e = verifyArchive(cl.archive, cl.log, key, o, progress);
    // Ends the line that the carriage returns kept rewriting, so the result starts on a fresh one.
    if (shown) err("\n");
    if (e) {
        out(sprintf("Archive:  %s\nResult:   NOT VERIFIED: the archive cannot be read: %s\n", cl.archive, e.message()));
        return 1;
    }
    out(summaryText(o));
    // The report is written whether or not the archive verified. Failing to write it returns 1
    // even for an archive that did, after the summary has already been printed.
    int status = o.verified() ? 0 : 1;
    if (!cl.report.empty()) {
        if (Error re = writeReport(o, cl.report)) {
            out("Report:   could not be written: " + re.message() + "\n");
            return 1;
        }
        out("Report:   " + cl.report + "\n");
    }
    return status;
}

}  // namespace wl::verify
