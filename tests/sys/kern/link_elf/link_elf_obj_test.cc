// The class "elf32_obj" with relocatable modules built by the cross compiler: the image matches
// what the cross linker makes of the same object with every section placed where the class placed
// it; sections keep their alignment, symbols and "set_" sections are found; malformed files,
// undefined and weak symbols are refused with their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "link_elf_test_util.h"
#include "tests/usr/subprocess.h"

namespace {

using namespace torva;
using elftest::bytes;
using elftest::section;

uint32_t roundup(uint32_t v, uint32_t align)
{
    return align <= 1 ? v : (v + align - 1) / align * align;
}

struct placed {
    section s;
    uint32_t addr;
};

// Where the class puts each section: in file order, each at its alignment, from the base.
std::vector<placed> expected_layout(const bytes &file, uint32_t base)
{
    std::vector<placed> out;
    uint32_t at = base;
    for (const section &s : elftest::sections_of(file)) {
        if (s.type == SHT_PROGBITS || s.type == SHT_NOBITS) {
            at = roundup(at, s.align);
            out.push_back({s, at});
            at += s.size;
        }
    }
    return out;
}

std::vector<uint32_t> invoked;
void record_invoke(linker_file_t, uint32_t address)
{
    invoked.push_back(address);
}

TEST(ElfObj, RelocatesLikeTheCrossLinker)
{
    ASSERT_STRNE(TORVA_MIPS_LD, "") << "install binutils-mips-linux-gnu";
    bytes file = elftest::read_file(elftest::module_path("obj_module.o"));
    elftest::run_with_kernel([&] {
        ktest::console_capture con;
        linker_file_t lf = nullptr;
        invoked.clear();
        elf_invoke_hook = record_invoke;
        ASSERT_EQ(elftest::load(&link_elf_obj_class, file, "obj_module.o", &lf), 0) << con.text;
        elf_invoke_hook = nullptr;
        // The constructor section's function is handed over once the module is linked.
        ASSERT_EQ(invoked.size(), 1u);
        EXPECT_EQ(invoked[0], elftest::symbol_kva(lf, "module_ctor"));
        std::vector<placed> layout = expected_layout(file, lf->kaddress);

        // Every section at its alignment, the oversized alignment of .bss included.
        for (const placed &p : layout) {
            if (p.s.name == ".bss") {
                EXPECT_EQ(p.addr % 64, 0u);
            }
        }
        uint32_t text = 0, data = 0, set = 0;
        for (const placed &p : layout) {
            text = p.s.name == ".text" ? p.addr : text;
            data = p.s.name == ".data" ? p.addr : data;
            set = p.s.name == "set_test_set" ? p.addr : set;
        }
        uint32_t ptrs = elftest::symbol_kva(lf, "ptrs");
        uint32_t local_data = elftest::symbol_kva(lf, "local_data");
        EXPECT_TRUE(ptrs >= data && ptrs < data + 32 && local_data >= data && local_data < data + 32);
        uint32_t func = elftest::symbol_kva(lf, "module_func");
        EXPECT_GT(func, text);

        // The cross linker's output for the same placement and kernel symbols.
        std::string out = testing::TempDir() + "obj_module_oracle.elf";
        std::vector<std::string> argv = {TORVA_MIPS_LD, "-EB", "-e", "0", "-o", out};
        for (const placed &p : layout) {
            if (p.s.size != 0) {
                char arg[128];
                snprintf(arg, sizeof(arg), "--section-start=%s=0x%x", p.s.name.c_str(), p.addr);
                argv.push_back(arg);
            }
        }
        for (const char *k : {"preload_search_by_name", "bootverbose"}) {
            char arg[128];
            snprintf(arg, sizeof(arg), "--defsym=%s=0x%x", k,
                     elftest::symbol_kva(linker_kernel_file, k));
            argv.push_back(arg);
        }
        argv.push_back(elftest::module_path("obj_module.o"));
        usrtest::run_result r = usrtest::run(argv);
        ASSERT_TRUE(r.exited && r.status == 0) << r.err << r.failure;
        bytes oracle = elftest::read_file(out);
        std::vector<section> oracle_sections = elftest::sections_of(oracle);

        int compared = 0;
        for (const placed &p : layout) {
            SCOPED_TRACE(p.s.name);
            const auto *image = reinterpret_cast<const uint8_t *>(elf_kva_to_ptr(p.addr));
            if (p.s.type == SHT_NOBITS) {
                EXPECT_EQ(bytes(image, image + p.s.size), bytes(p.s.size, 0));
                continue;
            }
            if (p.s.size == 0 || (p.s.flags & 0x10) != 0) {
                continue; // empty, or strings the cross linker merges
            }
            for (const section &o : oracle_sections) {
                if (o.name == p.s.name) {
                    ASSERT_EQ(o.size, p.s.size);
                    EXPECT_EQ(bytes(image, image + p.s.size),
                              bytes(oracle.begin() + o.offset, oracle.begin() + o.offset + o.size));
                    compared++;
                }
            }
        }
        EXPECT_GE(compared, 6); // .text, .data, .rodata, the sets, .ctors, .pdr

        // The set is its section; the class's queries.
        void **start = nullptr, **stop = nullptr;
        int count = 0;
        ASSERT_EQ(LINKER_LOOKUP_SET(lf, "test_set", &start, &stop, &count), 0);
        EXPECT_EQ(elf_ptr_to_kva(start), set);
        EXPECT_EQ(elf_ptr_to_kva(stop), set + 8);
        EXPECT_EQ(count, 2);
        std::vector<uint32_t> entries = {elf_get_word(start),
                                         elf_get_word(reinterpret_cast<uint8_t *>(start) + 4)};
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (std::vector<uint32_t>{std::min(ptrs, local_data),
                                                  std::max(ptrs, local_data)}));
        EXPECT_EQ(LINKER_LOOKUP_SET(lf, "sysinit_set", &start, &stop, &count), ESRCH);

        std::vector<std::string> functions;
        LINKER_EACH_FUNCTION_NAME(
            lf,
            [](const char *name, void *arg) {
                static_cast<std::vector<std::string> *>(arg)->push_back(name);
                return 0;
            },
            &functions);
        EXPECT_EQ(functions, (std::vector<std::string>{"helper", "module_ctor", "module_func"}));

        c_linker_sym_t sym;
        long diff = 0;
        ASSERT_EQ(LINKER_SEARCH_SYMBOL(lf, elf_kva_to_ptr(func + 8), &sym, &diff), 0);
        linker_symval_t val;
        ASSERT_EQ(LINKER_SYMBOL_VALUES(lf, sym, &val), 0);
        EXPECT_STREQ(val.name, "module_func");
        EXPECT_EQ(diff, 8);
        EXPECT_EQ(LINKER_LOOKUP_SYMBOL(lf, "preload_search_by_name", &sym), ENOENT); // undefined here
        linker_file_unload(lf, LINKER_UNLOAD_FORCE);
        EXPECT_EQ(con.text, "");
    });
}

TEST(ElfObj, UnresolvedSymbolsRefuseTheFile)
{
    struct refusal {
        const char *module;
        std::string message;
    };
    const refusal cases[] = {
        {"missing_module.o", "link_elf_obj: symbol not_exported_counter undefined\n"},
        {"weak_module.o", "link_elf_obj: Weak symbols not supported\n"
                          "link_elf_obj: symbol optional_hook undefined\n"},
    };
    elftest::run_with_kernel([&] {
        for (const refusal &c : cases) {
            SCOPED_TRACE(c.module);
            bytes file = elftest::read_file(elftest::module_path(c.module));
            ktest::console_capture con;
            linker_file_t lf = nullptr;
            EXPECT_EQ(elftest::load(&link_elf_obj_class, file, c.module, &lf), ENOENT);
            EXPECT_EQ(con.text, c.message);
        }
    });
}

// Byte surgery on a relocatable module.
struct object_editor {
    bytes &file;
    Elf32_Ehdr *hdr() { return reinterpret_cast<Elf32_Ehdr *>(file.data()); }
    Elf32_Shdr *sh(unsigned i)
    {
        return reinterpret_cast<Elf32_Shdr *>(file.data() + hdr()->e_shoff) + i;
    }
    int index(const std::string &name)
    {
        std::vector<section> s = elftest::sections_of(file);
        for (size_t i = 0; i < s.size(); i++) {
            if (s[i].name == name) {
                return static_cast<int>(i);
            }
        }
        ADD_FAILURE() << "no section " << name;
        return 0;
    }
};

TEST(ElfObj, MalformedFilesAreRefused)
{
    struct malformed {
        const char *what;
        void (*edit)(object_editor &);
        int error;
        std::string message;
    };
    const malformed cases[] = {
        {"not ELF", [](object_editor &e) { e.file[1] = 'X'; }, ENOEXEC, ""},
        {"shorter than its header", [](object_editor &e) { e.file.resize(40); }, ENOEXEC, ""},
        {"64-bit class", [](object_editor &e) { e.file[EI_CLASS] = 2; }, ENOEXEC,
         "kldload: m.o: Unsupported file layout\n"},
        {"little-endian", [](object_editor &e) { e.file[EI_DATA] = 1; }, ENOEXEC,
         "kldload: m.o: Unsupported file layout\n"},
        {"identification version", [](object_editor &e) { e.file[EI_VERSION] = 2; }, ENOEXEC,
         "kldload: m.o: Unsupported file version\n"},
        {"header version", [](object_editor &e) { e.hdr()->e_version = 0; }, ENOEXEC,
         "kldload: m.o: Unsupported file version\n"},
        {"a shared object", [](object_editor &e) { e.hdr()->e_type = ET_DYN; }, ENOSYS, ""},
        {"another machine", [](object_editor &e) { e.hdr()->e_machine = 3; }, ENOEXEC,
         "kldload: m.o: Unsupported machine\n"},
        {"no symbol table",
         [](object_editor &e) { e.sh(e.index(".symtab"))->sh_type = 0x70000000; }, ENOEXEC,
         "kldload: m.o: file has no valid symbol table\n"},
        {"two symbol tables",
         [](object_editor &e) { e.sh(e.index(".shstrtab"))->sh_type = SHT_SYMTAB; }, ENOEXEC,
         "kldload: m.o: file has no valid symbol table\n"},
        {"symbol strings out of range",
         [](object_editor &e) { e.sh(e.index(".symtab"))->sh_link = 99; }, ENOEXEC,
         "kldload: m.o: file has invalid symbol strings\n"},
        {"symbol strings not a string table",
         [](object_editor &e) { e.sh(e.index(".symtab"))->sh_link = 1; }, ENOEXEC,
         "kldload: m.o: file has invalid symbol strings\n"},
        {"no placed section",
         [](object_editor &e) {
             for (unsigned i = 0; i < e.hdr()->e_shnum; i++) {
                 uint32_t t = e.sh(i)->sh_type;
                 if (t == SHT_PROGBITS || t == SHT_NOBITS) {
                     e.sh(i)->sh_type = 0x70000001;
                 }
             }
         },
         ENOEXEC, "kldload: m.o: file has no contents\n"},
        {"relocations for a section that is not placed",
         [](object_editor &e) {
             e.sh(e.index(".rel.data"))->sh_info = static_cast<uint32_t>(e.index(".symtab"));
         },
         ENOEXEC, "kldload: m.o: lost base for reltab\n"},
        {"a relocation past the end of its section",
         [](object_editor &e) {
             auto *rel = reinterpret_cast<Elf32_Rel *>(e.file.data() +
                                                       e.sh(e.index(".rel.data"))->sh_offset);
             rel->r_offset = e.sh(e.index(".data"))->sh_size - 2;
         },
         ENOEXEC, "kldload: m.o: relocation outside its section\n"},
        {"section contents past the end of the file",
         [](object_editor &e) {
             e.sh(e.index(".data"))->sh_offset = static_cast<uint32_t>(e.file.size()) - 4;
         },
         EINVAL, ""},
    };
    bytes original = elftest::read_file(elftest::module_path("obj_module.o"));
    elftest::run_with_kernel([&] {
        for (const malformed &c : cases) {
            SCOPED_TRACE(c.what);
            bytes file = original;
            object_editor ed{file};
            c.edit(ed);
            ktest::console_capture con;
            linker_file_t lf = nullptr;
            EXPECT_EQ(elftest::load(&link_elf_obj_class, file, "m.o", &lf), c.error);
            EXPECT_EQ(con.text, c.message);
        }
    });
}

} // namespace
