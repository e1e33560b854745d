// Tested by tests/commands/source_test.cpp and tests/wmi/gate_test.cpp.
#include "collector/commands/command_source.h"

#include <chrono>
#include <climits>

#include "collect/log.h"
#include "collector/commands/cmdenv.h"
#include "collector/commands/codepage.h"
#include "common/digest.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "platform/osfile.h"

namespace wl::commands {

namespace {

// The bytes of one code-page conversion at most, for code pages with
// characters longer than 2 bytes.
constexpr int64_t oneConversionLimit = int64_t(32) << 20;

// For the log only: nothing is quoted, so {"/c", "dir x"} reads "[/c dir x]" and the borders
// between arguments are lost.
std::string bracketList(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += v[i];
    }
    return out + "]";
}

std::string joinBlank(const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += v[i];
    }
    return out;
}

// The name asked for, not always the one recorded: the store hands back the name it used, and the
// record takes that one.
std::string entryName(const std::string& artifact, const std::string& last) {
    return "process/" + artifact + "/" + last;
}

// Gives the record forward slashes, whichever separator the store's name came back with.
std::string slashed(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

int64_t nowUnixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Duration sourceTimeout(int64_t seconds) {
    // Zero and negative values both select the default of 600 seconds.
    if (seconds < 1) return DefaultCommandTimeout;
    // Far beyond any run, and still a duration.
    constexpr int64_t most = LLONG_MAX / 1000000000LL;
    // Duration counts nanoseconds in 64 bits, so larger values would overflow in the conversion.
    // The bound is 9223372036 seconds, about 292 years.
    return std::chrono::seconds(std::min(seconds, most));
}

}  // namespace

// The first function answers plan, the second notRunProcess. The second fills a complete record
// without starting or storing anything, so it carries no output paths.
CimGate cimGate = {
    [](const std::string&, const CommandSource&) { return CimUse{}; },
    [](const std::string& artifact, const CommandSource& src) {
        Process p = collector::NewProcess();
        p.Artifact = artifact;
        p.Name = src.cmd;
        p.CommandLine = commandLine(src.cmd, src.args);
        p.CreatedTime = collector::rfc3339Nano(nowUnixNanos());
        p.CIM = "not_run";
        p.AddError(
            "not run: CIM / WMI access is denied to the collector and this command (cim: required) only queries CIM / "
            "WMI (summary/cim.json, issue #77)");
        return p;
    },
};

Process runCommandSource(CommandContext& ctx, const std::string& artifact, const CommandSource& src) {
    CimUse plan = cimGate.plan(artifact, src);
    if (plan.notRun) {
        logf("Skip Command %s %s: CIM / WMI access is denied (cim: required, %s)", src.cmd, bracketList(src.args),
             "summary/cim.json");
        Process p = cimGate.notRunProcess(artifact, src);
        // The input is not stored for a command that does not run; its hash and size still tell
        // which input it would have had.
        if (!src.stdinText.empty()) stdinDigest(p, src.stdinText);
        return p;
    }
    Duration timeout = sourceTimeout(src.timeout);
    if (plan.mark == "without_cim") {
        logf("Collect Command %s %s (timeout %s, without CIM: %s)", src.cmd, bracketList(src.args),
             durationString(timeout), joinBlank(plan.env));
    } else {
        logf("Collect Command %s %s (timeout %s)", src.cmd, bracketList(src.args), durationString(timeout));
    }
    std::optional<std::string> input;
    // An empty text means no standard input at all. createProcess would take an empty string in
    // the optional as real input and set up a pipe for it.
    if (!src.stdinText.empty()) input = src.stdinText;
    // The cmd_alternatives attribute is not passed on in this build.
    Process p = createProcess(ctx, artifact, src.cmd, {}, src.args, input, timeout, plan.env);
    // Set afterwards because createProcess makes the record itself; a command that failed to start
    // gets the mark too.
    p.CIM = plan.mark;
    return p;
}

Process createProcess(CommandContext& ctx, const std::string& artifact, const std::string& name,
                      const std::vector<std::string>& alternatives, const std::vector<std::string>& args,
                      const std::optional<std::string>& input, Duration timeout,
                      const std::vector<std::string>& extraEnv) {
    std::string runName;
    // The error is kept and not returned at once, so the record still gets its name, command line
    // and input. commandProgram reports it if the pack does not hold the program either.
    Error forErr = commandFor(ctx, name, alternatives, runName);
    Process p = collector::NewProcess();
    p.Artifact = artifact;
    p.CommandLine = commandLine(runName, args);
    p.Name = runName;
    // The cast cuts fractions off: a time-out of 1.5 seconds is recorded as 1.
    p.TimeoutSeconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();

    std::string out, errOut;
    // The early returns also go through storeProcessOutput, so a command that never ran still gets
    // its stdout and stderr entries, which are then empty.
    if (input && !recordStdin(ctx, p, artifact, *input)) return storeProcessOutput(ctx, p, artifact, out, errOut);
    auto outBuf = std::make_shared<SyncBuffer>(maxCommandOutput);
    auto errBuf = std::make_shared<SyncBuffer>(maxCommandOutput);
    std::string program;
    if (!commandProgram(ctx, p, runName, forErr, program)) return storeProcessOutput(ctx, p, artifact, out, errOut);
    std::string work;
    if (Error err = commandWorkDir(ctx.tempDir, work)) {
        p.AddError(sprintf("not run: could not create the working directory: %v", err));
        return storeProcessOutput(ctx, p, artifact, out, errOut);
    }
    // Declared only after the directory was made, so a failed creation removes nothing. It runs on
    // return, after the command has ended or been given up and its output has been stored.
    struct RemoveWork {
        const std::string& dir;
        ~RemoveWork() { removeAll(dir); }
    } removeWork{work};

    platform::ProcessSpec cmd;
    cmd.path = program;
    cmd.args = args;
    cmd.dir = work;
    cmd.env = commandEnv(work);
    // Appended after commandEnv, so these entries have not gone through commandDropEnv.
    cmd.env.insert(cmd.env.end(), extraEnv.begin(), extraEnv.end());
    cmd.stdoutSink = outBuf;
    cmd.stderrSink = errBuf;

    p.CreatedTime = collector::rfc3339Nano(nowUnixNanos());
    Error err;
    Outcome outcome = runCommandInput(p, cmd, input, timeout, err);
    recordOutcome(p, outcome, err, timeout);
    int64_t droppedOut = 0, droppedErr = 0;
    // Must come after the run: Freeze ends the keeping, and anything the command wrote later would
    // be missing from the record.
    out = outBuf->Freeze(droppedOut);
    errOut = errBuf->Freeze(droppedErr);
    recordTruncatedOutput(p, droppedOut, droppedErr);
    return storeProcessOutput(ctx, p, artifact, out, errOut);
}

Outcome runCommandInput(Process& rec, platform::ProcessSpec& cmd, const std::optional<std::string>& input,
                        Duration timeout, Error& err) {
    if (!input) return runCommand(cmd, timeout, err);
    // The entry has to be in place before the start, as the child gets its environment then.
    cmd.env.push_back(stdinEnv(*input));
    std::shared_ptr<StdinFeed> feed;
    if (Error e = startStdin(cmd, *input, feed)) {
        err = errorf("not run: no pipe for its standard input: %v", e);
        return Outcome::NotStarted;
    }
    Outcome outcome = runCommand(cmd, timeout, err);
    // Called for a failed start as well, because the feed has to be finished either way; the last
    // argument decides whether a short write is reported.
    noteStdinWrite(rec, *feed, outcome != Outcome::NotStarted);
    return outcome;
}

void recordOutcome(Process& rec, Outcome outcome, const Error& err, Duration timeout) {
    // Added first, so the wait error stands in the record before the sentence that explains a
    // time-out or interruption.
    if (err) rec.AddError(err.message());
    switch (outcome) {
        // A start that failed for another reason is also NotStarted, and only the error tells the
        // two apart.
        case Outcome::NotStarted: rec.Interrupted = err.is(ErrCollectorInterrupted); break;
        case Outcome::TimedOut:
            rec.TimedOut = true;
            rec.AddError(sprintf("command timed out after %s: process tree killed, stdout/stderr are partial",
                                 durationString(timeout)));
            break;
        case Outcome::Interrupted:
            rec.Interrupted = true;
            rec.AddError("the collection was interrupted: process tree killed, stdout/stderr are partial");
            break;
        case Outcome::Exited: break;
    }
}

void recordTruncatedOutput(Process& rec, int64_t droppedOut, int64_t droppedErr) {
    rec.StdoutTruncatedBytes = droppedOut;
    rec.StderrTruncatedBytes = droppedErr;
    // The cap holds for each stream by itself. With a cap of 268435456 bytes, a stdout of
    // 268435466 bytes and a short stderr give the counts 10 and 0.
    if (droppedOut > 0 || droppedErr > 0) {
        rec.AddError(sprintf("command output over %d bytes was discarded (stdout %d, stderr %d bytes)",
                             maxCommandOutput, droppedOut, droppedErr));
    }
}

Process& storeProcessOutput(CommandContext& ctx, Process& rec, const std::string& artifact, const std::string& out,
                            const std::string& errOut) {
    // Asked once, so the record and both UTF-8 copies agree on the same code page.
    uint32_t cp = consoleCodePage();
    rec.CodePage = cp;
    std::string stored;
    if (Error err = storeOutput(ctx, entryName(artifact, "stdout"), out, stored)) {
        // A store that fails here ends the work: stderr and the UTF-8 copies are not tried, and
        // their paths stay unset.
        rec.AddError(err.message());
        return rec;
    }
    rec.StdoutPath = stored;
    if (Error err = storeOutput(ctx, entryName(artifact, "stderr"), errOut, stored)) {
        rec.AddError(err.message());
        return rec;
    }
    rec.StderrPath = stored;
    // The copies come after both raw streams, so a failed conversion cannot cost the original
    // bytes.
    rec.StdoutUTF8Path = storeUTF8Copy(ctx, rec, entryName(artifact, "stdout.utf8.txt"), cp, out);
    rec.StderrUTF8Path = storeUTF8Copy(ctx, rec, entryName(artifact, "stderr.utf8.txt"), cp, errOut);
    return rec;
}

Error storeOutput(CommandContext& ctx, const std::string& name, std::string_view bytes, std::string& stored) {
    // Cleared first, so a failure to open or finish the entry leaves no name from an earlier call;
    // storeProcessOutput uses one variable for both streams.
    stored.clear();
    Writer* w = nullptr;
    std::string used;
    if (Error err = ctx.store->StoreFile(name, used, w)) return err;
    Error err = w->write(bytes);
    // Finished now, so that an entry the store could not keep (a full disk)
    // is reported here and not named in the record.
    collector::EntryFinisher* finisher = collector::asEntryFinisher(ctx.store);
    // The entry is finished even when the write failed, and an error from finishing takes
    // precedence over the write error. A store without a finisher counts as finished.
    if (Error ferr = finisher ? finisher->FinishEntry() : Error()) return ferr;
    stored = slashed(used);
    return err;
}

std::string storeUTF8Copy(CommandContext& ctx, Process& rec, const std::string& name, uint32_t codePage,
                          std::string_view bytes) {
    // 65001 is the code page of UTF-8. Output that is valid UTF-8 already, which includes plain
    // ASCII, gets no copy: "abc" under code page 850 returns an empty path.
    if (codePage == 0 || codePage == 65001 || bytes.empty() || utf8::valid(bytes)) return {};
    CodePageInfo info;
    Error err = platform::console().codePageDetails(codePage, info);
    // convertToUTF8 has the same limit, but testing it before StoreFile avoids an entry in the
    // store that would stay empty.
    if (!err && info.maxCharSize > 2 && static_cast<int64_t>(bytes.size()) > oneConversionLimit)
        err = errorf("%d bytes over the %d bytes converted at once", bytes.size(), oneConversionLimit);
    if (err) {
        rec.AddError(sprintf("conversion of %s from code page %d to UTF-8 failed: %v", name, codePage, err));
        return {};
    }
    Writer* w = nullptr;
    std::string used;
    if (Error e = ctx.store->StoreFile(name, used, w)) {
        rec.AddError(e.message());
        return {};
    }
    // The path is returned even after this error, because the pieces converted before it are in
    // the entry.
    if (Error e = convertToUTF8(*w, codePage, info, bytes)) {
        rec.AddError(
            sprintf("conversion of %s from code page %d to UTF-8 failed, the copy is partial: %v", name, codePage, e));
    }
    return slashed(used);
}

void stdinDigest(Process& rec, const std::string& input) {
    // Covers the whole input, however much of it the command goes on to read.
    rec.StdinSHA256 = sha256Hex(input);
    rec.StdinBytes = static_cast<int64_t>(input.size());
}

bool recordStdin(CommandContext& ctx, Process& rec, const std::string& artifact, const std::string& input) {
    stdinDigest(rec, input);
    std::string stored;
    // Stored before the start, and a failure prevents the run: no command runs on an input the
    // collection does not hold.
    if (Error err = storeOutput(ctx, entryName(artifact, "stdin"), input, stored)) {
        rec.AddError(sprintf("not run: its standard input (the stdin attribute) could not be stored: %v", err));
        return false;
    }
    rec.StdinPath = stored;
    return true;
}

void noteStdinWrite(Process& rec, StdinFeed& feed, bool started) {
    int64_t written = 0;
    std::string reason;
    // Called whether or not the command started; without a start the reason is dropped, since the
    // record already says why nothing ran.
    feed.finish(written, reason);
    if (!reason.empty() && started) {
        rec.AddError(sprintf("standard input: %d of %d bytes written (%s)", written, feed.data->size(), reason));
    }
}

bool bundledProgram(CommandContext& ctx, const std::string& name, std::string& path) {
    // Without a temporary directory there is no pack; a relative path would
    // be looked up in whatever directory the collector was started from.
    if (ctx.tempDir.empty()) return false;
    // For the name "tool.exe" this is pack, bin and tool.exe below the temporary directory.
    path = paths::joinOS(paths::joinOS(paths::joinOS(ctx.tempDir, "pack"), "bin"), name);
    fs::FileInfo info;
    Error err = platform::process().lstatCandidate(path, info);
    // A query that fails for any reason but absence counts as present, so the name stays with the
    // pack and is not looked for in the system directories.
    return !err || !err.is(ErrNotExist);
}

Error commandFor(CommandContext& ctx, const std::string& name, const std::vector<std::string>& alternatives,
                 std::string& out) {
    std::string bundled;
    // A bundled program wins before the alternatives are considered, and the name is kept as
    // given.
    if (bundledProgram(ctx, name, bundled)) {
        out = name;
        return {};
    }
    Error err = pickCommand(name, alternatives, out);
    // The names differ only when an alternative was picked; on failure pickCommand leaves the
    // original name in out.
    if (out != name) logf("Collect Command %s: not there, running %s (cmd_alternatives, issue #134)", name, out);
    return err;
}

bool commandProgram(CommandContext& ctx, Process& rec, const std::string& name, const Error& forErr,
                    std::string& program) {
    std::string path;
    // Asked again with the name that was picked, which may be an alternative; if the pack holds
    // that one, forErr plays no part.
    if (bundledProgram(ctx, name, path)) {
        program = path;
        return true;
    }
    Error err = forErr;
    // An earlier error from commandFor is kept, as it names the alternatives tried, and the search
    // is skipped.
    if (!err) err = resolveCommand(name, path);
    if (err) {
        rec.AddError(sprintf("%s is not bundled into wrackline: %v", name, err));
        return false;
    }
    // Set for a program of the examined machine only; for a bundled one the function has returned
    // above and the field stays as it was.
    rec.Program = path;
    logf("%s is not bundled into wrackline, running %s", name, path);
    program = path;
    return true;
}

}  // namespace wl::commands
