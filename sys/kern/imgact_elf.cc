// The ELF image activator: recognises static 32-bit big-endian MIPS executables, chooses their
// brand and loads their segments into a fresh address space.
//
// Stand-in until files exist: the image is a byte buffer, whose pages an anonymous object holds
// in place of the file's own object (segments map it copy-on-write), a program that names an
// interpreter is refused (there is no file to load it from), and there is no big-TLB support, no
// brand registration and no size limit check.
#include "hw/memory.h"
#include "sys/kern/subr_param.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/elf32.h"
#include "sys/sys/errno.h"
#include "sys/sys/imgact.h"
#include "sys/sys/malloc.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sf_buf.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vmspace.h"

namespace torva {

namespace {

struct brand_info {
    int32_t brand;
    int32_t machine;
    const char *compat_3_brand;
    const char *emul_path;
    const char *interp_path;
    sysentvec *sysvec;
    const char *interp_newpath;
};

constinit brand_info nimbrel_brand_info = {9, EM_MIPS, "Nimbrel", nullptr,
                                           "/libexec/ld-elf.so.1", &elf32_nimbrel_sysvec, nullptr};
constinit brand_info nimbrel_brand_oinfo = {9,       EM_MIPS, "Nimbrel", nullptr,
                                            "/usr/libexec/ld-elf.so.1", &elf32_nimbrel_sysvec,
                                            nullptr};

constexpr int MAX_BRANDS = 8;
constinit brand_info *elf_brand_list[MAX_BRANDS] = {&nimbrel_brand_info, &nimbrel_brand_oinfo};
constinit int elf32_fallback_brand = 9;

constexpr uint32_t FIRST_PAGE = 4096;
constexpr uint32_t INTERP_MAX = 1024;
constexpr int AUXARGS_WORDS = 9;

// The auxiliary arguments the fix-up writes to the stack.
struct elf_auxargs {
    int32_t execfd;
    uint32_t phdr;
    uint32_t phent;
    uint32_t phnum;
    uint32_t pagesz;
    uint32_t base;
    uint32_t flags;
    uint32_t entry;
    int32_t trace;
};

bool starts_with(const uint8_t *bytes, size_t len, const char *s)
{
    for (size_t i = 0; s[i] != '\0'; i++) {
        if (i >= len || bytes[i] != static_cast<uint8_t>(s[i])) {
            return false;
        }
    }
    return true;
}

bool same_string(const uint8_t *bytes, size_t len, const char *s)
{
    size_t n = 0;
    while (s[n] != '\0') {
        n++;
    }
    // The path in the file ends with its terminator.
    return n + 1 == len && starts_with(bytes, len, s) && bytes[n] == 0;
}

const brand_info *choose_brand(const Elf32_Ehdr &hdr, const uint8_t *interp, size_t interp_len)
{
    uint16_t machine = hdr.e_machine;
    for (brand_info *bi : elf_brand_list) {
        if (bi != nullptr && machine == bi->machine &&
            (hdr.e_ident[EI_OSABI] == bi->brand ||
             starts_with(&hdr.e_ident[EI_BRAND], sizeof(hdr.e_ident) - EI_BRAND,
                         bi->compat_3_brand))) {
            return bi;
        }
    }
    if (interp != nullptr) {
        for (brand_info *bi : elf_brand_list) {
            if (bi != nullptr && machine == bi->machine &&
                same_string(interp, interp_len, bi->interp_path)) {
                return bi;
            }
        }
    }
    for (brand_info *bi : elf_brand_list) {
        if (bi != nullptr && machine == bi->machine && bi->brand == elf32_fallback_brand) {
            return bi;
        }
    }
    return nullptr;
}

uint32_t page_down(uint32_t a)
{
    return a & ~PAGE_MASK;
}

uint64_t page_up(uint64_t a)
{
    return (a + PAGE_MASK) & ~static_cast<uint64_t>(PAGE_MASK);
}

// The program file's pages, as the file's own object would hold them: an anonymous object with
// the image's bytes (the last page zero beyond the end of the file). One reference, the caller's.
vm_object *image_object(const exec_image *imgp)
{
    uint64_t pages = page_up(imgp->image_size) / PAGE_SIZE;
    vm_object *object = vm_object_allocate(OBJT_DEFAULT, pages);
    for (uint64_t i = 0; i < pages; i++) {
        VM_OBJECT_LOCK(object);
        vm_page *m;
        while ((m = vm_page_alloc(object, i, VM_ALLOC_NORMAL)) == nullptr) {
            VM_OBJECT_UNLOCK(object);
            vm_wait();
            VM_OBJECT_LOCK(object);
        }
        VM_OBJECT_UNLOCK(object);
        size_t at = static_cast<size_t>(i) * PAGE_SIZE;
        size_t n = imgp->image_size - at < PAGE_SIZE ? imgp->image_size - at : PAGE_SIZE;
        sf_buf *sf = sf_buf_alloc(m, 0);
        auto *dst = static_cast<uint8_t *>(hw::kva_to_host(sf_buf_kva(sf)));
        __builtin_memcpy(dst, imgp->image_header + at, n);
        __builtin_memset(dst + n, 0, PAGE_SIZE - n);
        sf_buf_free(sf);
        VM_OBJECT_LOCK(object);
        m->valid_bits = VM_PAGE_BITS_ALL;
        mtx_lock(&vm_page_queue_mtx);
        vm_page_wakeup(m);
        vm_page_activate(m);
        mtx_unlock(&vm_page_queue_mtx);
        VM_OBJECT_UNLOCK(object);
    }
    return object;
}

void *uaddr(uint32_t va)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(va));
}

// Anonymous memory over the whole pages of [start, end), then (with the file) the file's bytes
// at offset copied to start. The insertion may find the page mapped by the segment before,
// whose page then receives the bytes.
int elf32_map_partial(vm_map *map, const exec_image *imgp, bool file, uint64_t offset,
                      uint32_t start, uint32_t end)
{
    vm_map_lock(map);
    vm_map_insert(map, nullptr, 0, page_down(start), static_cast<uint32_t>(page_up(end)), VMP_ALL,
                  VMP_ALL, 0);
    vm_map_unlock(map);
    if (file && copyout(imgp->image_header + offset, uaddr(start), end - start) != 0) {
        return VMR_FAILURE;
    }
    return VMR_OK;
}

// Maps [start, end) of the object at offset (anonymous memory without an object).
int elf32_map_insert(vm_map *map, const exec_image *imgp, vm_object *object, uint64_t offset,
                     uint32_t start, uint32_t end, uint8_t prot, int cow)
{
    bool file = object != nullptr;
    if (start != page_down(start)) {
        auto next = static_cast<uint32_t>(page_up(start));
        int rv = elf32_map_partial(map, imgp, file, offset, start, next);
        if (rv != VMR_OK) {
            return rv;
        }
        offset += next - start;
        start = next;
    }
    if (end != page_down(end)) {
        int rv = elf32_map_partial(map, imgp, file, offset + (page_down(end) - start),
                                   page_down(end), end);
        if (rv != VMR_OK) {
            return rv;
        }
        end = page_down(end);
    }
    if (end <= start) {
        return VMR_OK;
    }
    if ((offset & PAGE_MASK) == 0) {
        vm_object_reference(object);
        vm_map_lock(map);
        int rv = vm_map_insert(map, object, offset, start, end, prot, VMP_ALL, cow);
        vm_map_unlock(map);
        if (rv != VMR_OK) {
            vm_object_deallocate(object);
        }
        return rv;
    }
    // The file's bytes do not line up with pages: anonymous memory with copies of them.
    vm_map_lock(map);
    int rv = vm_map_insert(map, nullptr, 0, start, end, prot | VMP_WRITE, VMP_ALL, 0);
    vm_map_unlock(map);
    if (rv != VMR_OK) {
        return rv;
    }
    if (file && copyout(imgp->image_header + offset, uaddr(start), end - start) != 0) {
        return VMR_FAILURE;
    }
    return VMR_OK;
}

// Maps a segment: the file-backed pages copy-on-write over the program's object, the rest
// anonymous, the file bytes of the page where they end copied into it.
int elf32_load_section(vmspace *vm, exec_image *imgp, vm_object *object, uint32_t offset,
                       uint32_t vaddr, uint32_t memsz, uint32_t filesz, uint8_t prot)
{
    if (static_cast<uint64_t>(offset) + filesz > imgp->image_size || filesz > memsz) {
        uprintf("elf_load_section: truncated ELF file\n");
        return ENOEXEC;
    }
    vm_map *map = &vm->vm_map;
    uint64_t file_end = static_cast<uint64_t>(offset) + filesz;
    uint32_t map_addr = page_down(vaddr);
    uint64_t file_addr = page_down(offset);
    uint64_t map_len = (memsz > filesz ? file_end & ~uint64_t{PAGE_MASK} : page_up(file_end)) -
                       file_addr;
    if (map_len != 0) {
        int cow = INS_COPY_ON_WRITE | INS_PREFAULT | ((prot & VMP_WRITE) != 0 ? 0 : INS_NOCORE);
        if (elf32_map_insert(map, imgp, object, file_addr, map_addr,
                             static_cast<uint32_t>(map_addr + map_len), prot, cow) != VMR_OK) {
            return EINVAL;
        }
    }
    if (memsz == filesz) {
        return 0;
    }
    uint32_t copy_len = static_cast<uint32_t>(file_end & PAGE_MASK);
    map_addr = page_down(vaddr + filesz);
    uint64_t anon_len = page_up(static_cast<uint64_t>(vaddr) + memsz) - map_addr;
    if (anon_len != 0 &&
        elf32_map_insert(map, imgp, nullptr, 0, map_addr,
                         static_cast<uint32_t>(map_addr + anon_len), VMP_ALL, 0) != VMR_OK) {
        return EINVAL;
    }
    if (copy_len != 0) {
        int error = copyout(imgp->image_header + (file_end - copy_len), uaddr(map_addr), copy_len);
        if (error != 0) {
            return error;
        }
    }
    vm_map_protect(map, map_addr, static_cast<uint32_t>(map_addr + anon_len), prot, false);
    return 0;
}

bool read_phdr(const exec_image *imgp, uint32_t phoff, int i, Elf32_Phdr *ph)
{
    uint64_t at = static_cast<uint64_t>(phoff) + static_cast<uint64_t>(i) * sizeof(Elf32_Phdr);
    if (at + sizeof(Elf32_Phdr) > imgp->image_size) {
        return false;
    }
    __builtin_memcpy(ph, imgp->image_header + at, sizeof(Elf32_Phdr));
    return true;
}

} // namespace

int elf32_check_header(const uint8_t *hdr, size_t len)
{
    if (len < sizeof(Elf32_Ehdr)) {
        return ENOEXEC;
    }
    Elf32_Ehdr h;
    __builtin_memcpy(&h, hdr, sizeof(h));
    if (h.e_ident[0] != 0x7f || h.e_ident[1] != 'E' || h.e_ident[2] != 'L' ||
        h.e_ident[3] != 'F' || h.e_ident[EI_CLASS] != ELFCLASS32 ||
        h.e_ident[EI_DATA] != ELFDATA2MSB || h.e_ident[EI_VERSION] != EV_CURRENT ||
        h.e_phentsize != sizeof(Elf32_Phdr) || h.e_version != EV_CURRENT) {
        return ENOEXEC;
    }
    for (brand_info *bi : elf_brand_list) {
        if (bi != nullptr && bi->machine == h.e_machine) {
            return 0;
        }
    }
    return ENOEXEC;
}

int exec_elf32_imgact(exec_image *imgp)
{
    const uint8_t *file = imgp->image_header;
    if (elf32_check_header(file, imgp->image_size) != 0) {
        return -1;
    }
    Elf32_Ehdr hdr;
    __builtin_memcpy(&hdr, file, sizeof(hdr));
    if (hdr.e_type != ET_EXEC && hdr.e_type != ET_DYN) {
        return -1;
    }
    uint32_t phoff = hdr.e_phoff;
    int phnum = hdr.e_phnum;
    if (phoff > FIRST_PAGE ||
        static_cast<uint64_t>(phoff) + static_cast<uint64_t>(phnum) * sizeof(Elf32_Phdr) >
            FIRST_PAGE ||
        static_cast<uint64_t>(phoff) + static_cast<uint64_t>(phnum) * sizeof(Elf32_Phdr) >
            imgp->image_size) {
        return ENOEXEC;
    }
    const uint8_t *interp = nullptr;
    size_t interp_len = 0;
    for (int i = 0; i < phnum; i++) {
        Elf32_Phdr ph;
        read_phdr(imgp, phoff, i, &ph);
        if (ph.p_type == PT_INTERP) {
            if (ph.p_filesz > INTERP_MAX ||
                static_cast<uint64_t>(ph.p_offset) + ph.p_filesz > FIRST_PAGE ||
                static_cast<uint64_t>(ph.p_offset) + ph.p_filesz > imgp->image_size) {
                return ENOEXEC;
            }
            interp = file + static_cast<uint32_t>(ph.p_offset);
            interp_len = ph.p_filesz;
            break;
        }
    }
    const brand_info *brand = choose_brand(hdr, interp, interp_len);
    if (brand == nullptr) {
        uprintf("ELF binary type \"%u\" not known.\n", hdr.e_ident[EI_OSABI]);
        return ENOEXEC;
    }
    if (hdr.e_type == ET_DYN && brand->brand != 3) {
        return ENOEXEC;
    }
    if (interp != nullptr) {
        // No file system to load the interpreter from.
        return ENOEXEC;
    }
    int error = exec_new_vmspace(imgp, brand->sysvec);
    if (error != 0) {
        return error;
    }
    imgp->sysent = brand->sysvec;
    vmspace *vm = imgp->proc->p_vmspace;
    vm_object *object = image_object(imgp);
    uint32_t entry = hdr.e_entry;
    uint32_t phdr_addr = 0;
    uint32_t text_addr = 0, text_size = 0, data_addr = 0, data_size = 0;
    bool have_text = false, have_data = false;
    for (int i = 0; i < phnum; i++) {
        Elf32_Phdr ph;
        read_phdr(imgp, phoff, i, &ph);
        if (ph.p_type == PT_LOAD) {
            uint8_t prot = ((ph.p_flags & PF_R) != 0 ? VMP_READ : 0) |
                           ((ph.p_flags & PF_W) != 0 ? VMP_WRITE : 0) |
                           ((ph.p_flags & PF_X) != 0 ? VMP_EXECUTE : 0);
            error = elf32_load_section(vm, imgp, object, ph.p_offset, ph.p_vaddr, ph.p_memsz,
                                       ph.p_filesz, prot);
            if (error != 0) {
                vm_object_deallocate(object);
                return error;
            }
            if (ph.p_offset == 0 &&
                static_cast<uint64_t>(phoff) + static_cast<uint64_t>(phnum) * sizeof(Elf32_Phdr) <=
                    ph.p_filesz) {
                phdr_addr = phoff + ph.p_vaddr;
            }
            uint32_t start = page_down(ph.p_vaddr);
            auto size = static_cast<uint32_t>(
                page_up(static_cast<uint64_t>(ph.p_vaddr) + ph.p_memsz) - start);
            if (entry >= ph.p_vaddr && entry - ph.p_vaddr < ph.p_memsz) {
                text_addr = start;
                text_size = size;
                have_text = true;
            } else {
                data_addr = start;
                data_size = size;
                have_data = true;
            }
        } else if (ph.p_type == PT_PHDR) {
            phdr_addr = ph.p_vaddr;
        }
    }
    if (!have_data && have_text) {
        data_addr = text_addr;
        data_size = text_size;
    }
    vm_object_deallocate(object);
    vm->vm_tsize = static_cast<int32_t>(text_size / PAGE_SIZE);
    vm->vm_taddr = text_addr;
    vm->vm_dsize = static_cast<int32_t>(data_size / PAGE_SIZE);
    vm->vm_daddr = data_addr;
    auto base = static_cast<uint32_t>(
        page_up(static_cast<uint64_t>(data_addr) + static_cast<uint32_t>(maxdsiz)));
    imgp->entry_addr = entry;
    auto *aux = static_cast<elf_auxargs *>(malloc(sizeof(elf_auxargs), M_TEMP, M_WAITOK));
    static_assert(sizeof(elf_auxargs) == AUXARGS_WORDS * 4);
    aux->execfd = -1;
    aux->phdr = phdr_addr;
    aux->phent = sizeof(Elf32_Phdr);
    aux->phnum = static_cast<uint32_t>(phnum);
    aux->pagesz = PAGE_SIZE;
    aux->base = base;
    aux->flags = 0;
    aux->entry = entry;
    aux->trace = 0;
    imgp->auxargs = aux;
    imgp->interpreted = 0;
    return 0;
}

int elf32_nimbrel_fixup(uint32_t *stack, exec_image *imgp)
{
    auto *aux = static_cast<elf_auxargs *>(imgp->auxargs);
    exec_args *args = imgp->args;
    uint32_t base = *stack;
    uint32_t pos = base + 4 * static_cast<uint32_t>(args->argc + args->envc + 2);
    auto put = [&](uint32_t tag, uint32_t value) {
        suword32(reinterpret_cast<void *>(static_cast<uintptr_t>(pos)), static_cast<int32_t>(tag));
        suword32(reinterpret_cast<void *>(static_cast<uintptr_t>(pos + 4)),
                 static_cast<int32_t>(value));
        pos += 8;
    };
    if (aux->trace != 0) {
        put(AT_DEBUG, 1);
    }
    if (aux->execfd != -1) {
        put(AT_EXECFD, static_cast<uint32_t>(aux->execfd));
    }
    put(AT_PHDR, aux->phdr);
    put(AT_PHENT, aux->phent);
    put(AT_PHNUM, aux->phnum);
    put(AT_PAGESZ, aux->pagesz);
    put(AT_FLAGS, aux->flags);
    put(AT_ENTRY, aux->entry);
    put(AT_BASE, aux->base);
    put(AT_NULL, 0);
    free(aux, M_TEMP);
    imgp->auxargs = nullptr;
    base -= 4;
    suword32(reinterpret_cast<void *>(static_cast<uintptr_t>(base)), args->argc);
    *stack = base;
    return 0;
}

} // namespace torva
