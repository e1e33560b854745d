// wrackline-verify: the analyst's check of a wrackline archive and the
// report of the run it holds. It reads only the files it is given and needs
// no administrator rights.
// Tested by tests/commands/main.cpp.
#include "platform/host.h"
#include "verify/program.h"

int main(int argc, char** argv) {
    // The command line as UTF-8 (from the wide command line on Windows).
    wl::host::setArgs(argc, argv);
    std::vector<std::string> args;
    if (wl::host::args.size() > 1) args.assign(wl::host::args.begin() + 1, wl::host::args.end());
    return wl::verify::programMain(args);
}
