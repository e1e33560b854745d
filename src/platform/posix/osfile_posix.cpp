// POSIX side of the program's own files (the Linux development build).
// Tested by tests/collect/run_test.cpp.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/osfile.h"

namespace wl {

namespace {

// Implements the program's file and directory operations on POSIX descriptors and paths. An OSFile
// owns one descriptor from open() until close() or its destructor, and its operations answer
// ErrClosed once handle_ is negative. When a system call's failure is reported, errno is turned
// into an Error here: missing, forbidden and existing paths get a kind that callers can test for,
// other codes a plain system error. The file and directory functions then add the operation and
// the path. read() and write() share the descriptor's position, while readAt() leaves it alone.
Error errnoError(int e) {
    std::string text = strerror(e);
    switch (e) {
        case ENOENT: return Error(std::make_shared<KindError>(ErrNotExist, e, text));
        case EACCES:
        case EPERM: return Error(std::make_shared<KindError>(ErrPermission, e, text));
        case EEXIST: return Error(std::make_shared<KindError>(ErrExist, e, text));
        default: return Error(std::make_shared<SysError>(e, text));
    }
}

}  // namespace

// Call this directly after the failed call, since any later library call may overwrite errno.
Error lastSystemError() { return errnoError(errno); }

Error OSFile::open(const std::string& path, Mode mode, uint32_t perm, std::unique_ptr<OSFile>& out) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::CreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
        case Mode::AppendCreate: flags |= O_RDWR | O_CREAT | O_APPEND; break;
        case Mode::ReadOnly: flags |= O_RDONLY; break;
        case Mode::Scratch: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    int fd = ::open(path.c_str(), flags, perm);
    if (fd < 0) return pathError("open", path, errnoError(errno));
    // Once unlinked, the file has no name but lives on until its descriptor closes, so the kernel
    // frees it even if the process is killed.
    if (mode == Mode::Scratch && ::unlink(path.c_str()) != 0) {
        // The error is built before the close, which could change errno.
        Error err = pathError("remove", path, errnoError(errno));
        ::close(fd);
        return err;
    }
    out.reset(new OSFile());
    out->path_ = path;
    out->handle_ = fd;
    return {};
}

// After an explicit close() this second call only yields ErrClosed, which is dropped; call close()
// yourself to learn of a failure.
OSFile::~OSFile() { close(); }

Error OSFile::write(std::string_view data) {
    if (handle_ < 0) return pathError("write", path_, ErrClosed);
    while (!data.empty()) {
        ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return pathError("write", path_, errnoError(errno));
        }
        // The system may accept only part of the data, so the loop goes on with the rest: if 4096
        // of 10000 bytes were taken, 5904 remain.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Error OSFile::readAt(void* buf, size_t n, uint64_t offset, size_t& got) {
    got = 0;
    if (handle_ < 0) return pathError("read", path_, ErrClosed);
    for (;;) {
        ssize_t r = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return pathError("read", path_, errnoError(errno));
        got = static_cast<size_t>(r);
        // Zero bytes mean the end of the file only if some were asked for; a shorter read than n
        // is a success, so callers must look at got.
        if (r == 0 && n > 0) return ErrEOF;
        return {};
    }
}

Error OSFile::read(void* buf, size_t n, size_t& got) {
    got = 0;
    if (handle_ < 0) return pathError("read", path_, ErrClosed);
    for (;;) {
        // Starts at the current position and advances it, so a later write without O_APPEND
        // continues from there.
        ssize_t r = ::read(static_cast<int>(handle_), buf, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return pathError("read", path_, errnoError(errno));
        got = static_cast<size_t>(r);
        if (r == 0 && n > 0) return ErrEOF;
        return {};
    }
}

Error OSFile::sync() {
    if (handle_ < 0) return pathError("sync", path_, ErrClosed);
    if (::fsync(static_cast<int>(handle_)) != 0) return pathError("sync", path_, errnoError(errno));
    return {};
}

Error OSFile::truncate(uint64_t size) {
    if (handle_ < 0) return pathError("truncate", path_, ErrClosed);
    int fd = static_cast<int>(handle_);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return pathError("truncate", path_, errnoError(errno));
    // ftruncate does not move the position: after cutting 100 bytes to 40, a write still at 100
    // would leave a gap of 60 zeros.
    if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return pathError("seek", path_, errnoError(errno));
    return {};
}

Error OSFile::close() {
    if (handle_ < 0) return pathError("close", path_, ErrClosed);
    int fd = static_cast<int>(handle_);
    // Cleared before the call so that a failed close is not repeated; the number may by then
    // belong to another file.
    handle_ = -1;
    if (::close(fd) != 0) return pathError("close", path_, errnoError(errno));
    return {};
}

Error mkdirAll(const std::string& path, uint32_t perm) {
    if (path.empty()) return {};
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return pathError("mkdir", path, newError("not a directory"));
    }
    size_t slash = path.find_last_of('/');
    while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
    // Parents are made first, recursively; a slash at index 0 is the root and ends the recursion.
    if (slash != std::string::npos && slash > 0) {
        if (Error err = mkdirAll(path.substr(0, slash), perm)) return err;
    }
    // EEXIST is accepted because another process may have made the directory since the stat, or
    // because of a trailing slash: for "a/b/" the recursion has already made "a/b".
    if (::mkdir(path.c_str(), perm) != 0 && errno != EEXIST) return pathError("mkdir", path, errnoError(errno));
    return {};
}

Error removeAll(const std::string& path) {
    struct stat st;
    // lstat keeps a symbolic link from being followed, so the link itself is removed and not its
    // target; a path already gone counts as success.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Error() : pathError("remove", path, errnoError(errno));
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = ::opendir(path.c_str())) {
            while (struct dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                // The result is not checked here: an entry that stays behind makes the rmdir below
                // fail, and that error is returned.
                removeAll(path + "/" + n);
            }
            ::closedir(d);
        }
        if (::rmdir(path.c_str()) != 0) return pathError("remove", path, errnoError(errno));
        return {};
    }
    if (::unlink(path.c_str()) != 0) return pathError("remove", path, errnoError(errno));
    return {};
}

Error makeTempDir(const std::string& prefix, std::string& out) {
    const char* tmp = getenv("TMPDIR");
    std::string base = (tmp && *tmp) ? tmp : "/tmp";
    std::string templ = base + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X characters in place and creates the directory with mode 0700, so
    // templ must be writable and holds the final name afterwards.
    if (!::mkdtemp(templ.data())) return pathError("mkdirtemp", templ, errnoError(errno));
    out = templ;
    return {};
}

}  // namespace wl
