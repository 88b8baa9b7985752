// Helpers of the ELF linker-class tests: module files built by the cross compiler, a booted
// machine with the kernel's own file, and files handed to a class as the boot loader's vnodes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sys/kern/link_elf.h"
#include "sys/sys/elf32.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/module.h"
#include "sys/sys/linker.h"
#include "sys/sys/linker_if.h"
#include "sys/sys/vnode.h"
#include "sys/vm/vm_kern.h"
#include "tests/sys/vm/vm_test_util.h"

namespace elftest {

using bytes = std::vector<uint8_t>;

inline std::string module_path(const std::string &name)
{
    return std::string(TORVA_ELF_MODULES) + "/" + name;
}

inline bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs body on a booted machine with the linker started and an "elf32" record of the kernel's
// symbols as the kernel's file.
inline void run_with_kernel(const std::function<void()> &body)
{
    vmtest::run_booted(1, [&] {
        torva::eventhandler_init();
        torva::module_init();
        torva::linker_init();
        ASSERT_EQ(torva::linker_add_class(&torva::link_elf_class), 0);
        ASSERT_EQ(torva::linker_add_class(&torva::link_elf_obj_class), 0);
        torva::linker_kernel_file = torva::linker_make_file("kernel", &torva::link_elf_class);
        ASSERT_NE(torva::linker_kernel_file, nullptr);
        auto *ef = reinterpret_cast<torva::elf_file_t>(torva::linker_kernel_file);
        torva::link_elf_kernel_file_setup(ef, nullptr);
        ASSERT_EQ(torva::parse_dynamic(ef), 0);
        body();
    });
}

// Loads the bytes as a file of the class, named name.
inline int load(torva::kobj_class *cls, const bytes &file, const char *name,
                torva::linker_file_t *lf)
{
    torva::preload_node node{file.data(), static_cast<uint32_t>(file.size())};
    torva::vnode vn{};
    torva::preload_vnode_init(&vn, &node);
    if (cls == &torva::link_elf_obj_class) {
        return torva::link_elf_obj_load_vnode(cls, name, &vn, nullptr, lf);
    }
    return torva::link_elf_load_vnode(cls, name, &vn, nullptr, lf);
}

// The kernel address of a symbol of a file, or 0.
inline uint32_t symbol_kva(torva::linker_file_t lf, const char *name)
{
    torva::c_linker_sym_t sym;
    torva::linker_symval_t val;
    if (LINKER_LOOKUP_SYMBOL(lf, name, &sym) != 0 || LINKER_SYMBOL_VALUES(lf, sym, &val) != 0) {
        return 0;
    }
    return torva::elf_ptr_to_kva(val.value);
}

// A file's section headers and names, read on the host.
struct section {
    std::string name;
    uint32_t type, flags, addr, offset, size, align, link, info;
};

inline std::vector<section> sections_of(const bytes &file)
{
    std::vector<section> out;
    const auto *eh = reinterpret_cast<const torva::Elf32_Ehdr *>(file.data());
    const auto *sh = reinterpret_cast<const torva::Elf32_Shdr *>(file.data() + eh->e_shoff);
    const auto &names = sh[eh->e_shstrndx.get()];
    for (unsigned i = 0; i < eh->e_shnum; i++) {
        const char *n = reinterpret_cast<const char *>(file.data() + names.sh_offset + sh[i].sh_name);
        out.push_back({n, sh[i].sh_type, sh[i].sh_flags, sh[i].sh_addr, sh[i].sh_offset,
                       sh[i].sh_size, sh[i].sh_addralign, sh[i].sh_link, sh[i].sh_info});
    }
    return out;
}

// The file with each R_MIPS_REL32 entry of its dynamic relocations made an R_MIPS_32 against the
// same symbol; one without a symbol becomes R_MIPS_NONE, or with local_sym non-zero an R_MIPS_32
// against that (local) dynamic symbol. The relocation table lies in the first load segment, whose
// addresses are its file offsets.
inline void rel32_to_32(bytes &file, uint32_t local_sym = 0)
{
    const auto *eh = reinterpret_cast<const torva::Elf32_Ehdr *>(file.data());
    const auto *ph = reinterpret_cast<const torva::Elf32_Phdr *>(file.data() + eh->e_phoff);
    uint32_t rel = 0, relsz = 0;
    for (unsigned i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type != torva::PT_DYNAMIC) {
            continue;
        }
        const auto *d = reinterpret_cast<const torva::Elf32_Dyn *>(file.data() + ph[i].p_offset);
        for (; d->d_tag != 0; d++) {
            rel = static_cast<int32_t>(d->d_tag.get()) == torva::DT_REL ? d->d_val.get() : rel;
            relsz = static_cast<int32_t>(d->d_tag.get()) == torva::DT_RELSZ ? d->d_val.get() : relsz;
        }
    }
    auto *r = reinterpret_cast<torva::Elf32_Rel *>(file.data() + rel);
    for (unsigned i = 0; i < relsz / sizeof(torva::Elf32_Rel); i++) {
        if (torva::ELF_R_TYPE(r[i].r_info) == torva::R_MIPS_REL32) {
            uint32_t sym = torva::ELF_R_SYM(r[i].r_info);
            if (sym == 0 && local_sym != 0) {
                r[i].r_info = torva::ELF_R_INFO(local_sym, torva::R_MIPS_32);
            } else {
                r[i].r_info = torva::ELF_R_INFO(sym, sym != 0 ? torva::R_MIPS_32 : torva::R_MIPS_NONE);
            }
        }
    }
}

// The boot loader's records: big-endian headers, data padded to 4.
struct metadata_block {
    bytes data;
    void word(uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8) {
            data.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    metadata_block &record(uint32_t type, const void *p, uint32_t len)
    {
        word(type);
        word(len);
        data.insert(data.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + len);
        while (data.size() % 4 != 0) {
            data.push_back(0);
        }
        return *this;
    }
    metadata_block &string(uint32_t type, const std::string &s)
    {
        return record(type, s.c_str(), static_cast<uint32_t>(s.size() + 1));
    }
    metadata_block &value(uint32_t type, uint32_t v)
    {
        torva::ube32 be;
        be = v;
        return record(type, &be, 4);
    }
    metadata_block &end()
    {
        word(0);
        word(0);
        return *this;
    }
};

// A shared object placed as the boot loader places it: each load segment at base + its address.
struct placed_module {
    uint32_t base = 0, size = 0, dynamic = 0, entry = 0;
};

inline placed_module place(const bytes &file)
{
    const auto *eh = reinterpret_cast<const torva::Elf32_Ehdr *>(file.data());
    const auto *ph = reinterpret_cast<const torva::Elf32_Phdr *>(file.data() + eh->e_phoff);
    placed_module m;
    for (unsigned i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type == torva::PT_LOAD) {
            m.size = std::max<uint32_t>(m.size, ph[i].p_vaddr + ph[i].p_memsz);
        } else if (ph[i].p_type == torva::PT_DYNAMIC) {
            m.dynamic = ph[i].p_vaddr;
        }
    }
    m.base = torva::kmem_alloc(torva::kernel_map, m.size);
    for (unsigned i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type == torva::PT_LOAD) {
            std::memcpy(torva::elf_kva_to_ptr(m.base + ph[i].p_vaddr), file.data() + ph[i].p_offset,
                        ph[i].p_filesz);
        }
    }
    return m;
}

} // namespace elftest
