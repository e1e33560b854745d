// One COMMAND source from start to record: the CIM gate, the program and
// its environment, the run, and the archive entries of its outputs and
// input, all written into one Process record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collector/commands/command.h"
#include "collector/records.h"
#include "collector/commands/stdin.h"
#include "collector/store.h"

namespace wl::commands {

// The collection's records and store (collector/records.h, collector/store.h).
using collector::Process;
using collector::Store;

// What a command run needs of the collector: the store and its temporary
// directory (where the work directories and the program pack are).
struct CommandContext {
    Store* store = nullptr;
    std::string tempDir;
};

// The attributes of a COMMAND source that a run reads.
struct CommandSource {
    std::string cmd;
    std::vector<std::string> args;
    std::string stdinText;  // the stdin attribute; empty: none
    int64_t timeout = 0;    // seconds; below 1: DefaultCommandTimeout
    std::string cim;        // "required", "optional" or empty
};

// The CIM gate's answer for one command: skip it, or run it with extra
// environment entries, and the mark for the record's CIM field.
struct CimUse {
    bool notRun = false;
    std::vector<std::string> env;
    std::string mark;
};

// The CIM gate, set at start by the WMI code. Until then every command runs
// as usual (an empty plan).
struct CimGate {
    std::function<CimUse(const std::string& artifact, const CommandSource& src)> plan;
    // The record of a command the gate skipped.
    std::function<collector::Process(const std::string& artifact, const CommandSource& src)> notRunProcess;
};
extern CimGate cimGate;

// The runner of one COMMAND source.
Process runCommandSource(CommandContext& ctx, const std::string& artifact, const CommandSource& src);
// Creates and runs the process; the record is always complete, with two
// (possibly empty) output entries unless a store write failed.
Process createProcess(CommandContext& ctx, const std::string& artifact, const std::string& name,
                      const std::vector<std::string>& alternatives, const std::vector<std::string>& args,
                      const std::optional<std::string>& input, Duration timeout,
                      const std::vector<std::string>& extraEnv);
// runCommand with the standard-input feed around it.
Outcome runCommandInput(collector::Process& rec, platform::ProcessSpec& cmd, const std::optional<std::string>& input,
                        Duration timeout, Error& err);

void recordOutcome(collector::Process& rec, Outcome outcome, const Error& err, Duration timeout);
void recordTruncatedOutput(collector::Process& rec, int64_t droppedOut, int64_t droppedErr);

// Stores both outputs (and their UTF-8 copies when needed) and fills the
// record's paths and code page.
Process& storeProcessOutput(CommandContext& ctx, Process& rec, const std::string& artifact, const std::string& out,
                            const std::string& errOut);
// One new entry with the bytes; the stored name uses "/".
Error storeOutput(CommandContext& ctx, const std::string& name, std::string_view bytes, std::string& stored);
// The UTF-8 copy of output in a code page, when it needs one; the stored
// name, or empty.
std::string storeUTF8Copy(CommandContext& ctx, Process& rec, const std::string& name, uint32_t codePage,
                          std::string_view bytes);

// Standard input: digest and store it before the run (false: not stored,
// the command is not run), and tell afterwards whether all was written.
bool recordStdin(CommandContext& ctx, Process& rec, const std::string& artifact, const std::string& input);
void stdinDigest(collector::Process& rec, const std::string& input);
void noteStdinWrite(collector::Process& rec, StdinFeed& feed, bool started);

// The name to run (a bundled program, else the first of name and
// alternatives that is there) and the program file for it.
Error commandFor(CommandContext& ctx, const std::string& name, const std::vector<std::string>& alternatives,
                 std::string& out);
bool commandProgram(CommandContext& ctx, Process& rec, const std::string& name, const Error& forErr,
                    std::string& program);
// The program of the work directory's pack (TempDir/pack/bin/name), when there.
bool bundledProgram(CommandContext& ctx, const std::string& name, std::string& path);

}  // namespace wl::commands
