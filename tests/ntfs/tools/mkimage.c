/*
 * Test tool: fills an NTFS image made by mkntfs, without mounting it, through
 * libntfs-3g. It is built and run only by the tests and benchmarks (it links
 * the GPL library, which the program itself never does).
 *
 * Reads commands from standard input, one per line, fields separated by tabs;
 * paths are relative to the root, slash-separated, UTF-8:
 *
 *   mkdir     PATH
 *   file      PATH SIZE SEED              regular file of pseudo-random bytes
 *   stream    PATH NAME SIZE SEED         named $DATA stream on a file or directory
 *   link      PATH NEWPATH                hard link
 *   delete    PATH                        unlink (the record is freed)
 *   frag      PATH SIZE CHUNK SEED        file whose every CHUNK is a run
 *   sparse    PATH NAME SIZE DATAOFF SEED sparse stream (NAME "-" for the
 *                                          unnamed one) of SIZE bytes whose
 *                                          only data starts at DATAOFF
 *   compress  PATH SIZE SEED              file stored compressed
 *   many      DIR COUNT                   COUNT empty files DIR/e00000 ...
 *   twins     DIR COUNT SIZE              COUNT pairs DIR/TWIN00000.DAT and
 *                                          DIR/twin00000.dat, names equal but
 *                                          for case, of SIZE bytes each with
 *                                          other contents
 *
 * Usage: mkimage IMAGE < commands
 */
#define HAVE_SYS_STAT_H 1
#define HAVE_STDINT_H 1
#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>

static ntfs_volume *vol;

static void die(const char *what, const char *arg) {
    fprintf(stderr, "mkimage: %s %s: %s\n", what, arg ? arg : "", strerror(errno));
    exit(1);
}

/* Deterministic bytes: the same (seed, offset) always gives the same byte. */
static void fill(unsigned char *buf, size_t n, unsigned long long seed, unsigned long long off) {
    for (size_t i = 0; i < n; i++) {
        unsigned long long x = (off + i) / 8 * 0x9E3779B97F4A7C15ULL + seed * 0xD1B54A32D192ED03ULL;
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ULL;
        x ^= x >> 32;
        buf[i] = (unsigned char)(x >> (8 * ((off + i) % 8)));
    }
}

static int uname(const char *s, ntfschar **out) {
    *out = NULL;
    int n = ntfs_mbstoucs(s, out);
    if (n < 0) die("name", s);
    return n;
}

/* Splits "a/b/c" into the parent "/a/b" and the name "c". */
static void splitPath(const char *path, char *parent, size_t psize, const char **name) {
    const char *slash = strrchr(path, '/');
    if (!slash) {
        snprintf(parent, psize, "/");
        *name = path;
    } else {
        snprintf(parent, psize, "/%.*s", (int)(slash - path), path);
        *name = slash + 1;
    }
}

static ntfs_inode *openPath(const char *path) {
    char full[4096];
    snprintf(full, sizeof full, "/%s", path);
    ntfs_inode *ni = ntfs_pathname_to_inode(vol, NULL, full);
    if (!ni) die("open", path);
    return ni;
}

static ntfs_inode *create(const char *path, mode_t type) {
    char parent[4096];
    const char *name;
    splitPath(path, parent, sizeof parent, &name);
    ntfs_inode *dir = ntfs_pathname_to_inode(vol, NULL, parent);
    if (!dir) die("open", parent);
    ntfschar *u;
    int n = uname(name, &u);
    ntfs_inode *ni = ntfs_create(dir, const_cpu_to_le32(0), u, n, type);
    if (!ni) die("create", path);
    free(u);
    ntfs_inode_close(dir);
    return ni;
}

static ntfs_attr *openData(ntfs_inode *ni, const char *stream) {
    ntfschar *u = AT_UNNAMED;
    int n = 0;
    if (stream && strcmp(stream, "-") != 0) {
        n = uname(stream, &u);
        ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, u, n);
        if (!na) {
            if (ntfs_attr_add(ni, AT_DATA, u, n, NULL, 0)) die("add stream", stream);
            na = ntfs_attr_open(ni, AT_DATA, u, n);
        }
        if (!na) die("open stream", stream);
        free(u);
        return na;
    }
    ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (!na) die("open data", "");
    return na;
}

static unsigned long long maxWrite = 1 << 16;

static void writeRange(ntfs_attr *na, unsigned long long off, unsigned long long size, unsigned long long seed,
                       unsigned long long dataOff) {
    static unsigned char buf[1 << 16];
    while (size > 0) {
        size_t part = size > maxWrite ? (size_t)maxWrite : (size_t)size;
        fill(buf, part, seed, off - dataOff);
        s64 w = ntfs_attr_pwrite(na, off, part, buf);
        if (w != (s64)part) die("write", "");
        off += part;
        size -= part;
    }
}

static void cmdFile(const char *path, unsigned long long size, unsigned long long seed) {
    ntfs_inode *ni = create(path, S_IFREG);
    ntfs_attr *na = openData(ni, NULL);
    writeRange(na, 0, size, seed, 0);
    ntfs_attr_close(na);
    ntfs_inode_close(ni);
}

static void cmdStream(const char *path, const char *name, unsigned long long size, unsigned long long seed) {
    ntfs_inode *ni = openPath(path);
    ntfs_attr *na = openData(ni, name);
    writeRange(na, 0, size, seed, 0);
    ntfs_attr_close(na);
    ntfs_inode_close(ni);
}

static void cmdLink(const char *path, const char *newPath) {
    ntfs_inode *ni = openPath(path);
    char parent[4096];
    const char *name;
    splitPath(newPath, parent, sizeof parent, &name);
    ntfs_inode *dir = ntfs_pathname_to_inode(vol, NULL, parent);
    if (!dir) die("open", parent);
    ntfschar *u;
    int n = uname(name, &u);
    if (ntfs_link(ni, dir, u, n)) die("link", newPath);
    free(u);
    ntfs_inode_close(dir);
    ntfs_inode_close(ni);
}

static void cmdDelete(const char *path) {
    char parent[4096];
    const char *name;
    splitPath(path, parent, sizeof parent, &name);
    ntfs_inode *dir = ntfs_pathname_to_inode(vol, NULL, parent);
    if (!dir) die("open", parent);
    ntfs_inode *ni = openPath(path);
    ntfschar *u;
    int n = uname(name, &u);
    char full[4096];
    snprintf(full, sizeof full, "/%s", path);
    if (ntfs_delete(vol, full, ni, dir, u, n)) die("delete", path);
    free(u);
}

static void cmdFrag(const char *path, unsigned long long size, unsigned long long chunk, unsigned long long seed) {
    /* Every other free CHUNK of the volume is marked in use in $Bitmap while
     * the file is written, so that the file lands in the chunks between;
     * then those marks are cleared again. */
    ntfs_attr *bm = vol->lcnbmp_na;
    unsigned long long per = chunk / vol->cluster_size;
    if (per == 0 || chunk % vol->cluster_size != 0) die("chunk", "not a multiple of the cluster size");
    s64 bytes = bm->data_size;
    unsigned char *bits = malloc(bytes), *orig = malloc(bytes);
    if (!bits || !orig || ntfs_attr_pread(bm, 0, bytes, orig) != bytes) die("read $Bitmap", "");
    memcpy(bits, orig, bytes);
    unsigned long long clusters = vol->nr_clusters;
    /* The clusters right after $MFT stay free: the extension records that
     * the file's runs need are allocated there. */
    unsigned long long mftEnd = (unsigned long long)vol->mft_lcn +
                                (unsigned long long)vol->mft_na->allocated_size / vol->cluster_size;
    unsigned long long keepFrom = (unsigned long long)vol->mft_lcn, keepTo = mftEnd + 256;
#define MARKED(c) ((c) / per % 2 == 1 && ((c) < keepFrom || (c) >= keepTo))
    for (unsigned long long c = 0; c < clusters; c++) {
        if (MARKED(c)) bits[c / 8] |= (unsigned char)(1u << (c % 8));
    }
    if (ntfs_attr_pwrite(bm, 0, bytes, bits) != bytes) die("write $Bitmap", "");
    ntfs_volume_get_free_space(vol);
    /* One write per chunk: one allocation never has to span a marked chunk. */
    maxWrite = chunk < sizeof(unsigned char[1 << 16]) ? chunk : (1 << 16);
    cmdFile(path, size, seed);
    maxWrite = 1 << 16;
    /* Clear only the marks made here: keep what the file took. */
    if (ntfs_attr_pread(bm, 0, bytes, bits) != bytes) die("read $Bitmap", "");
    for (unsigned long long c = 0; c < clusters; c++) {
        unsigned char m = (unsigned char)(1u << (c % 8));
        if (MARKED(c) && !(orig[c / 8] & m)) bits[c / 8] &= (unsigned char)~m;
    }
    if (ntfs_attr_pwrite(bm, 0, bytes, bits) != bytes) die("write $Bitmap", "");
    ntfs_volume_get_free_space(vol);
    free(bits);
    free(orig);
}

static void cmdSparse(const char *path, const char *name, unsigned long long size, unsigned long long dataOff,
                      unsigned long long seed) {
    ntfs_inode *ni;
    char full[4096];
    snprintf(full, sizeof full, "/%s", path);
    ni = ntfs_pathname_to_inode(vol, NULL, full);
    if (!ni) ni = create(path, S_IFREG);
    ntfs_attr *na = openData(ni, name);
    if (ntfs_attr_truncate(na, dataOff)) die("truncate", path);
    writeRange(na, dataOff, size - dataOff, seed, dataOff);
    ntfs_attr_close(na);
    ntfs_inode_close(ni);
}

static void setDirCompressed(const char *dirPath, int on) {
    ntfs_inode *dir = ntfs_pathname_to_inode(vol, NULL, dirPath);
    if (!dir) die("open", dirPath);
    if (on) {
        dir->flags |= FILE_ATTR_COMPRESSED;
    } else {
        dir->flags &= ~FILE_ATTR_COMPRESSED;
    }
    NInoFileNameSetDirty(dir);
    ntfs_inode_mark_dirty(dir);
    ntfs_inode_close(dir);
}

static void cmdCompress(const char *path, unsigned long long size, unsigned long long seed) {
    /* A file made in a compressed directory is compressed. */
    char parent[4096];
    const char *name;
    splitPath(path, parent, sizeof parent, &name);
    setDirCompressed(parent, 1);
    ntfs_inode *ni = create(path, S_IFREG);
    setDirCompressed(parent, 0);
    ntfs_attr *na = openData(ni, NULL);
    /* Compressible data: runs of repeated bytes. */
    static unsigned char buf[1 << 16];
    for (unsigned long long off = 0; off < size; off += sizeof buf) {
        size_t part = size - off < sizeof buf ? (size_t)(size - off) : sizeof buf;
        for (size_t i = 0; i < part; i++) buf[i] = (unsigned char)(seed + (off + i) / 512);
        if (ntfs_attr_pwrite(na, off, part, buf) != (s64)part) die("write", path);
    }
    ntfs_attr_close(na);
    ntfs_inode_close(ni);
}

static void cmdMany(const char *dir, unsigned long count) {
    char path[4096];
    for (unsigned long i = 0; i < count; i++) {
        snprintf(path, sizeof path, "%s/e%05lu", dir, i);
        ntfs_inode_close(create(path, S_IFREG));
    }
}

static void cmdTwins(const char *dir, unsigned long count, unsigned long long size) {
    char path[4096];
    for (unsigned long i = 0; i < count; i++) {
        snprintf(path, sizeof path, "%s/TWIN%05lu.DAT", dir, i);
        cmdFile(path, size, 100000 + 2 * i);
        snprintf(path, sizeof path, "%s/twin%05lu.dat", dir, i);
        cmdFile(path, size, 100001 + 2 * i);
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: mkimage IMAGE < commands\n");
        return 2;
    }
    vol = ntfs_mount(argv[1], NTFS_MNT_NONE);
    if (!vol) die("mount", argv[1]);
    NVolSetCompression(vol);
    char line[8192];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = 0;
        if (!line[0] || line[0] == '#') continue;
        char *f[8] = {0};
        int nf = 0;
        for (char *p = line; p && nf < 8;) {
            f[nf++] = p;
            p = strchr(p, '\t');
            if (p) *p++ = 0;
        }
#define NUM(i) strtoull(f[i] ? f[i] : "0", NULL, 0)
        if (!strcmp(f[0], "mkdir") && nf == 2) {
            ntfs_inode_close(create(f[1], S_IFDIR));
        } else if (!strcmp(f[0], "file") && nf == 4) {
            cmdFile(f[1], NUM(2), NUM(3));
        } else if (!strcmp(f[0], "stream") && nf == 5) {
            cmdStream(f[1], f[2], NUM(3), NUM(4));
        } else if (!strcmp(f[0], "link") && nf == 3) {
            cmdLink(f[1], f[2]);
        } else if (!strcmp(f[0], "delete") && nf == 2) {
            cmdDelete(f[1]);
        } else if (!strcmp(f[0], "frag") && nf == 5) {
            cmdFrag(f[1], NUM(2), NUM(3), NUM(4));
        } else if (!strcmp(f[0], "sparse") && nf == 6) {
            cmdSparse(f[1], f[2], NUM(3), NUM(4), NUM(5));
        } else if (!strcmp(f[0], "compress") && nf == 4) {
            cmdCompress(f[1], NUM(2), NUM(3));
        } else if (!strcmp(f[0], "twins") && nf == 4) {
            cmdTwins(f[1], (unsigned long)NUM(2), NUM(3));
        } else if (!strcmp(f[0], "many") && nf == 3) {
            cmdMany(f[1], (unsigned long)NUM(2));
        } else {
            fprintf(stderr, "mkimage: bad command: %s\n", f[0]);
            return 2;
        }
    }
    if (ntfs_umount(vol, FALSE)) die("umount", argv[1]);
    return 0;
}
