// The kernel linker, with a small linker class over made-up module files the boot loader hands
// over: search by name and by module (with linker.hints), dependencies, reference counts and
// versions, preloaded files, common symbols, the kld calls and the hints reader.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sys/kern/subr_module.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/linker.h"
#include "sys/sys/linker_if.h"
#include "sys/sys/module.h"
#include "sys/sys/proc.h"
#include "sys/sys/sx.h"
#include "sys/sys/namei.h"
#include "sys/sys/vnode.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/kenv_test_util.h"

namespace torva {
namespace {

using kenvtest::host;
using kenvtest::put_user_string;
using kenvtest::uptr;

// ---- made-up module files ----------------------------------------------------------------

// What a made-up module file declares.
struct fake_module {
    std::vector<mod_metadata *> metadata;
    std::vector<sysinit *> sysinits;
    std::vector<sysinit *> sysuninits;
    std::map<std::string, std::pair<char *, size_t>> symbols; // value null: a common symbol
};

std::map<std::string, fake_module> fakes; // by base name
std::vector<std::string> events;

// The class's own part of a file.
struct fake_file {
    linker_file lf;
    fake_module *mod;
};

fake_module *fake_of(linker_file_t lf)
{
    return reinterpret_cast<fake_file *>(lf)->mod;
}

int fake_lookup_symbol(linker_file_t lf, const char *name, c_linker_sym_t *sym)
{
    auto &syms = fake_of(lf)->symbols;
    auto it = syms.find(name);
    if (it == syms.end()) {
        return ENOENT;
    }
    *sym = &*it;
    return 0;
}

int fake_symbol_values(linker_file_t lf, c_linker_sym_t sym, linker_symval_t *values)
{
    for (auto &entry : fake_of(lf)->symbols) {
        if (&entry == sym) {
            values->name = entry.first.c_str();
            values->value = entry.second.first;
            values->size = entry.second.second;
            return 0;
        }
    }
    return ENOENT;
}

int fake_lookup_set(linker_file_t lf, const char *name, void ***start, void ***stop, int *count)
{
    fake_module *m = fake_of(lf);
    void **first = nullptr;
    size_t n = 0;
    std::string set = name;
    if (set == "modmetadata_set") {
        first = reinterpret_cast<void **>(m->metadata.data());
        n = m->metadata.size();
    } else if (set == "sysinit_set") {
        first = reinterpret_cast<void **>(m->sysinits.data());
        n = m->sysinits.size();
    } else if (set == "sysuninit_set") {
        first = reinterpret_cast<void **>(m->sysuninits.data());
        n = m->sysuninits.size();
    } else {
        return ESRCH;
    }
    *start = first;
    *stop = first + n;
    if (count != nullptr) {
        *count = static_cast<int>(n);
    }
    return 0;
}

extern kobj_class fake_class;

int fake_load_file(linker_class_t cls, const char *path, linker_file_t *result)
{
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW, UIO_SYSSPACE, path, nullptr);
    int flags = FREAD;
    int error = linker_vn_open(&nd, &flags);
    if (error != 0) {
        return error;
    }
    char magic[4] = {};
    int resid = 0;
    error = vn_rdwr(UIO_READ, nd.vp, magic, 4, 0, UIO_SYSSPACE, 0, nullptr, nullptr, &resid,
                    nullptr);
    linker_vn_close(nd.vp, FREAD, nullptr, nullptr);
    if (error != 0 || std::memcmp(magic, "FAKE", 4) != 0) {
        return EFTYPE;
    }
    linker_file_t lf = linker_make_file(path, cls);
    reinterpret_cast<fake_file *>(lf)->mod = &fakes[linker_basename(path)];
    error = linker_load_dependencies(lf);
    if (error != 0) {
        linker_file_unload(lf, LINKER_UNLOAD_FORCE);
        return error;
    }
    *result = lf;
    return 0;
}

int fake_link_preload(linker_class_t cls, const char *name, linker_file_t *result)
{
    uint8_t *file = preload_search_by_name(name);
    auto *type = reinterpret_cast<const char *>(preload_search_info(file, MODINFO_TYPE));
    if (type == nullptr || std::strcmp(type, "fake module") != 0) {
        return EFTYPE;
    }
    linker_file_t lf = linker_make_file(name, cls);
    reinterpret_cast<fake_file *>(lf)->mod = &fakes[linker_basename(name)];
    *result = lf;
    return 0;
}

int fake_link_preload_finish(linker_file_t)
{
    return 0;
}

void fake_unload(linker_file_t lf)
{
    events.push_back(std::string("unload ") + lf->filename);
}

kobj_method fake_methods[] = {
    KOBJMETHOD(LINKER_LOOKUP_SYMBOL, fake_lookup_symbol),
    KOBJMETHOD(LINKER_SYMBOL_VALUES, fake_symbol_values),
    KOBJMETHOD(LINKER_LOOKUP_SET, fake_lookup_set),
    KOBJMETHOD(LINKER_UNLOAD, fake_unload),
    KOBJMETHOD(LINKER_LOAD_FILE, fake_load_file),
    KOBJMETHOD(LINKER_LINK_PRELOAD, fake_link_preload),
    KOBJMETHOD(LINKER_LINK_PRELOAD_FINISH, fake_link_preload_finish),
    KOBJMETHOD_END,
};
DEFINE_CLASS_N("fake", fake_class, fake_methods, sizeof(fake_file), nullptr);

// ---- the boot loader's hand-over -----------------------------------------------------------

constexpr uint64_t FILES_PA = 0x01000000; // below the memory the VM manages

struct handed_file {
    std::string name;
    std::string type;
    std::string contents;
};

std::vector<uint8_t> block;

void put_record(uint32_t type, const void *data, uint32_t len)
{
    auto word = [](uint32_t v) {
        block.push_back(static_cast<uint8_t>(v >> 24));
        block.push_back(static_cast<uint8_t>(v >> 16));
        block.push_back(static_cast<uint8_t>(v >> 8));
        block.push_back(static_cast<uint8_t>(v));
    };
    word(type);
    word(len);
    auto *p = static_cast<const uint8_t *>(data);
    block.insert(block.end(), p, p + len);
    while (block.size() % 4 != 0) {
        block.push_back(0);
    }
}

void hand_over(const std::vector<handed_file> &files)
{
    block.clear();
    uint64_t pa = FILES_PA;
    for (const handed_file &f : files) {
        put_record(MODINFO_NAME, f.name.c_str(), static_cast<uint32_t>(f.name.size() + 1));
        put_record(MODINFO_TYPE, f.type.c_str(), static_cast<uint32_t>(f.type.size() + 1));
        std::memcpy(test::phys(pa), f.contents.data(), f.contents.size());
        uint8_t addr[4] = {static_cast<uint8_t>(0x80 | (pa >> 24)), static_cast<uint8_t>(pa >> 16),
                           static_cast<uint8_t>(pa >> 8), static_cast<uint8_t>(pa)};
        auto size = static_cast<uint32_t>(f.contents.size());
        uint8_t sizeb[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                            static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
        put_record(MODINFO_ADDR, addr, 4);
        put_record(MODINFO_SIZE, sizeb, 4);
        pa += (f.contents.size() + 0xfff) & ~uint64_t{0xfff};
    }
    put_record(MODINFO_END, nullptr, 0);
    preload_metadata = block.data();
}

// A hints file: {module name, version, file name} records.
struct hint {
    std::string module;
    int32_t version;
    std::string file;
};

std::string hints_file(const std::vector<hint> &hints, int32_t fileversion = 1)
{
    std::string out;
    auto word = [&](std::string &s, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            s.push_back(static_cast<char>(v >> shift));
        }
    };
    word(out, static_cast<uint32_t>(fileversion));
    for (const hint &h : hints) {
        size_t start = out.size();
        std::string rec;
        rec.push_back(static_cast<char>(h.module.size()));
        rec += h.module;
        // Padding counts from the start of the file: the record's data starts at start + 8.
        while ((start + 8 + rec.size()) % 4 != 0) {
            rec.push_back('\0');
        }
        word(rec, static_cast<uint32_t>(h.version));
        rec.push_back(static_cast<char>(h.file.size()));
        rec += h.file;
        word(out, static_cast<uint32_t>(rec.size() + 4));
        word(out, 3);
        out += rec;
    }
    return out;
}

// ---- metadata helpers ----------------------------------------------------------------------

std::vector<mod_metadata> md_store;
std::vector<mod_version> ver_store;
std::vector<mod_depend> dep_store;
std::vector<moduledata> moddata_store;
std::vector<std::string> name_store;
std::vector<sysinit> sysinit_store;

const char *keep(const std::string &s)
{
    name_store.push_back(s);
    return name_store.back().c_str();
}

int recording_handler(module_t, int what, void *arg)
{
    std::string name = static_cast<const char *>(arg);
    events.push_back(name + ":" + std::to_string(what));
    // A module that refuses to be quiesced.
    return name == "stubborn" && what == MOD_QUIESCE ? EBUSY : 0;
}

// A module file "name.ko" declaring the modules and versions given, depending on deps.
void declare(const std::string &file, const std::vector<std::pair<std::string, int>> &versions,
             const std::vector<std::pair<std::string, mod_depend>> &deps = {},
             const std::vector<std::string> &modules = {})
{
    fake_module &m = fakes[file];
    for (const auto &v : versions) {
        ver_store.push_back({v.second});
        md_store.push_back({MDT_STRUCT_VERSION, MDT_VERSION, &ver_store.back(), keep(v.first)});
        m.metadata.push_back(&md_store.back());
    }
    for (const auto &d : deps) {
        dep_store.push_back(d.second);
        md_store.push_back({MDT_STRUCT_VERSION, MDT_DEPEND, &dep_store.back(), keep(d.first)});
        m.metadata.push_back(&md_store.back());
    }
    for (const std::string &name : modules) {
        const char *n = keep(name);
        moddata_store.push_back({n, recording_handler, const_cast<char *>(n)});
        md_store.push_back({MDT_STRUCT_VERSION, MDT_MODULE, &moddata_store.back(), n});
        m.metadata.push_back(&md_store.back());
        // Its load event runs from the file's start-up routines.
        sysinit_store.push_back(
            {SI_SUB_DRIVERS, SI_ORDER_MIDDLE,
             [](const void *d) { module_register_init(static_cast<const moduledata *>(d)); },
             &moddata_store.back()});
        m.sysinits.push_back(&sysinit_store.back());
    }
}

linker_file_t kernel_file;

// A booted machine with the linker started: the fake class, a kernel file, the files handed
// over; then body.
void boot_linker(const std::vector<handed_file> &files, const std::function<void()> &body)
{
    kenvtest::run_with_user_pages([&] {
        fakes.clear();
        events.clear();
        md_store.clear();
        md_store.reserve(256);
        ver_store.clear();
        ver_store.reserve(256);
        dep_store.clear();
        dep_store.reserve(256);
        moddata_store.clear();
        moddata_store.reserve(256);
        name_store.clear();
        name_store.reserve(256);
        sysinit_store.clear();
        sysinit_store.reserve(256);
        fake_class.ops = nullptr;
        fake_class.refs = 0;
        eventhandler_init();
        module_init();
        linker_init();
        ASSERT_EQ(linker_add_class(&fake_class), 0);
        fakes["kernel"]; // no metadata of its own
        kernel_file = linker_make_file("kernel", &fake_class);
        reinterpret_cast<fake_file *>(kernel_file)->mod = &fakes["kernel"];
        linker_kernel_file = kernel_file;
        hand_over(files);
        body();
        preload_metadata = nullptr;
    });
}

handed_file ko(const std::string &path)
{
    return {path, "fake file", "FAKE"};
}

std::vector<std::string> file_names()
{
    std::vector<std::string> names;
    linker_file_foreach(
        [](linker_file_t lf, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(lf->filename);
            return 0;
        },
        &names);
    return names;
}

int load(const char *name, int32_t *id = nullptr)
{
    int32_t rv = 0;
    kldload_args a{put_user_string(0, name)};
    int error = kldload(curthread, &a, &rv);
    if (id != nullptr) {
        *id = rv;
    }
    return error;
}

int unload(int32_t id)
{
    int32_t rv = 0;
    kldunload_args a{id};
    return kldunload(curthread, &a, &rv);
}

const mod_depend ANY_VERSION = {1, 1, 1};

TEST(Linker, LoadRefusesUnknownNamesAndFilesNoClassReads)
{
    boot_linker({ko("/boot/kernel/good.ko"), {"/boot/kernel/junk.ko", "fake file", "JUNK"}}, [] {
        struct row {
            const char *name;
            int error;
        };
        for (const row &r : {row{"nosuchmodule", ENOENT}, row{"nosuch.ko", ENOENT},
                             row{"/boot/kernel/nosuch.ko", ENOENT}, row{"junk.ko", ENOEXEC},
                             row{"/boot/kernel/junk.ko", ENOEXEC}}) {
            int32_t id = 0;
            EXPECT_EQ(load(r.name, &id), r.error) << r.name;
            EXPECT_EQ(id, -1) << r.name;
        }
        // A file name is searched along the path with and without ".ko".
        int32_t id = 0;
        // A name without a dot is a module name; without hints its own file is tried.
        EXPECT_EQ(load("good", &id), 0);
        EXPECT_EQ(linker_find_file_by_id(id)->userrefs, 1);
        EXPECT_EQ(std::string(linker_find_file_by_id(id)->pathname), "/boot/kernel/good.ko");
        EXPECT_EQ(load("/boot/kernel/good.ko"), EEXIST);
        EXPECT_EQ(load("good.ko"), EEXIST);
    });
}

TEST(Linker, DependenciesAreLoadedCountedAndUnloadedWithTheirDependant)
{
    boot_linker({ko("/boot/kernel/a.ko"), ko("/boot/kernel/b.ko"), ko("/boot/kernel/c.ko")}, [] {
        declare("b.ko", {{"b", 1}}, {}, {"bmod"});
        declare("a.ko", {{"a", 1}}, {{"b", ANY_VERSION}}, {"amod"});
        declare("c.ko", {{"c", 1}}, {{"b", ANY_VERSION}});
        int32_t aid = 0;
        ASSERT_EQ(load("a.ko", &aid), 0);
        EXPECT_EQ(file_names(), (std::vector<std::string>{"kernel", "a.ko", "b.ko"}));
        linker_file_t b = linker_find_file_by_name("b");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->refs, 1) << "loaded for a: its first reference is a's";
        EXPECT_EQ(b->userrefs, 0);
        linker_file_t a = linker_find_file_by_id(aid);
        ASSERT_EQ(a->ndeps, 2);
        EXPECT_EQ(a->deps[0], kernel_file);
        EXPECT_EQ(a->deps[1], b);
        // A second dependant only counts a reference.
        int32_t cid = 0;
        ASSERT_EQ(load("c.ko", &cid), 0);
        EXPECT_EQ(b->refs, 2);
        EXPECT_EQ(load("b.ko"), EEXIST);
        EXPECT_EQ(load("b"), EEXIST) << "the module is already known";
        // The modules of each file ran their load events in order.
        EXPECT_EQ(events, (std::vector<std::string>{"bmod:0", "amod:0"}));
        events.clear();
        EXPECT_EQ(unload(aid), 0);
        EXPECT_EQ(b->refs, 1);
        EXPECT_EQ(unload(cid), 0);
        EXPECT_EQ(file_names(), (std::vector<std::string>{"kernel"}));
        EXPECT_EQ(events, (std::vector<std::string>{"amod:3", "amod:1", "unload a.ko", "bmod:3",
                                                    "bmod:1", "unload b.ko", "unload c.ko"}));
        EXPECT_EQ(kernel_file->refs, 1);
    });
}

TEST(Linker, MissingDependencyRefusesTheLoad)
{
    boot_linker({ko("/boot/kernel/a.ko")}, [] {
        declare("a.ko", {{"a", 1}}, {{"absent", ANY_VERSION}});
        ktest::console_capture cap;
        EXPECT_EQ(load("a.ko"), ENOENT);
        EXPECT_EQ(cap.text, "KLD a.ko: depends on absent - not available\n");
        EXPECT_EQ(file_names(), (std::vector<std::string>{"kernel"}));
        EXPECT_EQ(kernel_file->refs, 1) << "the failed file's kernel reference is returned";
    });
}

TEST(Linker, DuplicateInterfaceRefusesTheLoad)
{
    boot_linker({ko("/boot/kernel/one.ko"), ko("/boot/kernel/two.ko")}, [] {
        declare("one.ko", {{"iface", 2}});
        declare("two.ko", {{"iface", 2}});
        ASSERT_EQ(load("one.ko"), 0);
        ktest::console_capture cap;
        // The class refused the file it read: no class accepts it.
        EXPECT_EQ(load("two.ko"), ENOEXEC);
        EXPECT_EQ(cap.text, "interface iface.2 already present in the KLD 'one.ko'!\n");
        EXPECT_EQ(file_names(), (std::vector<std::string>{"kernel", "one.ko"}));
    });
}

TEST(Linker, ModulesAreFoundThroughTheHintsWithVersions)
{
    std::string hints = hints_file({{"net", 1, "net_old.ko"},
                                    {"net", 3, "net_new.ko"},
                                    {"net", 2, "net_two.ko"},
                                    {"disk", 1, "diskfile.ko"},
                                    {"blk", 1, "blk_old.ko"},
                                    {"blk", 3, "blk_new.ko"}});
    boot_linker({{"/boot/kernel/linker.hints", "fake file", hints},
                 ko("/boot/kernel/net_old.ko"),
                 ko("/boot/kernel/net_new.ko"),
                 ko("/boot/kernel/net_two.ko"),
                 ko("/boot/kernel/diskfile.ko"),
                 ko("/boot/kernel/user.ko"),
                 ko("/boot/kernel/blk_old.ko"),
                 ko("/boot/kernel/blk_new.ko"),
                 ko("/boot/kernel/user2.ko")},
                [] {
                    declare("net_old.ko", {{"net", 1}});
                    declare("net_two.ko", {{"net", 2}});
                    declare("net_new.ko", {{"net", 3}});
                    declare("diskfile.ko", {{"disk", 1}});
                    declare("blk_old.ko", {{"blk", 1}});
                    declare("blk_new.ko", {{"blk", 3}});
                    // The preferred version is taken at once.
                    declare("user.ko", {{"user", 1}}, {{"net", {1, 2, 3}}});
                    // No preferred match: the highest within the range.
                    declare("user2.ko", {{"user2", 1}}, {{"blk", {1, 2, 4}}});
                    ASSERT_EQ(load("user.ko"), 0);
                    EXPECT_NE(linker_find_file_by_name("net_two"), nullptr);
                    EXPECT_EQ(linker_find_file_by_name("net_new"), nullptr);
                    ASSERT_EQ(load("user2.ko"), 0);
                    EXPECT_NE(linker_find_file_by_name("blk_new"), nullptr);
                    EXPECT_EQ(linker_find_file_by_name("blk_old"), nullptr);
                    EXPECT_EQ(load("disk"), 0) << "a module name through the hints";
                    EXPECT_NE(linker_find_file_by_name("diskfile"), nullptr);
                });
}

TEST(Linker, UnusableHintsAreIgnoredAndTheModulesOwnFileIsTried)
{
    std::string big = hints_file({{"disk", 1, "diskfile.ko"}});
    big.resize(102401, '\0');
    boot_linker(
        {{"/boot/kernel/linker.hints", "fake file", big},
         ko("/boot/kernel/diskfile.ko"),
         {"/boot/modules/linker.hints", "fake file", hints_file({{"disk", 1, "diskfile.ko"}}, 2)},
         ko("/boot/modules/diskfile.ko"),
         ko("/boot/modules/disk.ko")},
        [&] {
            declare("diskfile.ko", {{"disk", 1}});
            declare("disk.ko", {{"disk", 1}});
            ktest::console_capture cap;
            EXPECT_EQ(load("disk"), 0);
            EXPECT_EQ(cap.text, "hints file too large 102401\n"
                                "hints file version mismatch 2\n");
            linker_file_t disk = linker_find_file_by_name("disk");
            ASSERT_NE(disk, nullptr);
            EXPECT_EQ(std::string(disk->pathname), "/boot/modules/disk.ko");
            EXPECT_EQ(linker_find_file_by_name("diskfile"), nullptr);
        });
}

TEST(Linker, PreloadedFilesLinkInDependencyOrder)
{
    boot_linker(
        {{"/boot/kernel/user.ko", "fake module", "FAKE"},
         {"/boot/kernel/lonely.ko", "fake module", "FAKE"},
         {"/boot/kernel/base.ko", "fake module", "FAKE"},
         {"/boot/kernel/again.ko", "fake module", "FAKE"},
         {"/boot/kernel/disk.img", "md_image", "bytes"}},
        [] {
            declare("user.ko", {{"user", 1}}, {{"base", ANY_VERSION}}, {"usermod"});
            declare("lonely.ko", {{"lonely", 1}}, {{"absent", ANY_VERSION}});
            declare("base.ko", {{"base", 1}}, {}, {"basemod"});
            declare("again.ko", {{"base", 1}});
            ktest::console_capture cap;
            linker_preload();
            EXPECT_EQ(cap.text, "module base already present!\n"
                                "KLD file lonely.ko is missing dependencies\n");
            EXPECT_EQ(file_names(), (std::vector<std::string>{"kernel", "user.ko", "base.ko"}));
            linker_file_t user = linker_find_file_by_name("user");
            linker_file_t base = linker_find_file_by_name("base");
            EXPECT_EQ(user->userrefs, 1);
            EXPECT_EQ(base->refs, 2);
            ASSERT_EQ(user->ndeps, 2);
            EXPECT_EQ(user->deps[0], kernel_file);
            EXPECT_EQ(user->deps[1], base);
            EXPECT_NE(user->flags & LINKER_FILE_LINKED, 0);
            // Both registered their modules (their load events run from start-up).
            sx_slock(&modules_sx);
            EXPECT_NE(module_lookupbyname("usermod"), nullptr);
            EXPECT_EQ(module_lookupbyname("usermod")->file, user);
            sx_sunlock(&modules_sx);
        });
}

TEST(Linker, KernelFileIsFirstAndCannotBeUnloaded)
{
    boot_linker({ko("/boot/kernel/a.ko")}, [] {
        int32_t aid = 0;
        ASSERT_EQ(load("a.ko", &aid), 0);
        int32_t rv = -5;
        kldnext_args first{0};
        ASSERT_EQ(kldnext(curthread, &first, &rv), 0);
        EXPECT_EQ(rv, kernel_file->id);
        kldnext_args after_kernel{kernel_file->id};
        ASSERT_EQ(kldnext(curthread, &after_kernel, &rv), 0);
        EXPECT_EQ(rv, aid);
        kldnext_args last{aid};
        ASSERT_EQ(kldnext(curthread, &last, &rv), 0);
        EXPECT_EQ(rv, 0);
        kldnext_args none{999};
        EXPECT_EQ(kldnext(curthread, &none, &rv), ENOENT);

        ktest::console_capture cap;
        EXPECT_EQ(unload(kernel_file->id), EBUSY);
        EXPECT_EQ(cap.text, "kldunload: attempt to unload file that was loaded by the kernel\n");
        EXPECT_EQ(unload(999), ENOENT);
        kldunloadf_args badflags{aid, 2};
        EXPECT_EQ(kldunloadf(curthread, &badflags, &rv), EINVAL);
        EXPECT_EQ(unload(aid), 0);
        EXPECT_EQ(unload(aid), ENOENT);
    });
}

TEST(Linker, RefusedUnloadKeepsTheFileAndItsUserReference)
{
    boot_linker({ko("/boot/kernel/stubborn.ko")}, [] {
        declare("stubborn.ko", {{"stubborn", 1}}, {}, {"stubborn"});
        int32_t id = 0;
        ASSERT_EQ(load("stubborn.ko", &id), 0);
        linker_file_t lf = linker_find_file_by_id(id);
        EXPECT_EQ(unload(id), EBUSY);
        EXPECT_EQ(linker_find_file_by_id(id), lf);
        EXPECT_EQ(lf->userrefs, 1);
        EXPECT_EQ(lf->refs, 1);
        EXPECT_NE(lf->modules_first, nullptr);
        // Forced, the refusal is passed over.
        int32_t rv = 0;
        kldunloadf_args force{id, LINKER_UNLOAD_FORCE};
        EXPECT_EQ(kldunloadf(curthread, &force, &rv), 0);
        EXPECT_EQ(linker_find_file_by_id(id), nullptr);
    });
}

TEST(Linker, CommonSymbolIsZeroedOnceAndSharedBetweenLookups)
{
    boot_linker({ko("/boot/kernel/a.ko")}, [] {
        ASSERT_EQ(load("a.ko"), 0);
        linker_file_t a = linker_find_file_by_name("a");
        static char defined[4] = {1, 2, 3, 4};
        fakes["a.ko"].symbols["shared_table"] = {nullptr, 6};
        fakes["a.ko"].symbols["defined"] = {defined, 4};
        fakes["kernel"].symbols["kernel_thing"] = {defined + 1, 1};
        char *first = linker_file_lookup_symbol(a, "shared_table", 1);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(std::memcmp(first, "\0\0\0\0\0\0\0\0", 8), 0) << "rounded up to 8, zeroed";
        first[0] = 7;
        EXPECT_EQ(linker_file_lookup_symbol(a, "shared_table", 1), first);
        EXPECT_EQ(first[0], 7) << "not zeroed again";
        EXPECT_EQ(linker_file_lookup_symbol(a, "defined", 1), defined);
        EXPECT_EQ(linker_file_lookup_symbol(a, "kernel_thing", 1), defined + 1);
        EXPECT_EQ(linker_file_lookup_symbol(a, "kernel_thing", 0), nullptr);
        EXPECT_EQ(linker_file_lookup_symbol(a, "nothing", 1), nullptr);
    });
}

TEST(Linker, StatFindFirstModAndSymbolCalls)
{
    boot_linker({ko("/boot/kernel/a.ko")}, [] {
        declare("a.ko", {{"a", 1}}, {}, {"amod"});
        int32_t aid = 0;
        ASSERT_EQ(load("/boot/kernel/a.ko", &aid), 0);
        linker_file_t a = linker_find_file_by_id(aid);
        static char storage[64];
        a->address = storage;
        a->size = sizeof(storage);
        a->kaddress = 0xc1230000;
        fakes["a.ko"].symbols["a_var"] = {storage + 8, 4};

        int32_t rv = 0;
        kldfind_args find{put_user_string(0, "/any/dir/a.ko")};
        ASSERT_EQ(kldfind(curthread, &find, &rv), 0);
        EXPECT_EQ(rv, aid);
        kldfind_args nofind{put_user_string(0, "zz.ko")};
        EXPECT_EQ(kldfind(curthread, &nofind, &rv), ENOENT);

        // The status record in both sizes; the pathname only in the long one.
        for (uint32_t size : {1044u, 2068u}) {
            std::memset(host(0x100), 0xcc, 2068);
            auto *stat = reinterpret_cast<kld_file_stat *>(host(0x100));
            stat->version = size;
            kldstat_args sa{aid, reinterpret_cast<kld_file_stat *>(uptr(0x100))};
            ASSERT_EQ(kldstat(curthread, &sa, &rv), 0);
            EXPECT_EQ(static_cast<uint32_t>(stat->version), size);
            EXPECT_STREQ(stat->name, "a.ko");
            EXPECT_EQ(static_cast<uint32_t>(stat->id), static_cast<uint32_t>(aid));
            EXPECT_EQ(static_cast<uint32_t>(stat->refs), 1u);
            EXPECT_EQ(static_cast<uint32_t>(stat->address), 0xc1230000u);
            EXPECT_EQ(static_cast<uint32_t>(stat->size), 64u);
            if (size == 2068) {
                EXPECT_STREQ(stat->pathname, "/boot/kernel/a.ko");
            } else {
                EXPECT_EQ(static_cast<uint8_t>(stat->pathname[0]), 0xcc);
            }
            stat->version = 1000;
            EXPECT_EQ(kldstat(curthread, &sa, &rv), EINVAL);
        }

        kldfirstmod_args fm{aid};
        ASSERT_EQ(kldfirstmod(curthread, &fm, &rv), 0);
        sx_slock(&modules_sx);
        EXPECT_EQ(rv, module_lookupbyname("amod")->id);
        sx_sunlock(&modules_sx);
        kldfirstmod_args kfm{kernel_file->id};
        ASSERT_EQ(kldfirstmod(curthread, &kfm, &rv), 0);
        EXPECT_EQ(rv, 0);

        // kldsym: in every file or one; the value as the system shows it.
        put_user_string(0x40, "a_var");
        struct row {
            int32_t fileid;
            int32_t cmd;
            uint32_t version;
            int error;
        };
        for (const row &r :
             {row{0, 1, 32, 0}, row{aid, 1, 32, 0}, row{kernel_file->id, 1, 32, ENOENT},
              row{0, 2, 32, EINVAL}, row{0, 1, 28, EINVAL}}) {
            auto *look = reinterpret_cast<kld_sym_lookup *>(host(0x800));
            std::memset(look, 0, sizeof(*look));
            look->version = r.version;
            look->symname = kenvtest::USER_VA + 0x40;
            look->pad1 = 0x5a5a5a5a;
            kldsym_args ka{r.fileid, r.cmd, reinterpret_cast<kld_sym_lookup *>(uptr(0x800))};
            EXPECT_EQ(kldsym(curthread, &ka, &rv), r.error) << r.fileid << " " << r.cmd;
            if (r.error == 0) {
                EXPECT_EQ(static_cast<uint32_t>(look->symvalue), 0xc1230008u);
                EXPECT_EQ(static_cast<uint32_t>(look->symvalue_hi), 0u);
                EXPECT_EQ(static_cast<uint32_t>(look->symsize), 4u);
                EXPECT_EQ(static_cast<uint32_t>(look->pad1), 0x5a5a5a5au);
            }
        }
    });
}

TEST(Linker, BasenameAndClassesFrozenAfterStartUp)
{
    struct row {
        const char *path;
        const char *base;
    };
    for (const row &r : {row{"a.ko", "a.ko"}, row{"/boot/kernel/a.ko", "a.ko"}, row{"/a", "a"},
                         row{"/boot/", "/boot/"}, row{"/", "/"}}) {
        EXPECT_STREQ(linker_basename(r.path), r.base) << r.path;
    }
    boot_linker({}, [] {
        linker_stop_class_add();
        static kobj_method none[] = {KOBJMETHOD_END};
        static kobj_class late = {"late", none, sizeof(linker_file), nullptr, 0, nullptr};
        EXPECT_EQ(linker_add_class(&late), EPERM);
    });
}

// ---- the hints reader alone ----------------------------------------------------------------

TEST(LinkerHints, RecordsAreChosenByVersionAndBounded)
{
    std::string h = hints_file(
        {{"m", 1, "one.ko"}, {"mm", 5, "other.ko"}, {"m", 4, "four.ko"}, {"m", 2, "two.ko"}});
    auto search = [](const std::string &data, const char *name, const mod_depend *v) {
        linker_hint_match match{};
        int error = linker_hints_search(reinterpret_cast<const uint8_t *>(data.data()), data.size(),
                                        name, v, &match);
        return error == 0 ? std::string(match.file, match.filelen)
                          : "error " + std::to_string(error);
    };
    mod_depend pref2 = {1, 2, 4};
    mod_depend range = {1, 3, 4};
    mod_depend none = {6, 6, 9};
    EXPECT_EQ(search(h, "m", nullptr), "one.ko");
    EXPECT_EQ(search(h, "m", &pref2), "two.ko");
    EXPECT_EQ(search(h, "m", &range), "four.ko");
    EXPECT_EQ(search(h, "m", &none), "error " + std::to_string(ENOENT));
    EXPECT_EQ(search(h, "mm", nullptr), "other.ko");
    EXPECT_EQ(search(h, "x", nullptr), "error " + std::to_string(ENOENT));
    EXPECT_EQ(search(hints_file({}, 7), "m", nullptr), "error " + std::to_string(EFTYPE));
    EXPECT_EQ(search("", "m", nullptr), "error " + std::to_string(EFTYPE));
    // Cut anywhere inside the last record, the search never reads past the end and never
    // answers with the cut record.
    std::string one = hints_file({{"m", 1, "one.ko"}});
    for (size_t len = 4; len < one.size(); len++) {
        EXPECT_EQ(search(one.substr(0, len), "m", nullptr), "error " + std::to_string(ENOENT))
            << len;
    }
    // A record whose length word is absurd ends the scan.
    std::string bad = hints_file({{"m", 1, "one.ko"}});
    bad[4] = '\x7f';
    EXPECT_EQ(search(bad, "m", nullptr), "error " + std::to_string(ENOENT));
}

} // namespace
} // namespace torva
