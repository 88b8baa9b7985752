// The in-memory file system's tree and archive reader: an archive made by the host's tar from a
// small directory is read back and compared, entry by entry, with what `tar -tvf` lists; damaged
// archives are refused as a table; the tree's own calls keep link counts and names right.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sys/fs/memfs/memfs.h"
#include "sys/sys/errno.h"
#include "tests/sys/fs/memfs/memfs_check.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;

void run(const std::function<void()> &body)
{
    vmtest::run_booted(1, [&] {
        malloc_init(M_MEMFS);
        body();
    });
}

std::string shell(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A listing line as `tar -tv --numeric-owner --full-time` prints it, in UTC.
std::string mode_string(const memfs_node *n, bool hard)
{
    std::string s = hard ? "h" : n->mn_type == memfs_type::dir ? "d"
                                 : n->mn_type == memfs_type::lnk ? "l"
                                                                 : "-";
    const char *rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; i++) {
        s += (n->mn_mode & (0400 >> i)) ? rwx[i] : '-';
    }
    if (n->mn_mode & 04000) {
        s[3] = s[3] == 'x' ? 's' : 'S';
    }
    return s;
}

// Where the archive names a file a second time, tar lists a hard link to the first name.
struct listing {
    std::vector<std::string> lines;
    std::map<const memfs_node *, std::string> first_name;
};

std::string tar_line(const memfs_node *n, const std::string &path, listing &l)
{
    std::string name = path;
    bool hard = false;
    std::string target;
    if (n->mn_type == memfs_type::reg) {
        auto it = l.first_name.find(n);
        if (it != l.first_name.end()) {
            hard = true;
            target = it->second;
        } else {
            l.first_name[n] = path;
        }
    }
    std::time_t t = n->mn_mtime.tv_sec;
    char when[32];
    std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
    std::ostringstream os;
    os << mode_string(n, hard) << ' ' << n->mn_uid << '/' << n->mn_gid << ' '
       << (hard || n->mn_type != memfs_type::reg ? 0 : n->mn_size) << ' ' << when << ' ' << name;
    if (n->mn_type == memfs_type::dir) {
        os << '/';
    } else if (n->mn_type == memfs_type::lnk) {
        os << " -> " << std::string(reinterpret_cast<char *>(n->mn_data), n->mn_size);
    } else if (hard) {
        os << " link to " << target;
    }
    return os.str();
}

// The tree's entries in the order the archive had them, normalised as tar prints them: spaces
// collapsed.
std::string collapse(const std::string &line)
{
    std::string out;
    bool space = false;
    for (char c : line) {
        if (c == ' ') {
            space = true;
            continue;
        }
        if (space && !out.empty()) {
            out += ' ';
        }
        space = false;
        out += c;
    }
    return out;
}

// Finds a path's node (no links followed).
const memfs_node *lookup(const memfs_mount *mm, const std::string &path)
{
    const memfs_node *n = mm->mm_root;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty() || part == ".") {
            continue;
        }
        memfs_dirent *de = memfs_dir_lookup(const_cast<memfs_node *>(n), part.data(), part.size());
        if (de == nullptr) {
            return nullptr;
        }
        n = de->md_node;
    }
    return n;
}

TEST(MemfsUstar, ArchiveOfTheHostsTarReadsBackAsTarListsIt)
{
    char dir[] = "/tmp/memfs-ustar-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    std::string src = d + "/src";
    std::string longdir = std::string(60, 'p') + "/" + std::string(70, 'q');
    std::string setup =
        "set -e; mkdir -p " + src + "/bin " + src + "/etc/deep " + src + "/" + longdir + "; cd " +
        src + "; printf 'hello, world\\n' > bin/hello; : > etc/empty; head -c 5000 /dev/urandom "
        "> etc/deep/blob; ln bin/hello bin/hello2; ln -s ../bin/hello etc/greet; printf x > " +
        longdir + "/f; chmod 0700 etc/deep; chmod 0640 etc/empty; chmod 4755 bin/hello; "
        "touch -d '2020-02-29 12:34:56 UTC' bin etc/deep/blob";
    ASSERT_EQ(std::system(setup.c_str()), 0);
    std::string tarfile = d + "/root.tar";
    ASSERT_EQ(std::system(("tar --format=ustar --numeric-owner -cf " + tarfile + " -C " + src +
                           " bin etc " + std::string(60, 'p'))
                              .c_str()),
              0);
    std::string listed =
        shell("TZ=UTC tar --numeric-owner --full-time -tvf " + tarfile);
    std::vector<uint8_t> image = read_file(tarfile);
    ASSERT_FALSE(image.empty());

    // The names in the archive's order, as tar lists them.
    std::vector<std::string> names;
    {
        std::stringstream ss(shell("tar -tf " + tarfile));
        std::string line;
        while (std::getline(ss, line)) {
            names.push_back(line);
        }
    }

    std::string blob_host;
    {
        std::vector<uint8_t> b = read_file(src + "/etc/deep/blob");
        blob_host.assign(b.begin(), b.end());
    }
    run([&] {
        memfs_mount *mm = memfs_tree_new();
        ASSERT_EQ(memfs_ustar_load(mm, image.data(), image.size()), 0);
        EXPECT_EQ(memfstest::check_tree(mm), "");
        listing l;
        std::string ours;
        for (const std::string &name : names) {
            std::string path = name;
            if (!path.empty() && path.back() == '/') {
                path.pop_back();
            }
            const memfs_node *n = lookup(mm, path);
            ASSERT_NE(n, nullptr) << name;
            ours += tar_line(n, path, l) + "\n";
        }
        std::string theirs;
        std::stringstream ss(listed);
        std::string line;
        while (std::getline(ss, line)) {
            theirs += collapse(line) + "\n";
        }
        EXPECT_EQ(ours, theirs);
        const memfs_node *blob = lookup(mm, "etc/deep/blob");
        ASSERT_NE(blob, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(blob->mn_data), blob->mn_size), blob_host);
        EXPECT_EQ(lookup(mm, "bin/hello"), lookup(mm, "bin/hello2"));
        EXPECT_EQ(lookup(mm, "bin/hello")->mn_nlink, 2);
        memfs_tree_free(mm);
    });
    std::system(("rm -rf " + d).c_str());
}

// A header with the given fields and a right checksum.
struct header {
    uint8_t b[512] = {};
    header(const std::string &name, char type, uint64_t size = 0, const std::string &link = "")
    {
        std::snprintf(reinterpret_cast<char *>(b), 100, "%s", name.c_str());
        std::snprintf(reinterpret_cast<char *>(b + 100), 8, "%07o", 0644u);
        std::snprintf(reinterpret_cast<char *>(b + 108), 8, "%07o", 0u);
        std::snprintf(reinterpret_cast<char *>(b + 116), 8, "%07o", 0u);
        std::snprintf(reinterpret_cast<char *>(b + 124), 12, "%011llo",
                      static_cast<unsigned long long>(size));
        std::snprintf(reinterpret_cast<char *>(b + 136), 12, "%011o", 1000000000u);
        b[156] = static_cast<uint8_t>(type);
        std::memcpy(b + 157, link.data(), std::min<size_t>(link.size(), 100));
        std::memcpy(b + 257, "ustar\0" "00", 8);
        seal();
    }
    void seal()
    {
        std::memset(b + 148, ' ', 8);
        unsigned sum = 0;
        for (uint8_t c : b) {
            sum += c;
        }
        std::snprintf(reinterpret_cast<char *>(b + 148), 8, "%06o", sum);
    }
};

struct archive {
    std::vector<uint8_t> bytes;
    archive &add(const header &h, const std::string &data = "")
    {
        bytes.insert(bytes.end(), h.b, h.b + 512);
        bytes.insert(bytes.end(), data.begin(), data.end());
        bytes.resize((bytes.size() + 511) / 512 * 512, 0);
        return *this;
    }
    archive &end()
    {
        bytes.resize(bytes.size() + 1024, 0);
        return *this;
    }
};

header with(header h, const std::function<void(uint8_t *)> &edit, bool reseal = true)
{
    edit(h.b);
    if (reseal) {
        h.seal();
    }
    return h;
}

TEST(MemfsUstar, DamagedArchivesAreRefusedAndLeaveAWholeTree)
{
    header file("a", '0', 3);
    struct damaged {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    std::vector<damaged> cases = {
        {"checksum off by one", archive().add(with(file, [](uint8_t *b) { b[148 + 5]++; }, false), "abc").end().bytes},
        {"not ustar", archive().add(with(file, [](uint8_t *b) { b[257] = 'x'; }), "abc").end().bytes},
        {"size not a number", archive().add(with(file, [](uint8_t *b) { b[124] = '9'; }), "abc").end().bytes},
        {"mode with a stray letter", archive().add(with(file, [](uint8_t *b) { b[106] = 'z'; })).end().bytes},
        {"header cut short", std::vector<uint8_t>(file.b, file.b + 300)},
        {"data cut short", archive().add(header("a", '0', 2000), "x").bytes},
        {"no end block", archive().add(file, "abc").bytes},
        {"a name going up", archive().add(header("x/../../a", '0')).end().bytes},
        {"an extension header", archive().add(header("pax", 'x', 0)).end().bytes},
        {"a device node", archive().add(header("dev", '3')).end().bytes},
        {"a directory with data", archive().add(header("d", '5', 10), "0123456789").end().bytes},
        {"a hard link to nothing", archive().add(header("h", '1', 0, "missing")).end().bytes},
        {"a hard link to a directory", archive().add(header("d", '5')).add(header("h", '1', 0, "d")).end().bytes},
        {"a name given twice", archive().add(file, "abc").add(file, "abc").end().bytes},
        {"a file on the way to a name", archive().add(file, "abc").add(header("a/b", '0')).end().bytes},
        {"a link with no text", archive().add(header("l", '2', 0, "")).end().bytes},
        {"a file as the top", archive().add(header("./", '0')).end().bytes},
    };
    run([&] {
        for (const damaged &c : cases) {
            memfs_mount *mm = memfs_tree_new();
            EXPECT_EQ(memfs_ustar_load(mm, c.bytes.data(), c.bytes.size()), EFTYPE) << c.what;
            memfs_tree_free(mm);
        }
        // An empty archive is an empty root; a top entry sets the root's attributes.
        archive top;
        top.add(with(header("./", '5'), [](uint8_t *b) { std::memcpy(b + 100, "0000700", 7); })).end();
        memfs_mount *mm = memfs_tree_new();
        EXPECT_EQ(memfs_ustar_load(mm, top.bytes.data(), top.bytes.size()), 0);
        EXPECT_EQ(mm->mm_root->mn_mode, 0700);
        EXPECT_EQ(mm->mm_root->mn_size, 0);
        EXPECT_EQ(memfstest::check_tree(mm), "");
        memfs_tree_free(mm);
    });
}

TEST(MemfsTree, NamesAndLinkCounts)
{
    run([] {
        memfs_mount *mm = memfs_tree_new();
        memfs_node *root = mm->mm_root;
        memfs_node *d = memfs_node_alloc(mm, memfs_type::dir, 0755, 0, 0, root);
        ASSERT_EQ(memfs_dir_enter(root, "d", 1, d), 0);
        EXPECT_EQ(root->mn_nlink, 3);
        EXPECT_EQ(d->mn_nlink, 2);
        memfs_node *f = memfs_node_alloc(mm, memfs_type::reg, 0644, 0, 0, nullptr);
        ASSERT_EQ(memfs_dir_enter(d, "f", 1, f), 0);
        ASSERT_EQ(memfs_dir_enter(root, "g", 1, f), 0);
        EXPECT_EQ(f->mn_nlink, 2);
        std::string n255(255, 'n'), n256(256, 'n');
        struct bad {
            const char *name;
            size_t len;
            int error;
        } bads[] = {
            {"f", 1, EEXIST}, {"", 0, EINVAL},     {".", 1, EINVAL},
            {"..", 2, EINVAL}, {"a/b", 3, EINVAL}, {n256.data(), 256, ENAMETOOLONG},
        };
        for (const bad &b : bads) {
            EXPECT_EQ(memfs_dir_enter(d, b.name, b.len, f), b.error) << b.name;
        }
        EXPECT_EQ(memfs_dir_enter(d, n255.data(), 255, f), 0);
        EXPECT_EQ(memfstest::check_tree(mm), "");
        memfs_node *out = nullptr;
        EXPECT_EQ(memfs_dir_remove(d, "nope", 4, &out), ENOENT);
        ASSERT_EQ(memfs_dir_remove(root, "d", 1, &out), 0);
        EXPECT_EQ(out, d);
        EXPECT_EQ(root->mn_nlink, 2);
        EXPECT_TRUE(memfs_is_ancestor(root, root));
        EXPECT_FALSE(memfs_is_ancestor(d, root));

        // Shrinking and growing again reads zeros where the old bytes were.
        ASSERT_EQ(memfs_reg_resize(f, 10), 0);
        std::memset(f->mn_data, 'x', 10);
        ASSERT_EQ(memfs_reg_resize(f, 4), 0);
        ASSERT_EQ(memfs_reg_resize(f, 300), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(f->mn_data), 6), std::string("xxxx\0\0", 6));
        EXPECT_EQ(f->mn_data[299], 0);
        EXPECT_EQ(memfs_reg_resize(f, MEMFS_FILE_MAX + 1), EFBIG);
        memfs_tree_free(mm);
    });
}

} // namespace
