// The ELF image activator: recognises 32-bit big-endian MIPS executables, chooses their brand,
// maps their loadable segments from the file's VM object into the fresh address space, loads
// the interpreter they name and leaves the auxiliary vector for it. Big-TLB programs must lie in
// their wired region, where their segments are copied into anonymous memory.
#include "hw/memory.h"
#include "sys/kern/subr_param.h"
#include "sys/mips/mips/memmap.h"
#include "sys/mips/mips/pmap.h"
#include "sys/mips/octeon/octeon_cache.h"
#include "sys/mips/octeon/octeon_machdep.h"
#include "sys/sys/elf32.h"
#include "sys/sys/errno.h"
#include "sys/sys/imgact.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/module.h"
#include "sys/sys/mutex.h"
#include "sys/sys/namei.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/resource.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/sf_buf.h"
#include "sys/sys/sx.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/vnode.h"
#include "sys/vm/vm_glue.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vmspace.h"

namespace torva {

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
constinit brand_info *elf_brand_list[MAX_BRANDS] = {};
constinit int elf32_fallback_brand = 9;
constinit int elf_trace = 0;

SYSCTL_NODE(_kern, OID_AUTO, elf32, CTLFLAG_RW, nullptr, "");
SYSCTL_INT(_kern_elf32, OID_AUTO, fallback_brand, CTLFLAG_RW, &elf32_fallback_brand, 0,
           "ELF32 brand of last resort");
SYSCTL_INT(_kern, OID_AUTO, fallback_elf_brand, CTLFLAG_RW, &elf32_fallback_brand, 0,
           "compatibility for kern.fallback_elf_brand");
SYSCTL_DECL(_debug);
SYSCTL_INT(_debug, OID_AUTO, elf32_trace, CTLFLAG_RW, &elf_trace, 0, "");

int elf32_insert_brand_entry(brand_info *entry)
{
    for (brand_info *&slot : elf_brand_list) {
        if (slot == nullptr) {
            slot = entry;
            return 0;
        }
    }
    return -1;
}

int elf32_remove_brand_entry(brand_info *entry)
{
    for (brand_info *&slot : elf_brand_list) {
        if (slot == entry) {
            slot = nullptr;
            return 0;
        }
    }
    return -1;
}

int elf32_brand_inuse(brand_info *entry)
{
    int rval = 0;
    sx_slock(&allproc_lock);
    for (proc *p = allproc; p != nullptr; p = p->p_list_next) {
        if (p->p_sysent == entry->sysvec) {
            rval = 1;
            break;
        }
    }
    sx_sunlock(&allproc_lock);
    return rval;
}

namespace {

void brand_register(void *arg)
{
    if (elf32_insert_brand_entry(static_cast<brand_info *>(arg)) < 0) {
        printf("cannot insert brand\n");
    }
}

constexpr uint32_t FIRST_PAGE = 4096;
constexpr uint32_t INTERP_MAX = 1024;
constexpr int AUXARGS_WORDS = 9;
constexpr int32_t BRAND_SHARED_OBJECTS = 3;
constexpr int VM_STATUS_FAILURE = 5;
constexpr uint64_t ADDRESS_LIMIT = 0x100000000ull;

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

// The interpreter path in the file (its bytes up to the first NUL) equals s.
bool same_string(const uint8_t *bytes, size_t len, const char *s)
{
    size_t n = 0;
    while (n < len && bytes[n] != 0) {
        n++;
    }
    size_t m = 0;
    while (s[m] != '\0') {
        m++;
    }
    return n == m && starts_with(bytes, len, s);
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

uint64_t page_down(uint64_t a)
{
    return a & ~static_cast<uint64_t>(PAGE_MASK);
}

uint64_t page_up(uint64_t a)
{
    return (a + PAGE_MASK) & ~static_cast<uint64_t>(PAGE_MASK);
}

void *uaddr(uint64_t va)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(va));
}

// Copies len bytes of the file at offset to the user address, a file page at a time.
int copy_from_file(vm_object *object, uint64_t offset, uint32_t dest, uint32_t len)
{
    while (len != 0) {
        uint64_t in_page = offset & PAGE_MASK;
        uint32_t step = static_cast<uint32_t>(PAGE_SIZE - in_page);
        if (step > len) {
            step = len;
        }
        sf_buf *sf = vm_imgact_map_page(object, page_down(offset));
        if (sf == nullptr) {
            return VM_STATUS_FAILURE;
        }
        const auto *src = static_cast<const uint8_t *>(hw::kva_to_host(sf_buf_kva(sf)));
        int error = copyout(src + in_page, uaddr(dest), step);
        vm_imgact_unmap_page(sf);
        if (error != 0) {
            return VM_STATUS_FAILURE;
        }
        offset += step;
        dest += step;
        len -= step;
    }
    return VMR_OK;
}

// Anonymous memory over the whole pages of [start, end), then (with the object) the file's bytes
// at offset copied to start. The insertion may find the page mapped by the segment before,
// whose page then receives the bytes.
int elf32_map_partial(vm_map *map, vm_object *object, uint64_t offset, uint32_t start,
                      uint32_t end, uint8_t prot)
{
    (void)prot;
    vm_map_lock(map);
    vm_map_insert(map, nullptr, 0, static_cast<uint32_t>(page_down(start)),
                  static_cast<uint32_t>(page_up(end)), VMP_ALL, VMP_ALL, 0);
    vm_map_unlock(map);
    if (object != nullptr) {
        return copy_from_file(object, offset, start, end - start);
    }
    return VMR_OK;
}

// Maps [start, end) of the object at offset (anonymous memory without an object).
int elf32_map_insert(vm_map *map, vm_object *object, uint64_t offset, uint32_t start,
                     uint32_t end, uint8_t prot, int cow)
{
    proc *p = curthread->td_proc;
    if (start < end && is_btlb_process(p) != 0 && is_btlb_vaddr_range(p, start, end) != 0) {
        // The wired region: anonymous memory there with copies of the file's bytes.
        uint32_t addr = start;
        int rv = vm_map_find(map, nullptr, 0, &addr, end - start, false, VMP_ALL, VMP_ALL, 0);
        if (rv != VMR_OK || object == nullptr) {
            return rv;
        }
        return copy_from_file(object, offset, start, end - start);
    }
    if (start != page_down(start)) {
        auto next = static_cast<uint32_t>(page_up(start));
        int rv = elf32_map_partial(map, object, offset, start, next < end ? next : end, prot);
        if (rv != VMR_OK) {
            return rv;
        }
        offset += next - start;
        start = next;
    }
    if (end > start && end != page_down(end)) {
        int rv = elf32_map_partial(map, object, offset + (page_down(end) - start),
                                   static_cast<uint32_t>(page_down(end)), end, prot);
        if (rv != VMR_OK) {
            return rv;
        }
        end = static_cast<uint32_t>(page_down(end));
    }
    if (end <= start) {
        return VMR_OK;
    }
    if ((offset & PAGE_MASK) == 0) {
        vm_object_reference(object);
        vm_map_lock(map);
        int rv = vm_map_insert(map, object, offset, start, end, prot, VMP_ALL, cow);
        vm_map_unlock(map);
        if (rv != VMR_OK && object != nullptr) {
            vm_object_deallocate(object);
        }
        return rv;
    }
    // The file's bytes do not line up with pages: anonymous memory with copies of them.
    vm_map_lock(map);
    int rv = vm_map_insert(map, nullptr, 0, start, end, prot | VMP_WRITE, VMP_ALL, 0);
    vm_map_unlock(map);
    if (rv != VMR_OK || object == nullptr) {
        return rv;
    }
    return copy_from_file(object, offset, start, end - start);
}

// The file size the object follows.
int64_t object_file_size(vm_object *object)
{
    return object->un_pager.vnp.vnp_size;
}

} // namespace

// Maps a segment: the file-backed pages copy-on-write over the file's object, the rest
// anonymous, the file bytes of the page where they end copied into it.
int elf32_load_section(vmspace *vm, vm_object *object, uint32_t offset, uint32_t vaddr,
                       uint32_t memsz, uint32_t filesz, uint8_t prot, uint32_t pagesize)
{
    (void)pagesize;
    uint64_t file_end = static_cast<uint64_t>(offset) + filesz;
    if (file_end > static_cast<uint64_t>(object_file_size(object)) || filesz > memsz) {
        uprintf("elf_load_section: truncated ELF file\n");
        return ENOEXEC;
    }
    // A segment reaching past the address space cannot be mapped.
    if (static_cast<uint64_t>(vaddr) + memsz > ADDRESS_LIMIT - PAGE_SIZE) {
        return EINVAL;
    }
    vm_map *map = &vm->vm_map;
    auto map_addr = static_cast<uint32_t>(page_down(vaddr));
    uint64_t file_addr = page_down(offset);
    uint64_t map_len = (memsz > filesz ? page_down(file_end) : page_up(file_end)) - file_addr;
    if (map_len != 0) {
        int cow = INS_COPY_ON_WRITE | INS_PREFAULT | ((prot & VMP_WRITE) != 0 ? 0 : INS_NOCORE);
        if (elf32_map_insert(map, object, file_addr, map_addr,
                             static_cast<uint32_t>(map_addr + map_len), prot, cow) != VMR_OK) {
            return EINVAL;
        }
    }
    if (memsz == filesz) {
        return 0;
    }
    auto copy_len = static_cast<uint32_t>(file_end - page_down(file_end));
    map_addr = static_cast<uint32_t>(page_down(static_cast<uint64_t>(vaddr) + filesz));
    uint64_t anon_len = page_up(static_cast<uint64_t>(vaddr) + memsz) - map_addr;
    if (anon_len != 0 &&
        elf32_map_insert(map, nullptr, 0, map_addr, static_cast<uint32_t>(map_addr + anon_len),
                         VMP_ALL, 0) != VMR_OK) {
        return EINVAL;
    }
    if (copy_len != 0) {
        sf_buf *sf = vm_imgact_map_page(object, page_down(file_end));
        if (sf == nullptr) {
            return EIO;
        }
        const auto *src = static_cast<const uint8_t *>(hw::kva_to_host(sf_buf_kva(sf)));
        int error = copyout(src, uaddr(map_addr), copy_len);
        vm_imgact_unmap_page(sf);
        if (error != 0) {
            return error;
        }
    }
    vm_map_protect(map, map_addr, static_cast<uint32_t>(map_addr + anon_len), prot, false);
    return 0;
}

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

namespace {

// The bytes of the first page that belong to the file.
size_t header_bytes(const exec_image *imgp)
{
    return imgp->attr->va_size < static_cast<int64_t>(FIRST_PAGE)
               ? static_cast<size_t>(imgp->attr->va_size)
               : FIRST_PAGE;
}

// The program headers lie within the first page.
bool phdrs_in_first_page(const Elf32_Ehdr &hdr)
{
    uint64_t end = static_cast<uint64_t>(hdr.e_phoff) +
                   static_cast<uint64_t>(hdr.e_phnum) * sizeof(Elf32_Phdr);
    return hdr.e_phoff <= FIRST_PAGE && end <= FIRST_PAGE;
}

Elf32_Phdr phdr_at(const uint8_t *page, const Elf32_Ehdr &hdr, int i)
{
    Elf32_Phdr ph;
    __builtin_memcpy(&ph, page + hdr.e_phoff + static_cast<uint32_t>(i) * sizeof(Elf32_Phdr),
                     sizeof(ph));
    return ph;
}

uint8_t segment_prot(uint32_t flags)
{
    return static_cast<uint8_t>(((flags & PF_R) != 0 ? VMP_READ : 0) |
                                ((flags & PF_W) != 0 ? VMP_WRITE : 0) |
                                ((flags & PF_X) != 0 ? VMP_EXECUTE : 0));
}

} // namespace

int elf32_load_file(proc *p, const char *path, uint32_t *addr, uint32_t *entry,
                    uint32_t pagesize)
{
    thread *td = curthread;
    if (p != td->td_proc) {
        panic("elf_load_file - thread");
    }
    struct temp_record {
        nameidata nd;
        vattr attr;
        exec_image image;
    };
    auto *tempdata = static_cast<temp_record *>(malloc(sizeof(temp_record), M_TEMP, M_WAITOK));
    *tempdata = temp_record{};
    nameidata *nd = &tempdata->nd;
    exec_image *imgp = &tempdata->image;
    imgp->proc = p;
    imgp->attr = &tempdata->attr;

    NDINIT(nd, NAMEOP_LOOKUP, NAMEF_LOCK_LEAF | NAMEF_FOLLOW | NAMEF_MPSAFE, UIO_SYSSPACE, path,
           td);
    int error = namei(nd);
    if (error != 0) {
        free(tempdata, M_TEMP);
        return error;
    }
    NDFREE(nd, NDFREE_ONLY_PATH_BUFFER);
    imgp->vp = nd->vp;
    error = exec_check_permissions(imgp);
    if (error == 0) {
        error = exec_map_first_page(imgp);
    }
    if (error == 0) {
        imgp->vp->v_vflag |= VV_TEXT;
        imgp->object = v_object(imgp->vp);
        vm_object_reference(imgp->object);
        const uint8_t *page = imgp->image_header;
        Elf32_Ehdr hdr;
        if (elf32_check_header(page, header_bytes(imgp)) != 0) {
            error = ENOEXEC;
        } else {
            __builtin_memcpy(&hdr, page, sizeof(hdr));
        }
        uint32_t base = 0;
        if (error == 0) {
            if (hdr.e_type == ET_DYN) {
                base = *addr;
            } else if (hdr.e_type != ET_EXEC) {
                error = ENOEXEC;
            }
        }
        if (error == 0 && !phdrs_in_first_page(hdr)) {
            error = ENOEXEC;
        }
        bool first = true;
        for (int i = 0; error == 0 && i < hdr.e_phnum; i++) {
            Elf32_Phdr ph = phdr_at(page, hdr, i);
            if (ph.p_type != PT_LOAD) {
                continue;
            }
            uint64_t at = static_cast<uint64_t>(ph.p_vaddr) + base;
            if (at >= ADDRESS_LIMIT) {
                error = EINVAL;
                break;
            }
            error = elf32_load_section(p->p_vmspace, imgp->object, ph.p_offset,
                                       static_cast<uint32_t>(at), ph.p_memsz, ph.p_filesz,
                                       segment_prot(ph.p_flags), pagesize);
            if (error == 0 && first) {
                *addr = static_cast<uint32_t>(page_down(at));
                first = false;
            }
        }
        if (error == 0) {
            *entry = hdr.e_entry + base;
        }
    }
    exec_unmap_first_page(imgp);
    if (imgp->object != nullptr) {
        vm_object_deallocate(imgp->object);
    }
    vput(imgp->vp);
    if ((nd->cn.flags & NAMEF_GIANT_HELD) != 0) {
        mtx_unlock(&Giant);
    }
    free(tempdata, M_TEMP);
    return error;
}

int exec_elf32_imgact(exec_image *imgp)
{
    const uint8_t *page = imgp->image_header;
    if (elf32_check_header(page, header_bytes(imgp)) != 0) {
        return -1;
    }
    Elf32_Ehdr hdr;
    __builtin_memcpy(&hdr, page, sizeof(hdr));
    if (hdr.e_type != ET_EXEC && hdr.e_type != ET_DYN) {
        return -1;
    }
    proc *p = imgp->proc;
    thread *td = curthread;
    PROC_LOCK(p);
    int btlb_mode = (p->p_flag2 & P2_BTLB_EXEC) != 0       ? 1
                    : (p->p_flag2 & P2_BTLB_EXEC_ALL) != 0 ? 2
                                                           : 0;
    PROC_UNLOCK(p);
    if (btlb_mode != 0) {
        btlb_process_bind_cpu(td);
    }
    if (!phdrs_in_first_page(hdr)) {
        return ENOEXEC;
    }
    const uint8_t *interp = nullptr;
    size_t interp_len = 0;
    for (int i = 0; i < hdr.e_phnum; i++) {
        Elf32_Phdr ph = phdr_at(page, hdr, i);
        if (ph.p_type == PT_INTERP) {
            if (ph.p_filesz > INTERP_MAX ||
                static_cast<uint64_t>(ph.p_offset) + ph.p_filesz > FIRST_PAGE) {
                return ENOEXEC;
            }
            interp = page + ph.p_offset;
            interp_len = ph.p_filesz;
            break;
        }
    }
    const brand_info *brand = choose_brand(hdr, interp, interp_len);
    if (brand == nullptr) {
        uprintf("ELF binary type \"%u\" not known.\n", hdr.e_ident[EI_OSABI]);
        return ENOEXEC;
    }
    if (hdr.e_type == ET_DYN && brand->brand != BRAND_SHARED_OBJECTS) {
        return ENOEXEC;
    }
    // The interpreter path as a string (the file's bytes need not end with a NUL).
    char interp_path[INTERP_MAX + 1];
    if (interp != nullptr) {
        size_t n = 0;
        while (n < interp_len && interp[n] != 0) {
            interp_path[n] = static_cast<char>(interp[n]);
            n++;
        }
        interp_path[n] = '\0';
        if (brand->interp_newpath != nullptr) {
            __builtin_strncpy(interp_path, brand->interp_newpath, INTERP_MAX);
            interp_path[INTERP_MAX] = '\0';
        }
    }

    VOP_UNLOCK(imgp->vp, 0, td);
    int error = exec_new_vmspace(imgp, brand->sysvec);
    vn_lock(imgp->vp, LK_EXCLUSIVE | LK_RETRY, td);
    if (error != 0) {
        return error;
    }
    PROC_LOCK(p);
    p->p_sysent = brand->sysvec;
    PROC_UNLOCK(p);
    vmspace *vm = p->p_vmspace;
    uint32_t entry = hdr.e_entry;
    uint32_t phdr_addr = 0;
    uint64_t text_addr = 0, text_size = 0, data_addr = 0, data_size = 0, total_size = 0;
    uint64_t lowest = ADDRESS_LIMIT;
    bool have_text = false, have_data = false;
    for (int i = 0; i < hdr.e_phnum; i++) {
        Elf32_Phdr ph = phdr_at(page, hdr, i);
        if (ph.p_type == PT_LOAD) {
            error = elf32_load_section(vm, imgp->object, ph.p_offset, ph.p_vaddr, ph.p_memsz,
                                       ph.p_filesz, segment_prot(ph.p_flags),
                                       static_cast<uint32_t>(brand->sysvec->sv_pagesize));
            if (error != 0) {
                return error;
            }
            if (ph.p_offset == 0 &&
                static_cast<uint64_t>(hdr.e_phoff) +
                        static_cast<uint64_t>(hdr.e_phnum) * sizeof(Elf32_Phdr) <=
                    ph.p_filesz) {
                phdr_addr = hdr.e_phoff + ph.p_vaddr;
            }
            uint64_t start = page_down(ph.p_vaddr);
            uint64_t size = page_up(static_cast<uint64_t>(ph.p_vaddr) + ph.p_memsz) - start;
            if (entry >= ph.p_vaddr && entry - ph.p_vaddr < ph.p_memsz) {
                text_addr = start;
                text_size = size;
                have_text = true;
            } else {
                data_addr = start;
                data_size = size;
                have_data = true;
            }
            total_size += size;
            if (start < lowest) {
                lowest = start;
            }
        } else if (ph.p_type == PT_PHDR) {
            phdr_addr = ph.p_vaddr;
        }
    }
    if (!have_data) {
        data_addr = text_addr;
        data_size = text_size;
    }
    (void)have_text;

    // Big-TLB programs live in their wired region.
    if (btlb_mode == 0) {
        if (btlb_wired_mem_sz != 0 && lowest != ADDRESS_LIMIT && lowest >= 0x8000000) {
            log(LOG_NOTICE, "%s: Running BTLB binary without the BTLB_FLAG env set\n",
                "exec_elf32_imgact");
        }
    } else {
        uint64_t region = btlb_get_mem_vaddr();
        if (lowest < region || lowest + total_size > region + btlb_get_mem_size()) {
            log(LOG_ERR, "%s: binary is not for btlb, please clear the BTLB_FLAG env\n",
                "exec_elf32_imgact");
            return ENOEXEC;
        }
    }

    PROC_LOCK(p);
    if (text_size > maxtsiz ||
        static_cast<int64_t>(data_size) > static_cast<int64_t>(lim_cur(p, RLIMIT_DATA)) ||
        static_cast<int64_t>(total_size) > static_cast<int64_t>(lim_cur(p, RLIMIT_VMEM))) {
        PROC_UNLOCK(p);
        return ENOMEM;
    }
    vm->vm_tsize = static_cast<int32_t>(text_size / PAGE_SIZE);
    vm->vm_taddr = static_cast<uint32_t>(text_addr);
    vm->vm_dsize = static_cast<int32_t>(data_size / PAGE_SIZE);
    vm->vm_daddr = static_cast<uint32_t>(data_addr);
    if (btlb_mode != 0) {
        uint32_t maxd = btlb_getmaxdsiz(p);
        if (maxd != static_cast<uint32_t>(maxdsiz)) {
            rlimit rl{};
            rl.rlim_cur = lim_cur(p, RLIMIT_DATA);
            rl.rlim_max = maxd;
            PROC_UNLOCK(p);
            kern_setrlimit(td, RLIMIT_DATA, &rl);
            PROC_LOCK(p);
        }
        Mips_SyncCache();
    }
    auto base = static_cast<uint32_t>(
        page_up(data_addr + static_cast<uint64_t>(lim_max(p, RLIMIT_DATA))));
    PROC_UNLOCK(p);
    imgp->entry_addr = entry;

    if (interp != nullptr) {
        VOP_UNLOCK(imgp->vp, 0, td);
        error = -1;
        if (brand->emul_path != nullptr && brand->emul_path[0] != '\0') {
            auto *path = static_cast<char *>(malloc(INTERP_MAX, M_TEMP, M_WAITOK));
            snprintf(path, INTERP_MAX, "%s%s", brand->emul_path, interp_path);
            error = elf32_load_file(p, path, &base, &imgp->entry_addr,
                                    static_cast<uint32_t>(brand->sysvec->sv_pagesize));
            free(path, M_TEMP);
        }
        if (error != 0) {
            error = elf32_load_file(p, interp_path, &base, &imgp->entry_addr,
                                    static_cast<uint32_t>(brand->sysvec->sv_pagesize));
        }
        vn_lock(imgp->vp, LK_EXCLUSIVE | LK_RETRY, td);
        if (error != 0) {
            uprintf("ELF interpreter %s not found\n", interp_path);
            return error;
        }
    }

    auto *aux = static_cast<elf_auxargs *>(malloc(sizeof(elf_auxargs), M_TEMP, M_WAITOK));
    static_assert(sizeof(elf_auxargs) == AUXARGS_WORDS * 4);
    aux->execfd = -1;
    aux->phdr = phdr_addr;
    aux->phent = sizeof(Elf32_Phdr);
    aux->phnum = hdr.e_phnum;
    aux->pagesz = PAGE_SIZE;
    aux->base = base;
    aux->flags = 0;
    aux->entry = entry;
    aux->trace = elf_trace;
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
        suword32(uaddr(pos), static_cast<int32_t>(tag));
        suword32(uaddr(pos + 4), static_cast<int32_t>(value));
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
    suword32(uaddr(base), args->argc);
    *stack = base;
    return 0;
}

// ---- Registration -------------------------------------------------------------------------------

constinit const execsw elf32_execsw = {exec_elf32_imgact, "ELF32"};

int elf32_modevent(module_t, int type, void *)
{
    switch (type) {
    case MOD_LOAD:
        if (exec_register(&elf32_execsw) != 0) {
            printf("elf32register failed\n");
        }
        return 0;
    case MOD_UNLOAD:
        if (exec_unregister(&elf32_execsw) != 0) {
            printf("elf32 unregister failed\n");
        }
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

namespace {

constinit moduledata_t elf32_mod = {"elf32", elf32_modevent, nullptr};

} // namespace

SYSINIT(elf32_nimbrel, SI_SUB_EXEC, SI_ORDER_ANY, brand_register, &nimbrel_brand_info);
SYSINIT(elf32_nimbrel_o, SI_SUB_EXEC, SI_ORDER_ANY, brand_register, &nimbrel_brand_oinfo);
DECLARE_MODULE(elf32, elf32_mod, SI_SUB_EXEC, SI_ORDER_ANY);

} // namespace torva
