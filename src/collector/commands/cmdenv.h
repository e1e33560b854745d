// The environment, working directory and program file of a command: a
// command run by the collector cannot be steered by the machine it
// examines. Programs are looked for only in the Windows system directories
// (never through the inherited PATH, never through a link), and the
// inherited environment loses the variables through which interpreters,
// loaders and tools take code or settings from elsewhere.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/fs.h"
#include "platform/process.h"

namespace wl::collector {
struct Process;
}  // namespace wl::collector

namespace wl::commands {

// The collection's records and store (collector/records.h, collector/store.h).
using collector::Process;

// The variables removed from the inherited environment, in upper case; a
// final "*" matches by prefix.
extern const std::vector<std::string> commandDropEnv;

// ---- replaceable operations ----

// The path judge's answer for a Windows path: an empty `why` lets the path
// be used; a non-empty `target` is the place to use instead.
struct PathVerdict {
    std::string why;
    std::string target;
};
// Set at start by the code that judges paths; the default refuses nothing.
extern std::function<PathVerdict(const std::string& winPath)> judgeProgramPath;
// The strict status query (no link followed) on a Windows path. Set at
// start by the no-follow layer; the default is the plain status query of
// the platform (platform::process().lstatCandidate).
extern std::function<Error(const std::string& winPath, fs::FileInfo& out)> statStrict;
// The two list-only entries of every command's environment
// ("WL_LIST_ONLY_DRIVES=..." and "WL_LIST_ONLY_VOLUMES=..."), set at start
// by the drive list; the defaults name no drive and no volume.
extern std::function<std::string()> listOnlyDrivesEnv;
extern std::function<std::string()> listOnlyVolumesEnv;

// ---- the environment ----

// The name of one NAME=value entry (the hidden "=C:" entries keep their name).
std::string envName(const std::string& entry);
// Whether commandDropEnv removes a variable.
bool dropped(const std::string& name);
// The inherited entries without the dropped ones, then HOME, PWD (both the
// work directory) and GOTOOLCHAIN=local, then PATH when setPath.
std::vector<std::string> hardenEnv(const std::vector<std::string>& inherited, const std::string& workDir,
                                   const std::string& pathValue, bool setPath);
// The PATHEXT every command gets: the default of Windows.
extern const char* const commandPathExt;
// The directories of every command's PATH, in the order of Windows's own
// default: System32, its Wbem and WindowsPowerShell\v1.0, the Windows
// directory. System32 also under WOW64: the variable is read by the child,
// and the 64-bit programs a 32-bit collector starts have no Sysnative.
std::vector<std::string> commandPathDirs();
// The COMSPEC every command gets: cmd.exe in System32.
std::string commandComspec();
// The environment of every command: hardenEnv of the collector's own
// environment without its PATHEXT and COMSPEC, PATH set to commandPathDirs
// (in the form of platform::process().searchPathOf), then PATHEXT, COMSPEC and the two
// list-only entries. Nothing the examined machine sets decides where a
// command's own calls of bare program names lead.
std::vector<std::string> commandEnv(const std::string& workDir);
// A new empty directory "cmd<random>" in base (when it is an existing
// directory) or in the system's temporary folder.
Error commandWorkDir(const std::string& base, std::string& out);

// ---- the program ----

// The name to run: the first of name and alternatives whose status query
// (platform::process().lstatCandidate) finds it or fails other than "does not exist"; without
// alternatives the name itself. When none is there, the error says so and
// out is the name.
Error pickCommand(const std::string& name, const std::vector<std::string>& alternatives, std::string& out);
// The extensions of a PATHEXT text (".COM;.EXE;.BAT;.CMD" when blank), lower
// case.
std::vector<std::string> pathExts(const std::string& text);
// The first directory/candidate for which isFile holds; a name holding a
// slash or a backslash is returned as it is.
Error lookIn(const std::string& name, const std::vector<std::string>& dirs, const std::vector<std::string>& exts,
             const std::function<bool(const std::string&)>& isFile, std::string& out);
// The program search directories of this machine.
std::vector<std::string> commandSearchDirs();
// The program file of a name, found in the system directories only, with
// the extensions of pathExts("") (never those of the inherited PATHEXT).
Error resolveCommand(const std::string& name, std::string& out);
// dosDirExists, isFile and statJudged over the operations above.
bool dosDirExists(const std::string& winPath);
bool isFile(const std::string& winPath);
bool statJudged(const std::string& winPath, fs::FileInfo& out);

}  // namespace wl::commands
