/*
 * Builds a temporary directory tree that plays a Windows drive: the constructor makes it and, off
 * Windows, loads the simulated host from it; the destructor removes it with everything the write
 * methods put there.
 */
#include <fstream>
#include <stdexcept>

#include "helper.h"
#include "platform/osfile.h"
#ifndef _WIN32
#include <sys/stat.h>

#include "platform/sim/simhost.h"
#endif

namespace wltest {

SimRoot::SimRoot(const std::string& hostJson) {
    root_ = tempDir();
    wl::mkdirAll(root_ + "/C/Windows/System32", 0755);
    if (!hostJson.empty()) writeFile("host.json", hostJson);
#ifndef _WIN32
    // Comes after host.json is written, because the host is loaded from the root directory.
    if (wl::Error err = host_.load(root_)) throw std::runtime_error(err.message());
#endif
}

SimRoot::~SimRoot() { removeTree(root_); }

void SimRoot::writeFile(const std::string& rel, const std::string& content, bool exec) const {
    std::string p = path(rel);
    size_t s = p.find_last_of('/');
    wl::mkdirAll(p.substr(0, s), 0755);
    {
        std::ofstream o(p, std::ios::binary);
        o << content;
    }
#ifndef _WIN32
    if (exec) ::chmod(p.c_str(), 0755);
#endif
}

void SimRoot::installSelf(const std::string& rel) const {
    std::ifstream in(selfPath(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    writeFile(rel, data, true);
}

}  // namespace wltest
