// wrackline-verify: the analyst's check of a wrackline archive and the
// report of the run it holds. It reads only the files it is given and needs
// no administrator rights.
// Tested by tests/commands/main.cpp.
#include "platform/host.h"
#include "verify/program.h"

int main(int argc, char** argv) {
    // The command line as UTF-8 (from the wide command line on Windows).
    wl::platform::setArgs(argc, argv);
    std::vector<std::string> args;
    const std::vector<std::string>& line = wl::platform::commandLine();
    if (line.size() > 1) args.assign(line.begin() + 1, line.end());
    return wl::verify::programMain(args);
}
