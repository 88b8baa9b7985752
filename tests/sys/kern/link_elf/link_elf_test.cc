// The class "elf32" with shared-object modules built by the cross compiler and the kernel's own
// file: symbols through the hash table and their acceptance rule, sets from their bounds symbols,
// relocated words checked against readelf's list of relocations, the debugger's list, and files
// refused for their program headers, dynamic section or relocation types.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "hw/image.h"
#include "link_elf_test_util.h"
#include "sys/kern/subr_module.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "tests/usr/subprocess.h"

namespace {

using namespace torva;
using elftest::bytes;

// One relocation as readelf lists it.
struct listed_reloc {
    uint32_t offset;
    std::string type;
    uint32_t value; // the symbol's value
    std::string symbol;
};

std::vector<listed_reloc> readelf_relocations(const std::string &path)
{
    usrtest::run_result r = usrtest::run({TORVA_MIPS_READELF, "-r", "-W", path});
    EXPECT_TRUE(r.exited && r.status == 0) << r.err << r.failure;
    std::vector<listed_reloc> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string offset, info, type, value, name;
        if (!(f >> offset >> info >> type) || type.rfind("R_MIPS_", 0) != 0) {
            continue;
        }
        f >> value >> name;
        out.push_back({static_cast<uint32_t>(std::stoul(offset, nullptr, 16)), type,
                       value.empty() ? 0u : static_cast<uint32_t>(std::stoul(value, nullptr, 16)),
                       name});
    }
    return out;
}

// Byte surgery on a shared object: its program headers and dynamic entries.
struct shared_editor {
    bytes &file;
    Elf32_Ehdr *hdr() { return reinterpret_cast<Elf32_Ehdr *>(file.data()); }
    Elf32_Phdr *ph(unsigned i)
    {
        return reinterpret_cast<Elf32_Phdr *>(file.data() + hdr()->e_phoff) + i;
    }
    Elf32_Phdr *first(uint32_t type, unsigned skip = 0)
    {
        for (unsigned i = 0; i < hdr()->e_phnum; i++) {
            if (ph(i)->p_type == type && skip-- == 0) {
                return ph(i);
            }
        }
        ADD_FAILURE() << "no program header of type " << type;
        return ph(0);
    }
    Elf32_Dyn *dyn(int32_t tag)
    {
        auto *d = reinterpret_cast<Elf32_Dyn *>(file.data() + first(PT_DYNAMIC)->p_offset);
        for (; d->d_tag != 0; d++) {
            if (static_cast<int32_t>(d->d_tag.get()) == tag) {
                return d;
            }
        }
        ADD_FAILURE() << "no dynamic entry " << tag;
        return d;
    }
    // The file's word at a virtual address of a load segment.
    ube32 *word(uint32_t vaddr)
    {
        for (unsigned i = 0; i < hdr()->e_phnum; i++) {
            const Elf32_Phdr *p = ph(i);
            if (p->p_type == PT_LOAD && vaddr >= p->p_vaddr && vaddr + 4 <= p->p_vaddr + p->p_filesz) {
                return reinterpret_cast<ube32 *>(file.data() + p->p_offset + (vaddr - p->p_vaddr));
            }
        }
        ADD_FAILURE() << "no file word at " << vaddr;
        return reinterpret_cast<ube32 *>(file.data());
    }
};

TEST(ElfShared, SymbolsSetsAndTheDebuggerList)
{
    bytes file = elftest::read_file(elftest::module_path("shared_module.so"));
    elftest::run_with_kernel([&] {
        ktest::console_capture con;
        linker_file_t lf = nullptr;
        ASSERT_EQ(elftest::load(&link_elf_class, file, "shared_module.so", &lf), 0) << con.text;
        uint32_t base = lf->kaddress;

        // Defined symbols at base + value; an undefined function with a stub address is taken,
        // an undefined object is not.
        c_linker_sym_t sym;
        EXPECT_EQ(elftest::symbol_kva(lf, "module_entry"), base + 0x340);
        EXPECT_EQ(LINKER_LOOKUP_SYMBOL(lf, "kernel_func", &sym), 0);
        EXPECT_EQ(LINKER_LOOKUP_SYMBOL(lf, "bootverbose", &sym), ENOENT);
        EXPECT_EQ(LINKER_LOOKUP_SYMBOL(lf, "no_such_symbol", &sym), ENOENT);

        // Sets: both bounds with non-zero values, else ESRCH.
        void **start = nullptr, **stop = nullptr;
        int count = 0;
        ASSERT_EQ(LINKER_LOOKUP_SET(lf, "some", &start, &stop, &count), 0);
        EXPECT_EQ(elf_ptr_to_kva(start), base + 0x100);
        EXPECT_EQ(elf_ptr_to_kva(stop), base + 0x10c);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(LINKER_LOOKUP_SET(lf, "zero", &start, &stop, &count), ESRCH);
        EXPECT_EQ(LINKER_LOOKUP_SET(lf, "absent", &start, &stop, &count), ESRCH);

        // The full symbol table from the section headers serves the debugger's queries.
        long diff = 0;
        ASSERT_EQ(LINKER_SEARCH_SYMBOL(lf, elf_kva_to_ptr(base + 0x344), &sym, &diff), 0);
        linker_symval_t val;
        ASSERT_EQ(LINKER_SYMBOL_VALUES(lf, sym, &val), 0);
        EXPECT_STREQ(val.name, "module_entry");
        EXPECT_EQ(diff, 4);

        // The debugger's list holds the file until it is unloaded.
        ASSERT_NE(r_debug.r_map, nullptr);
        link_map *last = r_debug.r_map;
        while (last->l_next != nullptr) {
            last = last->l_next;
        }
        EXPECT_STREQ(last->l_name, "shared_module.so");
        EXPECT_EQ(last->l_addr, base);
        EXPECT_EQ(r_debug.r_state, RT_CONSISTENT);
        linker_file_unload(lf, LINKER_UNLOAD_FORCE);
        for (link_map *m = r_debug.r_map; m != nullptr; m = m->l_next) {
            EXPECT_STRNE(m->l_name, "shared_module.so");
        }
        EXPECT_EQ(con.text, "");
    });
}

TEST(ElfShared, RelocatedWordsFollowReadelfsList)
{
    ASSERT_STRNE(TORVA_MIPS_READELF, "") << "install binutils-mips-linux-gnu";
    std::string path = elftest::module_path("shared_pointers.so");
    bytes built = elftest::read_file(path);
    std::vector<listed_reloc> listed = readelf_relocations(path);
    ASSERT_EQ(listed.size(), 3u);

    // The cross linker relocates a shared object's pointers with R_MIPS_REL32, which the class
    // refuses.
    // The same file with each R_MIPS_REL32 made an R_MIPS_32, against its own symbol or (without
    // one) against the local symbol of .data: every word follows the formulas for what readelf
    // lists, each entry applied once whether its symbol is local or the kernel's.
    bytes patched = built;
    elftest::rel32_to_32(patched, 1);
    shared_editor ed{patched};
    std::string patched_path = testing::TempDir() + "shared_pointers_32.so";
    std::ofstream(patched_path, std::ios::binary)
        .write(reinterpret_cast<const char *>(patched.data()), static_cast<std::streamsize>(patched.size()));
    std::vector<listed_reloc> patched_list = readelf_relocations(patched_path);

    elftest::run_with_kernel([&] {
        {
            ktest::console_capture con;
            linker_file_t lf = nullptr;
            EXPECT_EQ(elftest::load(&link_elf_class, built, "shared_pointers.so", &lf), ENOENT);
            EXPECT_NE(con.text.find("kldload: unexpected R_MIPS_REL32 relocation\n"),
                      std::string::npos);
            EXPECT_NE(con.text.find("link_elf: symbol (null) undefined\n"), std::string::npos)
                << con.text;
        }
        ktest::console_capture con;
        linker_file_t lf = nullptr;
        ASSERT_EQ(elftest::load(&link_elf_class, patched, "shared_pointers_32.so", &lf), 0)
            << con.text;
        int checked = 0;
        for (const listed_reloc &r : patched_list) {
            SCOPED_TRACE(r.type + " " + r.symbol);
            if (r.type == "R_MIPS_NONE" && r.offset == 0) {
                continue;
            }
            uint32_t file_word = *ed.word(r.offset);
            uint32_t word = elf_get_word(elf_kva_to_ptr(lf->kaddress + r.offset));
            if (r.type == "R_MIPS_32" && r.symbol == ".data") {
                EXPECT_EQ(word, lf->kaddress + r.value + file_word);
            } else if (r.type == "R_MIPS_32") {
                EXPECT_EQ(word, elftest::symbol_kva(linker_kernel_file, r.symbol.c_str()) + file_word);
            } else {
                EXPECT_EQ(r.type, "R_MIPS_NONE");
                EXPECT_EQ(word, file_word);
            }
            checked++;
        }
        EXPECT_EQ(checked, 2);
        EXPECT_EQ(elftest::symbol_kva(lf, "pointers"), lf->kaddress + 0x102e0);
        linker_file_unload(lf, LINKER_UNLOAD_FORCE);
    });
}

TEST(ElfShared, MalformedFilesAreRefused)
{
    struct malformed {
        const char *what;
        const char *module;
        void (*edit)(shared_editor &);
        int error;
        std::string message;
    };
    auto none = [](shared_editor &) {};
    const malformed cases[] = {
        {"three load segments", "shared_three.so", none, ENOEXEC, "kldload: Too many sections\n"},
        {"a relocatable object", "obj_module.o", none, ENOSYS, ""},
        {"not ELF", "shared_module.so", [](shared_editor &e) { e.file[0] = 0; }, ENOEXEC, ""},
        {"64-bit class", "shared_module.so", [](shared_editor &e) { e.file[EI_CLASS] = 2; },
         ENOEXEC, "kldload: Unsupported file layout\n"},
        {"version", "shared_module.so", [](shared_editor &e) { e.hdr()->e_version = 9; },
         ENOEXEC, "kldload: Unsupported file version\n"},
        {"machine", "shared_module.so", [](shared_editor &e) { e.hdr()->e_machine = 40; },
         ENOEXEC, "kldload: Unsupported machine\n"},
        {"program-header size", "shared_module.so",
         [](shared_editor &e) { e.hdr()->e_phentsize = 33; }, ENOEXEC,
         "kldload: Unreadable program headers\n"},
        {"program headers past the first page", "shared_module.so",
         [](shared_editor &e) { e.hdr()->e_phoff = 4090; }, ENOEXEC,
         "kldload: Unreadable program headers\n"},
        {"an interpreter", "shared_module.so",
         [](shared_editor &e) { e.first(0x6474e551)->p_type = PT_INTERP; }, ENOSYS, ""},
        {"no dynamic section", "shared_module.so",
         [](shared_editor &e) { e.first(PT_DYNAMIC)->p_type = 0; }, ENOEXEC,
         "kldload: Object is not dynamically-linked\n"},
        {"one load segment", "shared_module.so",
         [](shared_editor &e) { e.first(PT_LOAD, 1)->p_type = 0; }, ENOEXEC,
         "kldload: Too few sections\n"},
        {"symbol entry size", "shared_module.so",
         [](shared_editor &e) { e.dyn(DT_SYMENT)->d_val = 20; }, ENOEXEC, ""},
        {"symbol table outside the image", "shared_module.so",
         [](shared_editor &e) { e.dyn(DT_SYMTAB)->d_val = 0x7ffffff0; }, ENOEXEC, ""},
        {"string table outside the image", "shared_module.so",
         [](shared_editor &e) { e.dyn(DT_STRSZ)->d_val = 0x100000; }, ENOEXEC, ""},
        {"hash chains outside the image", "shared_module.so",
         [](shared_editor &e) { e.dyn(DT_HASH)->d_val = e.dyn(DT_HASH)->d_val + 0x20000; },
         ENOEXEC, ""},
        {"a relocation outside the image", "shared_pointers.so",
         [](shared_editor &e) {
             elftest::rel32_to_32(e.file);
             auto *rel = reinterpret_cast<Elf32_Rel *>(e.file.data() + e.dyn(DT_REL)->d_val);
             rel[2].r_offset = 0x7ffffff0;
         },
         ENOEXEC, ""},
        {"PLT relocation kind", "shared_module.so",
         [](shared_editor &e) {
             e.dyn(DT_SYMENT)->d_tag = static_cast<uint32_t>(DT_PLTREL);
             e.dyn(DT_PLTREL)->d_val = 5;
         },
         ENOEXEC, ""},
    };
    elftest::run_with_kernel([&] {
        for (const malformed &c : cases) {
            SCOPED_TRACE(c.what);
            bytes file = elftest::read_file(elftest::module_path(c.module));
            shared_editor ed{file};
            c.edit(ed);
            ktest::console_capture con;
            linker_file_t lf = nullptr;
            EXPECT_EQ(elftest::load(&link_elf_class, file, c.module, &lf), c.error);
            EXPECT_EQ(con.text, c.message);
        }
    });
}

// The boot loader's symbol area for a file: table size, the table, padding, string size, the
// strings, padding; placed in kernel memory, its bounds returned.
std::pair<uint32_t, uint32_t> place_symbols(const bytes &file)
{
    bytes area;
    auto word = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            area.push_back(static_cast<uint8_t>(v >> shift));
        }
    };
    std::vector<elftest::section> sections = elftest::sections_of(file);
    for (const elftest::section &s : sections) {
        if (s.type == SHT_SYMTAB) {
            const elftest::section &strs = sections[s.link];
            for (const elftest::section *part : {&s, &strs}) {
                word(part->size);
                area.insert(area.end(), file.begin() + part->offset,
                            file.begin() + part->offset + part->size);
                area.resize((area.size() + 3) & ~size_t{3});
            }
        }
    }
    uint32_t start = kmem_alloc(kernel_map, static_cast<uint32_t>(area.size()));
    std::memcpy(elf_kva_to_ptr(start), area.data(), area.size());
    return {start, start + static_cast<uint32_t>(area.size())};
}

TEST(ElfShared, PreloadedModules)
{
    bytes file = elftest::read_file(elftest::module_path("shared_pointers.so"));
    elftest::rel32_to_32(file);
    elftest::run_with_kernel([&] {
        elftest::placed_module m = elftest::place(file);
        elftest::placed_module first = elftest::place(file); // the corrupt one's own copy
        std::pair<uint32_t, uint32_t> area = place_symbols(file);
        uint32_t ssym = area.first, esym = area.second;
        elftest::metadata_block md;
        auto module = [&](const char *name, const char *type, bool dynamic, uint32_t end,
                          const elftest::placed_module &at) {
            md.string(MODINFO_NAME, name).string(MODINFO_TYPE, type);
            md.value(MODINFO_ADDR, at.base).value(MODINFO_SIZE, at.size);
            if (dynamic) {
                md.value(MODINFO_METADATA | MODINFOMD_DYNAMIC, at.dynamic);
            }
            md.value(MODINFO_METADATA | MODINFOMD_SSYM, ssym);
            md.value(MODINFO_METADATA | MODINFOMD_ESYM, end);
        };
        module("/boot/modules/corrupt.ko", "elf module", true, ssym + 8, first);
        module("/boot/modules/obj.ko", "elf obj module", true, esym, m);
        module("/boot/modules/nodyn.ko", "elf32 module", false, esym, m);
        module("/boot/modules/good.ko", "elf32 module", true, esym, m);
        md.end();
        preload_metadata = md.data.data();

        linker_file_t lf = nullptr;
        EXPECT_EQ(LINKER_LINK_PRELOAD(&link_elf_class, "/boot/modules/absent.ko", &lf), ENOENT);
        EXPECT_EQ(LINKER_LINK_PRELOAD(&link_elf_class, "/boot/modules/obj.ko", &lf), EFTYPE);
        EXPECT_EQ(LINKER_LINK_PRELOAD(&link_elf_class, "/boot/modules/nodyn.ko", &lf), EINVAL);
        {
            ktest::console_capture con;
            ASSERT_EQ(LINKER_LINK_PRELOAD(&link_elf_class, "/boot/modules/corrupt.ko", &lf), 0);
            ASSERT_EQ(linker_load_dependencies(lf), 0);
            EXPECT_EQ(LINKER_LINK_PRELOAD_FINISH(lf), EINVAL);
            EXPECT_EQ(con.text, "Symbols are corrupt!\n");
            linker_file_unload(lf, LINKER_UNLOAD_FORCE);
        }

        ASSERT_EQ(LINKER_LINK_PRELOAD(&link_elf_class, "/boot/modules/good.ko", &lf), 0);
        ASSERT_EQ(linker_load_dependencies(lf), 0);
        ASSERT_EQ(LINKER_LINK_PRELOAD_FINISH(lf), 0);
        EXPECT_EQ(lf->kaddress, m.base);
        uint32_t pointers = elftest::symbol_kva(lf, "pointers");
        ASSERT_EQ(pointers, m.base + 0x102e0);
        EXPECT_EQ(elf_get_word(elf_kva_to_ptr(pointers + 4)), hw::image_kva(&bootverbose));
        // The loader's symbols serve the debugger: the local "value" is in them only.
        c_linker_sym_t sym;
        long diff = 0;
        ASSERT_EQ(LINKER_SEARCH_SYMBOL(lf, elf_kva_to_ptr(m.base + 0x102d0), &sym, &diff), 0);
        linker_symval_t val;
        ASSERT_EQ(LINKER_SYMBOL_VALUES(lf, sym, &val), 0);
        EXPECT_STREQ(val.name, "value");
        EXPECT_EQ(diff, 0);
        // Unloading a preloaded file deletes its record.
        linker_file_unload(lf, LINKER_UNLOAD_FORCE);
        EXPECT_EQ(preload_search_by_name("/boot/modules/good.ko"), nullptr);
        EXPECT_NE(preload_search_by_name("/boot/modules/obj.ko"), nullptr);
        preload_metadata = nullptr;
    });
}

TEST(ElfKernelFile, SymbolsInTheMadeUpRange)
{
    elftest::run_with_kernel([&] {
        linker_file_t kf = linker_kernel_file;
        uint32_t m = hw::image_kva(reinterpret_cast<const void *>(&torva::preload_search_by_name));
        EXPECT_EQ(elftest::symbol_kva(kf, "preload_search_by_name"), m);
        EXPECT_EQ(elftest::symbol_kva(kf, "bootverbose"), hw::image_kva(&bootverbose));
        c_linker_sym_t sym;
        EXPECT_EQ(LINKER_LOOKUP_SYMBOL(kf, "not_exported_counter", &sym), ENOENT);
        long diff = 0;
        ASSERT_EQ(LINKER_SEARCH_SYMBOL(kf, elf_kva_to_ptr(m + 2), &sym, &diff), 0);
        linker_symval_t val;
        ASSERT_EQ(LINKER_SYMBOL_VALUES(kf, sym, &val), 0);
        EXPECT_STREQ(val.name, "preload_search_by_name");
        EXPECT_EQ(diff, 2);
        EXPECT_EQ(kf->kaddress, 0x80000000u);
        EXPECT_EQ(kf->size, 0x80000000u);
        linker_ctf_t ctf;
        EXPECT_EQ(LINKER_CTF_GET(kf, &ctf), EOPNOTSUPP);
        EXPECT_EQ(ctf.ctftab, nullptr);
        EXPECT_EQ(LINKER_CTF_GET(kf, nullptr), EINVAL);
    });
}

} // namespace
