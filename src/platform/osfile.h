// Files of the program's own (the archive, the log, temporary files): a thin
// layer over the operating system's file calls. Paths are UTF-8; on Windows
// they are converted to UTF-16 for the wide calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/io.h"

namespace wl {

class OSFile : public Writer {
public:
    enum class Mode {
        CreateTruncate,  // read/write, created or truncated
        AppendCreate,    // read/write, created when missing, writes append
        ReadOnly,
        // Read/write, created or truncated, and gone once closed, however
        // the program ends: unlinked at once where the system allows it,
        // deleted on close on Windows.
        Scratch,
    };
    static Error open(const std::string& path, Mode mode, uint32_t perm, std::unique_ptr<OSFile>& out);

    ~OSFile() override;
    Error write(std::string_view data) override;
    // Reads at an absolute offset without moving the write position.
    Error readAt(void* buf, size_t n, uint64_t offset, size_t& got);
    Error read(void* buf, size_t n, size_t& got);
    Error sync();
    // Cuts the file to size bytes (or extends it with zeros) and moves the
    // write position to its end.
    Error truncate(uint64_t size);
    Error close();
    const std::string& path() const { return path_; }

private:
    OSFile() = default;
    std::string path_;
    intptr_t handle_ = -1;
};

// The error of the last failed system call, with the system's text.
Error lastSystemError();

// Creates the directory and all missing parents (permissions for new ones).
// On Windows an owner-only permission (no group or other bits, e.g. 0700)
// gives every new level a protected DACL that grants full control to the
// user of this process and to SYSTEM alone; other permissions keep the
// inherited ACL.
Error mkdirAll(const std::string& path, uint32_t perm);
// Removes a path and everything below it.
Error removeAll(const std::string& path);
// A new empty directory in the system's temporary folder whose name begins
// with prefix.
Error makeTempDir(const std::string& prefix, std::string& out);

}  // namespace wl
