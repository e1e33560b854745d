// An in-memory read-only file system for tests: directories, files and
// links (symbolic links, or junction-like links whose mode carries the
// irregular bit), with directories that cannot be listed and paths that
// cannot be examined. Paths are source paths ("." is the root). With
// foldCase, a name not found as written is looked up ignoring ASCII letter
// case, as on NTFS; the real path then spells it as stored.
//
// Semantics follow the system layers: `stat` does not follow a final link
// (it reports the link itself) but follows links on the way; `open` follows
// every link. A chain of more than 40 links fails as a loop. Resolution is
// iterative, so trees thousands of levels deep are fine.
//
// Self-contained (header only) so that other areas can copy it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/fs.h"
#include "common/paths.h"

namespace wl::memfs {

struct Node {
    uint32_t mode = 0;      // fs::ModeDir, fs::ModeSymlink, fs::ModeIrregular or 0 (file)
    std::string data;       // file contents
    std::string target;     // link target: a source path from the root
    bool denyList = false;  // opening the directory fails
    bool denyStat = false;  // examining the path fails
    std::map<std::string, std::unique_ptr<Node>> kids;

    bool isDir() const { return (mode & fs::ModeDir) != 0; }
    bool isLink() const { return (mode & (fs::ModeSymlink | fs::ModeIrregular)) != 0; }
};

class MemFS : public fs::FS {
public:
    MemFS() { root_.mode = fs::ModeDir | 0755; }

    // Builders: missing parent directories are created. They return the
    // node for further settings.
    Node& dir(const std::string& path) { return make(path, fs::ModeDir | 0755); }
    Node& file(const std::string& path, std::string data = "") {
        Node& n = make(path, 0644);
        n.data = std::move(data);
        return n;
    }
    // A link to `target` (a source path from the root); `junction` gives it
    // the irregular bit instead of the symbolic-link bit.
    Node& link(const std::string& path, const std::string& target, bool junction = false) {
        Node& n = make(path, (junction ? fs::ModeIrregular : fs::ModeSymlink) | 0777);
        n.target = target;
        return n;
    }
    // The node at path (links not followed); creates nothing.
    Node* find(const std::string& path) {
        Node* n = nullptr;
        return walk(path, false, n, nullptr) ? nullptr : n;
    }

    bool foldCase = false;

    // Counters of the calls made, for tests that check what was touched.
    long opens = 0;
    long stats = 0;

    Error open(const std::string& name, std::unique_ptr<fs::File>& out) override {
        ++opens;
        Node* n = nullptr;
        if (Error err = walk(name, true, n, nullptr)) return pathError("open", name, err);
        if (n->isDir() && n->denyList) return pathError("open", name, ErrPermission);
        out = std::make_unique<MemFile>(n, paths::base(name));
        return {};
    }

    Error stat(const std::string& name, fs::FileInfo& out) override {
        ++stats;
        Node* n = nullptr;
        if (Error err = walk(name, false, n, nullptr)) return pathError("stat", name, err);
        if (n->denyStat) return pathError("stat", name, ErrPermission);
        out = infoOf(*n, paths::base(name));
        return {};
    }

    // The path with every link resolved (the final one too), rooted: "/" for
    // the root, "/a/b" below it.
    Error realPath(const std::string& name, std::string& real) {
        Node* n = nullptr;
        if (Error err = walk(name, true, n, &real)) return pathError("realpath", name, err);
        return {};
    }

    static fs::FileInfo infoOf(const Node& n, const std::string& name) {
        fs::FileInfo fi;
        fi.name = name;
        fi.mode = n.mode;
        fi.size = static_cast<int64_t>(n.isDir() ? 0 : n.isLink() ? n.target.size() : n.data.size());
        return fi;
    }

private:
    Node root_;

    class MemFile : public fs::File {
    public:
        MemFile(Node* n, std::string name) : n_(n), name_(std::move(name)) {}
        Error read(void* buf, size_t n, size_t& got) override {
            got = 0;
            if (n_->isDir()) return newError("is a directory");
            if (pos_ >= n_->data.size()) return ErrEOF;
            got = std::min(n, n_->data.size() - pos_);
            n_->data.copy(static_cast<char*>(buf), got, pos_);
            pos_ += got;
            return {};
        }
        Error stat(fs::FileInfo& out) override {
            out = infoOf(*n_, name_);
            return {};
        }
        Error readDir(std::vector<fs::DirEntry>& out) override {
            out.clear();
            if (!n_->isDir()) return newError("not a directory");
            out.reserve(n_->kids.size());
            for (const auto& [name, kid] : n_->kids) out.push_back(fs::DirEntry{name, kid->mode & fs::ModeType, {}});
            return {};
        }
        Error close() override { return {}; }

    private:
        Node* n_;
        std::string name_;
        size_t pos_ = 0;
    };

    Node& make(const std::string& path, uint32_t mode) {
        Node* cur = &root_;
        std::vector<std::string> elems = paths::split(paths::clean(path));
        for (size_t i = 0; i < elems.size(); ++i) {
            if (elems[i] == ".") continue;
            std::unique_ptr<Node>& kid = cur->kids[elems[i]];
            if (!kid) {
                kid = std::make_unique<Node>();
                kid->mode = i + 1 == elems.size() ? mode : (fs::ModeDir | 0755);
            } else if (i + 1 == elems.size()) {
                kid->mode = mode;
            }
            cur = kid.get();
        }
        return *cur;
    }

    static std::map<std::string, std::unique_ptr<Node>>::iterator findFolded(Node& dir, const std::string& elem) {
        auto lower = [](std::string s) {
            for (char& c : s) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            return s;
        };
        std::string want = lower(elem);
        for (auto it = dir.kids.begin(); it != dir.kids.end(); ++it) {
            if (lower(it->first) == want) return it;
        }
        return dir.kids.end();
    }

    // Resolves name. `followLast`: a final link is followed too. `real`
    // receives the path of the node reached, with every link resolved.
    Error walk(const std::string& name, bool followLast, Node*& out, std::string* real) {
        if (name != "." && !paths::validPath(name)) return ErrInvalid;
        std::vector<std::string> todo;  // the elements still to walk, last first
        auto pushElems = [&](const std::string& p) {
            if (p == ".") return;
            std::vector<std::string> e = paths::split(p);
            todo.insert(todo.end(), e.rbegin(), e.rend());
        };
        pushElems(name);
        std::vector<Node*> nodes{&root_};
        std::vector<std::string> names;
        int hops = 0;
        while (!todo.empty()) {
            std::string elem = std::move(todo.back());
            todo.pop_back();
            if (elem.empty() || elem == ".") continue;
            if (elem == "..") {
                if (nodes.size() > 1) {
                    nodes.pop_back();
                    names.pop_back();
                }
                continue;
            }
            Node* cur = nodes.back();
            if (!cur->isDir()) return newError("not a directory");
            auto it = cur->kids.find(elem);
            if (it == cur->kids.end() && foldCase) it = findFolded(*cur, elem);
            if (it == cur->kids.end()) return ErrNotExist;
            Node* n = it->second.get();
            if (n->isLink() && (!todo.empty() || followLast)) {
                if (++hops > 40) return newError("too many levels of symbolic links");
                nodes.resize(1);
                names.clear();
                pushElems(n->target);
                continue;
            }
            nodes.push_back(n);
            names.push_back(it->first);
        }
        out = nodes.back();
        if (real) {
            real->clear();
            for (const std::string& e : names) *real += "/" + e;
            if (real->empty()) *real = "/";
        }
        return {};
    }
};

}  // namespace wl::memfs
