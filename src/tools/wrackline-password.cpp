// Prints the archive password of this build on one line, for whoever opens
// the archives (7z x -p<password> archive.zip). A program of its own: the
// collector never prints, logs or writes the password.
// Tested by tests/verify/verify_e2e.py.
#include <cstdio>

#include "store/wlzip/secret.h"

int main() {
    wl::wlzip::Secret pw;
    wl::wlzip::deriveSecret(pw);
    std::fwrite(pw.view().data(), 1, pw.view().size(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
