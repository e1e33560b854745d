// Tested by tests/collect/run_test.cpp.
#include "collect/run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "collect/log.h"
#include "common/civiltime.h"
#include "common/format.h"
#include "common/paths.h"
#include "platform/host.h"

namespace wl {

namespace {

// Working directories that mean the program was started from inside a zip
// archive: the system's own zip handling runs it from system32, archive
// tools extract it into a user's temporary folder. Case-insensitive,
// unanchored. (std::regex has no inline flags: the "(?i)" of the stored
// patterns becomes the icase option.)
const std::regex& windowsZipTempDir() {
    // The raw string gives the regex two backslashes for each one in the path, so
    // C:\Windows\System32\x matches. The static is built once, on the first call.
    static const std::regex re(R"(C:\\Windows\\system32)", std::regex::icase | std::regex::ECMAScript);
    return re;
}
const std::regex& sevenZipTempDir() {
    static const std::regex re(R"(C:\\Users\\.*\\AppData\\Local\\Temp\\.*)",
                               std::regex::icase | std::regex::ECMAScript);
    return re;
}

}  // namespace

std::string usageText(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -o string\n"
           "    \tOutput directory for forensicstore and log file (default \"\")\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" is shorter than two characters, so it ends the options as well.
        if (a.size() < 2 || a[0] != '-') break;  // first non-option: the rest is ignored
        if (a == "--") break;
        // One dash or two make no difference: -o and --o both leave "o". A third dash stays in the
        // name and is refused below, as is "-=x".
        std::string name = a.substr(a[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            cl.usage = true;
            cl.problem = "bad flag syntax: " + a;
            return cl;
        }
        std::string value;
        bool hasValue = false;
        // The split is at the first "=", so -o=a=b gives the value "a=b". For "-o=" the value is
        // empty but counts as given, and the next argument is not consumed.
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        // problem stays empty here, which is how NewRun tells a plain request for help from a
        // malformed line.
        if (name == "h" || name == "help") {
            cl.usage = true;
            return cl;
        }
        if (name != "o") {
            cl.usage = true;
            cl.problem = "flag provided but not defined: -" + name;
            return cl;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                cl.usage = true;
                cl.problem = "flag needs an argument: -o";
                return cl;
            }
            // The next argument is taken whatever it looks like: "-o -h" names a directory "-h"
            // and does not ask for help. The increment keeps the loop from parsing it again.
            value = args[++i];
        }
        // A repeated -o overwrites the earlier value, so the last one wins.
        cl.outputDir = value;
    }
    return cl;
}

std::string homeDir() {
    auto v = platform::host().lookupEnv("USERPROFILE");
    return v ? *v : std::string();
}

std::string runTimestamp(std::chrono::system_clock::time_point t) {
    CivilTime c = civilFromUnix(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    char buf[64];
    // The stamp becomes part of a file name, and Windows allows no colon there, hence dashes in
    // the time. Zero-padded fields make names with the same prefix sort by time.
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d-%02d-%02d", static_cast<long long>(c.year), c.month, c.day,
                  c.hour, c.minute, c.second);
    return buf;
}

Run NewRun(const Configuration& config) {
    std::vector<std::string> opts;
    // The size check guards begin() + 1, which would be out of range for an empty command line.
    if (platform::commandLine().size() > 1)
        opts.assign(platform::commandLine().begin() + 1, platform::commandLine().end());
    CommandLine cl = parseCommandLine(opts);
    if (cl.usage) {
        std::string program = "wrackline";
        if (!platform::commandLine().empty()) {
            program = platform::commandLine()[0];
            // Cuts at the last separator of either kind, so C:\tools\x.exe is shown as x.exe.
            if (size_t s = program.find_last_of("/\\"); s != std::string::npos) program = program.substr(s + 1);
        }
        std::string text;
        if (!cl.problem.empty()) text = cl.problem + "\n";
        text += usageText(program);
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        std::exit(2);
    }
    return newRun(config, cl.outputDir);
}

Run newRun(const Configuration& config, const std::string& outputDirIn) {
    std::string wd;
    // A failed lookup leaves an empty string, which neither pattern matches, so the run goes on as
    // if not started from a zip.
    if (platform::host().getwd(wd)) wd.clear();

    std::string outputDir;
    // The command line wins over the configuration, and the zip check counts only when both are
    // empty. If none applies, outputDir stays empty and no directory is created.
    if (!outputDirIn.empty()) {
        outputDir = outputDirIn;
    } else if (!config.OutputDir.empty()) {
        outputDir = config.OutputDir;
    } else if (std::regex_search(wd, windowsZipTempDir()) || std::regex_search(wd, sevenZipTempDir())) {
        logging::console("Running from zip, results will be available on Desktop");
        outputDir = paths::joinOS(homeDir(), "Desktop");
    }
    Error dirErr;
    if (!outputDir.empty()) {
        // The failure is kept, not returned: the name and both paths are still built, and the
        // caller finds the reason in OutputDirError.
        if (Error err = platform::host().mkdirAll(outputDir, 0700))
            dirErr = errorf("could not create the output directory %s: %v", outputDir, err);
    }

    std::string name;
    if (platform::host().hostName(name) || name.empty()) name = "wrackline";
    if (!config.Case.empty()) name = config.Case + "-" + name;
    // Case C1 on host PC7 gives C1-PC7_2024-05-01T13-45-07. The name is built once, so the archive
    // and the log share the same stamp.
    name = name + "_" + runTimestamp(platform::host().now());

    Run r;
    r.Name = name;
    r.StorePath = paths::joinOS(outputDir, name + ".zip");
    r.LogfilePath = paths::joinOS(outputDir, name + ".log");
    r.OutputDirError = dirErr;
    return r;
}

}  // namespace wl
