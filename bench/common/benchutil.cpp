/*
 * Collects files from fixed directory trees as benchmark material, and runs commands as child
 * processes while measuring each one. The pickers differ only in the roots and the filter they
 * hand to one shared walk. A measured run forks, execs and reaps a single child; a sequence of
 * commands loops over such runs and folds their figures into one result.
 */
#include "benchutil.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

namespace fsys = std::filesystem;

namespace wlbench {

std::vector<fsys::path> listFiles(const std::vector<std::string>& roots, bool (*want)(const fsys::path&)) {
    std::vector<fsys::path> out;
    for (const auto& r : roots) {
        std::error_code ec;
        if (!fsys::exists(r, ec)) continue;
        for (auto it = fsys::recursive_directory_iterator(r, fsys::directory_options::skip_permission_denied, ec);
             it != fsys::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // is_regular_file follows links, so the symlink test keeps a library's linked names
            // from adding the same contents again.
            if (it->is_regular_file(ec) && !it->is_symlink(ec) && want(it->path())) out.push_back(it->path());
        }
    }
    // Directory order is unspecified; sorting gives callers that stop at a size the same files on
    // each run over an unchanged tree.
    std::sort(out.begin(), out.end());
    return out;
}

bool isBinary(const fsys::path& p) {
    std::ifstream f(p, std::ios::binary);
    // Zeroed, so a file shorter than four bytes or unreadable compares unequal.
    char m[4] = {};
    f.read(m, 4);
    // Two literals, because in a single one the E would be read as another hex digit of the
    // escape.
    return std::memcmp(m,
                       "\x7f"
                       "ELF",
                       4) == 0;
}

bool isText(const fsys::path& p) {
    std::string e = p.extension().string();
    return e == ".h" || e == ".hpp" || e == ".py" || e == ".pm" || e == ".txt" || e == ".c" || e == ".md" ||
           p.filename() == "copyright";
}

std::vector<fsys::path> binaryFiles() {
    return listFiles({"/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/lib/gcc"}, isBinary);
}

std::vector<fsys::path> textFiles() {
    return listFiles(
        {"/usr/include", "/usr/share/doc", "/usr/lib/python3", "/usr/share/perl5", "/usr/x86_64-w64-mingw32/include"},
        isText);
}

Result runChild(const std::vector<std::string>& argv, const std::string& cwd, const std::string& stdoutFile) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // _exit skips the stdio buffers and exit handlers copied from the parent. A failed chdir
        // or exec reaches the caller as status 127.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        // Opened after the chdir, so a relative stdoutFile lies in cwd.
        int out = open(stdoutFile.empty() ? "/dev/null" : stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    Result r;
    if (pid < 0) {
        r.status = -1;
        return r;
    }
    int status = 0;
    struct rusage ru {};
    // wait4 reports the usage of this child alone, where RUSAGE_CHILDREN would mix in the children
    // reaped earlier.
    wait4(pid, &status, 0, &ru);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.maxRssKiB = ru.ru_maxrss;
    r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

Result runAll(const std::vector<std::vector<std::string>>& cmds, const std::string& cwd) {
    Result all;
    for (const auto& c : cmds) {
        Result r = runChild(c, cwd);
        all.seconds += r.seconds;
        all.cpu += r.cpu;
        all.maxRssKiB = std::max(all.maxRssKiB, r.maxRssKiB);
        // A failure doesn't stop the sequence: statuses 0, 2, 1 run all three commands and give 2.
        if (all.status == 0) all.status = r.status;
    }
    return all;
}

}  // namespace wlbench
