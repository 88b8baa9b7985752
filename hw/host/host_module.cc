// Host-native kernel modules and handed-over files.
//
// A module is opened with dlopen on a host thread; its symbols are read from its dynamic symbol
// table in memory (with the table's size from the hash section), and its linker sets through the
// function torva_module_set that every host module carries (sys/kern/link_host_sets.cc). The
// kernel image's own exported symbols are read the same way from the program's dynamic section.
#include "hw/host_module.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "hw/console.h"
#include "hw/host/host_module.h"
#include "hw/image.h"

namespace hw {

struct host_module {
    std::string path;
    void *handle = nullptr; // null for the kernel image
    char *base = nullptr;
    size_t size = 0;
    uint32_t kva = 0;
    std::vector<std::string> names;
    std::vector<host_symbol> symbols; // in address order
    std::unordered_map<std::string, size_t> by_name;
    int (*sets)(const char *, void ***, void ***) = nullptr;
};

namespace {

// Modules are made on host threads and read on CPU threads: the registry's lock is only held
// to find or add an entry, never across host I/O on a CPU thread.
std::mutex registry_mutex;
std::map<std::string, std::unique_ptr<host_module>> modules;
std::unique_ptr<host_module> kernel_image;
std::map<std::string, std::vector<uint8_t>> listed;
uint32_t next_kva = 0;

constexpr uint32_t MODULE_KVA_ALIGN = 0x10000;

// The kernel's name of a symbol: "_ZN5torva<n><name>E..." is name; others stand as they are.
std::string visible_name(const char *raw)
{
    constexpr const char prefix[] = "_ZN5torva";
    constexpr size_t prefix_len = sizeof(prefix) - 1;
    if (std::strncmp(raw, prefix, prefix_len) != 0) {
        return raw;
    }
    const char *p = raw + prefix_len;
    if (std::isdigit(static_cast<unsigned char>(*p)) == 0) {
        return raw;
    }
    size_t n = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) != 0) {
        n = n * 10 + static_cast<size_t>(*p - '0');
        p++;
    }
    if (strnlen(p, n + 1) < n + 1 || p[n] != 'E') {
        return raw;
    }
    return std::string(p, n);
}

// The number of entries of a dynamic symbol table, from its GNU hash section.
size_t gnu_hash_count(const uint32_t *hash)
{
    uint32_t nbuckets = hash[0];
    uint32_t symoffset = hash[1];
    uint32_t bloom_size = hash[2];
    const auto *buckets = reinterpret_cast<const uint32_t *>(
        reinterpret_cast<const ElfW(Addr) *>(hash + 4) + bloom_size);
    const uint32_t *chain = buckets + nbuckets;
    uint32_t last = 0;
    for (uint32_t i = 0; i < nbuckets; i++) {
        last = std::max(last, buckets[i]);
    }
    if (last < symoffset) {
        return symoffset;
    }
    while ((chain[last - symoffset] & 1) == 0) {
        last++;
    }
    return last + 1;
}

struct phdr_match {
    const char *name; // the object's name as the dynamic loader has it; null for the program
    ElfW(Addr) addr;
    host_module *m;
    bool found;
};

void read_object(host_module &m, const dl_phdr_info &info, bool bounds)
{
    ElfW(Addr) lo = ~ElfW(Addr){0};
    ElfW(Addr) hi = 0;
    const ElfW(Dyn) *dyn = nullptr;
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info.dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            lo = std::min(lo, ph.p_vaddr);
            hi = std::max(hi, ph.p_vaddr + ph.p_memsz);
        } else if (ph.p_type == PT_DYNAMIC) {
            dyn = reinterpret_cast<const ElfW(Dyn) *>(info.dlpi_addr + ph.p_vaddr);
        }
    }
    if (bounds && lo < hi) {
        m.base = reinterpret_cast<char *>(info.dlpi_addr + lo);
        m.size = hi - lo;
    }
    if (dyn == nullptr) {
        return;
    }
    // The loader may have relocated the table addresses in place.
    auto at = [&](ElfW(Addr) v) { return v >= info.dlpi_addr ? v : info.dlpi_addr + v; };
    const ElfW(Sym) *symtab = nullptr;
    const char *strtab = nullptr;
    size_t count = 0;
    for (const ElfW(Dyn) *d = dyn; d->d_tag != DT_NULL; d++) {
        switch (d->d_tag) {
        case DT_SYMTAB:
            symtab = reinterpret_cast<const ElfW(Sym) *>(at(d->d_un.d_ptr));
            break;
        case DT_STRTAB:
            strtab = reinterpret_cast<const char *>(at(d->d_un.d_ptr));
            break;
        case DT_HASH:
            count = reinterpret_cast<const uint32_t *>(at(d->d_un.d_ptr))[1];
            break;
        case DT_GNU_HASH:
            if (count == 0) {
                count = gnu_hash_count(reinterpret_cast<const uint32_t *>(at(d->d_un.d_ptr)));
            }
            break;
        default:
            break;
        }
    }
    if (symtab == nullptr || strtab == nullptr) {
        return;
    }
    struct raw {
        size_t name;
        char *value;
        size_t size;
        bool function;
    };
    std::vector<raw> found;
    auto in_bounds = [&](uintptr_t v) {
        auto b = reinterpret_cast<uintptr_t>(m.base);
        return v >= b && v - b < m.size;
    };
    for (size_t i = 1; i < count; i++) {
        const ElfW(Sym) &s = symtab[i];
        unsigned type = ELF64_ST_TYPE(s.st_info);
        if (s.st_shndx == SHN_UNDEF || (type != STT_FUNC && type != STT_OBJECT)) {
            continue;
        }
        uintptr_t value = info.dlpi_addr + s.st_value;
        if (!in_bounds(value)) {
            continue;
        }
        m.names.push_back(visible_name(strtab + s.st_name));
        found.push_back(
            {m.names.size() - 1, reinterpret_cast<char *>(value), s.st_size, type == STT_FUNC});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const raw &a, const raw &b) { return a.value < b.value; });
    for (const raw &r : found) {
        m.symbols.push_back({m.names[r.name].c_str(), r.value, r.size, r.function});
    }
    for (size_t i = 0; i < m.symbols.size(); i++) {
        m.by_name.emplace(m.symbols[i].name, i);
    }
}

int match_object(dl_phdr_info *info, size_t, void *arg)
{
    auto *match = static_cast<phdr_match *>(arg);
    bool program = match->name == nullptr;
    if (program ? (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0')
                : (info->dlpi_addr == match->addr && info->dlpi_name != nullptr &&
                   std::strcmp(info->dlpi_name, match->name) == 0)) {
        read_object(*match->m, *info, !program);
        match->found = true;
        return 1;
    }
    return 0;
}

[[noreturn]] void refuse(const std::string &text)
{
    machine_panic(text.c_str());
}

uint32_t place(size_t size)
{
    if (next_kva == 0) {
        next_kva = (image_kva_end() + MODULE_KVA_ALIGN - 1) & ~(MODULE_KVA_ALIGN - 1);
    }
    uint64_t span =
        (static_cast<uint64_t>(size) + MODULE_KVA_ALIGN - 1) & ~uint64_t{MODULE_KVA_ALIGN - 1};
    if (next_kva + span > uint64_t{IMAGE_KVA_LIMIT} + 1) {
        refuse("host modules: no room left in the kernel address range");
    }
    uint32_t kva = next_kva;
    next_kva = static_cast<uint32_t>(next_kva + span);
    return kva;
}

} // namespace

void host_module_open(const std::string &kernel_path, const std::string &host_path)
{
    std::lock_guard<std::mutex> hold(registry_mutex);
    if (modules.count(kernel_path) != 0) {
        return;
    }
    void *handle = dlopen(host_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        refuse("host modules: cannot open " + host_path + ": " + (why != nullptr ? why : "?"));
    }
    link_map *lm = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr) {
        refuse("host modules: no link map for " + host_path);
    }
    auto m = std::make_unique<host_module>();
    m->path = kernel_path;
    m->handle = handle;
    phdr_match match{lm->l_name, lm->l_addr, m.get(), false};
    dl_iterate_phdr(match_object, &match);
    if (!match.found || m->size == 0) {
        refuse("host modules: cannot find the program headers of " + host_path);
    }
    auto *sets = reinterpret_cast<int (*)(const char *, void ***, void ***)>(
        dlsym(handle, "torva_module_set"));
    Dl_info where{};
    if (sets != nullptr && dladdr(reinterpret_cast<void *>(sets), &where) != 0 &&
        where.dli_fbase == reinterpret_cast<void *>(lm->l_addr)) {
        m->sets = sets;
    }
    m->kva = place(m->size);
    modules.emplace(kernel_path, std::move(m));
}

void list_file(const std::string &kernel_path, const std::string &host_path, bool is_module)
{
    std::ifstream in(host_path, std::ios::binary);
    if (!in) {
        refuse("handed-over files: cannot read " + host_path);
    }
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
    {
        std::lock_guard<std::mutex> hold(registry_mutex);
        listed[kernel_path] = std::move(bytes);
    }
    if (is_module) {
        host_module_open(kernel_path, host_path);
    }
}

bool listed_file_find(const char *path, const uint8_t **data, uint32_t *size)
{
    std::lock_guard<std::mutex> hold(registry_mutex);
    auto it = listed.find(path);
    if (it == listed.end()) {
        return false;
    }
    *data = it->second.data();
    *size = static_cast<uint32_t>(it->second.size());
    return true;
}

host_module *host_module_find(const char *path)
{
    std::lock_guard<std::mutex> hold(registry_mutex);
    auto it = modules.find(path);
    return it == modules.end() ? nullptr : it->second.get();
}

host_module *host_module_kernel()
{
    std::lock_guard<std::mutex> hold(registry_mutex);
    if (kernel_image == nullptr) {
        auto m = std::make_unique<host_module>();
        m->path = "kernel";
        m->kva = IMAGE_KVA_BASE;
        m->base = static_cast<char *>(image_ptr(IMAGE_KVA_BASE));
        m->size = image_kva_end() - IMAGE_KVA_BASE;
        phdr_match match{nullptr, 0, m.get(), false};
        dl_iterate_phdr(match_object, &match);
        kernel_image = std::move(m);
    }
    return kernel_image.get();
}

char *host_module_base(const host_module *m)
{
    return m->base;
}

size_t host_module_size(const host_module *m)
{
    return m->size;
}

uint32_t host_module_kva(const host_module *m)
{
    return m->kva;
}

const host_symbol *host_module_lookup(const host_module *m, const char *name)
{
    auto it = m->by_name.find(name);
    return it == m->by_name.end() ? nullptr : &m->symbols[it->second];
}

const host_symbol *host_module_search(const host_module *m, const void *address)
{
    auto *a = static_cast<const char *>(address);
    auto it = std::upper_bound(m->symbols.begin(), m->symbols.end(), a,
                               [](const char *v, const host_symbol &s) { return v < s.value; });
    if (it == m->symbols.begin()) {
        return nullptr;
    }
    return &*(it - 1);
}

bool host_module_owns(const host_module *m, const host_symbol *sym)
{
    return !m->symbols.empty() && sym >= m->symbols.data() &&
           sym < m->symbols.data() + m->symbols.size();
}

size_t host_module_count(const host_module *m)
{
    return m->symbols.size();
}

const host_symbol *host_module_symbol(const host_module *m, size_t index)
{
    return index < m->symbols.size() ? &m->symbols[index] : nullptr;
}

bool host_module_set(const host_module *m, const char *name, void ***start, void ***stop)
{
    if (m->sets == nullptr) {
        return false;
    }
    return m->sets(name, start, stop) == 0;
}

} // namespace hw
