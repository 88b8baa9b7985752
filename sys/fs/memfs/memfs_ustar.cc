// The archive reader of the in-memory file system: a POSIX ustar archive (512-byte headers, each
// followed by its file's data padded to 512 bytes, ended by a block of zeros) becomes the tree.
// Directories, regular files, hard links and symbolic links are taken; directories that an
// entry's path passes through and the archive does not list are made with mode 0755. Anything
// else (other entry types, extension headers, bad checksums or numbers, names with "..",
// truncation, a name given twice) makes the archive unusable: EFTYPE.
#include "sys/fs/memfs/memfs.h"
#include "sys/sys/errno.h"

namespace torva {

namespace {

constexpr size_t BLOCK = 512;

// Header fields: offset and width.
struct field {
    size_t off;
    size_t len;
};
constexpr field T_NAME{0, 100};
constexpr field T_MODE{100, 8};
constexpr field T_UID{108, 8};
constexpr field T_GID{116, 8};
constexpr field T_SIZE{124, 12};
constexpr field T_MTIME{136, 12};
constexpr field T_CHKSUM{148, 8};
constexpr size_t T_TYPEFLAG = 156;
constexpr field T_LINKNAME{157, 100};
constexpr field T_MAGIC{257, 6};
constexpr field T_PREFIX{345, 155};

// The longest path an entry can name: prefix, '/', name.
constexpr size_t PATH_MAX_USTAR = 155 + 1 + 100;

// An octal number field: optional leading blanks, at least one digit, then NUL, blank or the
// field's end. False for anything else or a value above max.
bool octal(const uint8_t *h, field f, uint64_t max, uint64_t *out)
{
    size_t i = 0;
    while (i < f.len && h[f.off + i] == ' ') {
        i++;
    }
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < f.len; i++) {
        uint8_t c = h[f.off + i];
        if (c < '0' || c > '7') {
            break;
        }
        v = v * 8 + (c - '0');
        if (v > max) {
            return false;
        }
        digits++;
    }
    if (digits == 0) {
        return false;
    }
    for (; i < f.len; i++) {
        if (h[f.off + i] != ' ' && h[f.off + i] != '\0') {
            return false;
        }
    }
    *out = v;
    return true;
}

// The bytes of a string field up to its first NUL or its end.
size_t field_len(const uint8_t *h, field f)
{
    size_t n = 0;
    while (n < f.len && h[f.off + n] != '\0') {
        n++;
    }
    return n;
}

bool all_zero(const uint8_t *h)
{
    for (size_t i = 0; i < BLOCK; i++) {
        if (h[i] != 0) {
            return false;
        }
    }
    return true;
}

bool checksum_ok(const uint8_t *h)
{
    uint64_t want;
    if (!octal(h, T_CHKSUM, 0777777, &want)) {
        return false;
    }
    // The checksum field counts as blanks. Old writers summed signed bytes: accept either.
    uint32_t usum = 0;
    int32_t ssum = 0;
    for (size_t i = 0; i < BLOCK; i++) {
        uint8_t c = (i >= T_CHKSUM.off && i < T_CHKSUM.off + T_CHKSUM.len) ? ' ' : h[i];
        usum += c;
        ssum += static_cast<int8_t>(c);
    }
    return usum == want || static_cast<int64_t>(ssum) == static_cast<int64_t>(want);
}

// A path split into its components: empty ones and "." dropped; ".." refused.
struct path_parts {
    const char *comp[PATH_MAX_USTAR / 2 + 1];
    size_t len[PATH_MAX_USTAR / 2 + 1];
    size_t n;
};

bool split(const char *path, size_t len, path_parts *pp)
{
    pp->n = 0;
    size_t i = 0;
    while (i < len) {
        while (i < len && path[i] == '/') {
            i++;
        }
        size_t start = i;
        while (i < len && path[i] != '/') {
            i++;
        }
        size_t n = i - start;
        if (n == 0 || (n == 1 && path[start] == '.')) {
            continue;
        }
        if (n == 2 && path[start] == '.' && path[start + 1] == '.') {
            return false;
        }
        if (n > MEMFS_NAME_MAX) {
            return false;
        }
        pp->comp[pp->n] = path + start;
        pp->len[pp->n] = n;
        pp->n++;
    }
    return true;
}

// Enters a name as the archive has it: the directory keeps the times its own entry gave it.
int enter(memfs_node *dir, const char *name, size_t len, memfs_node *n)
{
    timespec m = dir->mn_mtime, c = dir->mn_ctime;
    int error = memfs_dir_enter(dir, name, len, n);
    dir->mn_mtime = m;
    dir->mn_ctime = c;
    return error;
}

// Walks to the directory that holds the last component, making missing directories. Null when a
// component on the way is not a directory.
memfs_node *parent_dir(memfs_mount *mm, const path_parts &pp, timespec mtime)
{
    memfs_node *dir = mm->mm_root;
    for (size_t i = 0; i + 1 < pp.n; i++) {
        memfs_dirent *de = memfs_dir_lookup(dir, pp.comp[i], pp.len[i]);
        if (de == nullptr) {
            memfs_node *d = memfs_node_alloc(mm, memfs_type::dir, 0755, 0, 0, dir);
            if (enter(dir, pp.comp[i], pp.len[i], d) != 0) {
                memfs_node_release(d);
                return nullptr;
            }
            d->mn_mtime = mtime;
            dir = d;
        } else if (de->md_node->mn_type != memfs_type::dir) {
            return nullptr;
        } else {
            dir = de->md_node;
        }
    }
    return dir;
}

// The node a path names, without following links; null when absent.
memfs_node *find(memfs_mount *mm, const path_parts &pp)
{
    memfs_node *n = mm->mm_root;
    for (size_t i = 0; i < pp.n; i++) {
        if (n->mn_type != memfs_type::dir) {
            return nullptr;
        }
        memfs_dirent *de = memfs_dir_lookup(n, pp.comp[i], pp.len[i]);
        if (de == nullptr) {
            return nullptr;
        }
        n = de->md_node;
    }
    return n;
}

void set_attrs(memfs_node *n, uint64_t mode, uint64_t uid, uint64_t gid, timespec mtime)
{
    n->mn_mode = static_cast<uint16_t>(mode & 07777);
    n->mn_uid = static_cast<uint32_t>(uid);
    n->mn_gid = static_cast<uint32_t>(gid);
    n->mn_mtime = mtime;
    n->mn_atime = mtime;
    n->mn_ctime = mtime;
}

// One entry; data points at its size bytes.
int take_entry(memfs_mount *mm, const uint8_t *h, const uint8_t *data, uint64_t size)
{
    uint64_t mode, uid, gid, mtime;
    if (!octal(h, T_MODE, 07777777, &mode) || !octal(h, T_UID, 07777777, &uid) ||
        !octal(h, T_GID, 07777777, &gid) || !octal(h, T_MTIME, 0x7fffffff, &mtime)) {
        return EFTYPE;
    }
    timespec mt{static_cast<int32_t>(mtime), 0};

    char path[PATH_MAX_USTAR + 1];
    size_t plen = field_len(h, T_PREFIX);
    __builtin_memcpy(path, h + T_PREFIX.off, plen);
    if (plen != 0) {
        path[plen++] = '/';
    }
    size_t nlen = field_len(h, T_NAME);
    __builtin_memcpy(path + plen, h + T_NAME.off, nlen);
    plen += nlen;
    // NULs inside a field end it; the path holds none.
    path_parts pp;
    if (!split(path, plen, &pp)) {
        return EFTYPE;
    }

    char type = static_cast<char>(h[T_TYPEFLAG]);
    bool is_reg = type == '0' || type == '\0' || type == '7';
    if (!is_reg && type != '1' && type != '2' && type != '5') {
        return EFTYPE;
    }
    if (!is_reg && size != 0) {
        return EFTYPE;
    }
    if (pp.n == 0) {
        // The archive's top: only a directory, which describes the root.
        if (type != '5') {
            return EFTYPE;
        }
        set_attrs(mm->mm_root, mode, uid, gid, mt);
        return 0;
    }
    memfs_node *dir = parent_dir(mm, pp, mt);
    if (dir == nullptr) {
        return EFTYPE;
    }
    const char *name = pp.comp[pp.n - 1];
    size_t len = pp.len[pp.n - 1];
    memfs_dirent *old = memfs_dir_lookup(dir, name, len);
    if (old != nullptr) {
        // A directory the archive named earlier, or made on the way, gets its own entry's
        // attributes; any other repeated name is refused.
        if (type == '5' && old->md_node->mn_type == memfs_type::dir) {
            set_attrs(old->md_node, mode, uid, gid, mt);
            return 0;
        }
        return EFTYPE;
    }

    if (type == '1') {
        path_parts target;
        size_t tlen = field_len(h, T_LINKNAME);
        if (!split(reinterpret_cast<const char *>(h + T_LINKNAME.off), tlen, &target)) {
            return EFTYPE;
        }
        memfs_node *n = target.n == 0 ? nullptr : find(mm, target);
        if (n == nullptr || n->mn_type == memfs_type::dir) {
            return EFTYPE;
        }
        return enter(dir, name, len, n) == 0 ? 0 : EFTYPE;
    }

    memfs_type mt_type = type == '5' ? memfs_type::dir : type == '2' ? memfs_type::lnk : memfs_type::reg;
    memfs_node *n = memfs_node_alloc(mm, mt_type, 0, 0, 0, dir);
    int error = 0;
    if (mt_type == memfs_type::lnk) {
        size_t tlen = field_len(h, T_LINKNAME);
        error = memfs_link_set(n, reinterpret_cast<const char *>(h + T_LINKNAME.off), tlen);
    } else if (mt_type == memfs_type::reg && size != 0) {
        error = memfs_reg_resize(n, static_cast<int64_t>(size));
        if (error == 0) {
            __builtin_memcpy(n->mn_data, data, static_cast<size_t>(size));
        }
    }
    if (error == 0) {
        error = enter(dir, name, len, n);
    }
    if (error != 0) {
        memfs_node_release(n);
        return EFTYPE;
    }
    set_attrs(n, mode, uid, gid, mt);
    return 0;
}

} // namespace

int memfs_ustar_load(memfs_mount *mm, const uint8_t *image, size_t len)
{
    size_t pos = 0;
    for (;;) {
        if (len - pos < BLOCK) {
            // Cut off before the end-of-archive block.
            return EFTYPE;
        }
        const uint8_t *h = image + pos;
        if (all_zero(h)) {
            return 0;
        }
        if (__builtin_memcmp(h + T_MAGIC.off, "ustar", 5) != 0 ||
            (h[T_MAGIC.off + 5] != '\0' && h[T_MAGIC.off + 5] != ' ') || !checksum_ok(h)) {
            return EFTYPE;
        }
        uint64_t size;
        if (!octal(h, T_SIZE, static_cast<uint64_t>(MEMFS_FILE_MAX), &size)) {
            return EFTYPE;
        }
        pos += BLOCK;
        uint64_t padded = (size + BLOCK - 1) / BLOCK * BLOCK;
        if (padded > len - pos) {
            return EFTYPE;
        }
        int error = take_entry(mm, h, image + pos, size);
        if (error != 0) {
            return error;
        }
        pos += static_cast<size_t>(padded);
    }
}

} // namespace torva
