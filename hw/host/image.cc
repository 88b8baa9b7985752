#include "hw/image.h"

#include <link.h>

#include <cstdio>

#include "hw/console.h"
#include "hw/memory.h"

// Bounds of the host image, defined by the linker.
extern "C" char __executable_start[];
extern "C" char _end[];

namespace hw {

namespace {

uintptr_t image_start() { return reinterpret_cast<uintptr_t>(__executable_start); }
uintptr_t image_end() { return reinterpret_cast<uintptr_t>(_end); }

} // namespace

uint32_t image_kva_end()
{
    uintptr_t size = image_end() - image_start();
    if (size > IMAGE_KVA_LIMIT - IMAGE_KVA_BASE) {
        return IMAGE_KVA_LIMIT;
    }
    return IMAGE_KVA_BASE + static_cast<uint32_t>(size);
}

bool in_image(const void *p)
{
    auto a = reinterpret_cast<uintptr_t>(p);
    return a >= image_start() && a < image_end() &&
           a - image_start() <= IMAGE_KVA_LIMIT - IMAGE_KVA_BASE;
}

namespace {

struct image_range {
    uintptr_t start;
    uintptr_t end;
    bool write;
    bool found;
};

// Finds the loaded segment of the main program that holds [start, end).
int find_segment(dl_phdr_info *info, size_t, void *arg)
{
    auto *r = static_cast<image_range *>(arg);
    // The main program comes first; its name is empty.
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
        return 0;
    }
    bool relro = false;
    for (unsigned i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        uintptr_t hi = lo + ph.p_memsz;
        if (ph.p_type == PT_LOAD && r->start >= lo && r->end <= hi &&
            (!r->write || (ph.p_flags & PF_W) != 0)) {
            r->found = true;
        }
        // Made read-only once the program was relocated.
        if (ph.p_type == PT_GNU_RELRO && r->start < hi && r->end > lo) {
            relro = true;
        }
    }
    if (r->write && relro) {
        r->found = false;
    }
    return 1;
}

} // namespace

bool image_accessible(uint32_t kva, uint32_t len, bool write)
{
    if (kva < IMAGE_KVA_BASE || len == 0 || kva > IMAGE_KVA_LIMIT ||
        len > IMAGE_KVA_LIMIT - kva + 1) {
        return false;
    }
    uintptr_t size = image_end() - image_start();
    uintptr_t off = kva - IMAGE_KVA_BASE;
    if (off >= size || len > size - off) {
        return false;
    }
    image_range r{image_start() + off, image_start() + off + len, write, false};
    dl_iterate_phdr(find_segment, &r);
    return r.found;
}

uint32_t image_kva(const void *p)
{
    if (!in_image(p)) {
        char text[96];
        std::snprintf(text, sizeof(text), "image_kva: %p is not in the kernel image", p);
        machine_panic(text);
    }
    return IMAGE_KVA_BASE + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) - image_start());
}

void *image_ptr(uint32_t kva)
{
    if (kva < IMAGE_KVA_BASE || kva > IMAGE_KVA_LIMIT ||
        kva - IMAGE_KVA_BASE >= image_end() - image_start()) {
        char text[96];
        std::snprintf(text, sizeof(text), "image_ptr: 0x%08x is not in the kernel image", kva);
        machine_panic(text);
    }
    return reinterpret_cast<void *>(image_start() + (kva - IMAGE_KVA_BASE));
}

uint32_t kernel_kva(const void *p)
{
    return in_window(p) ? host_to_kva(p) : image_kva(p);
}

void *kernel_ptr(uint32_t kva)
{
    bool image_range = kva >= IMAGE_KVA_BASE && kva <= IMAGE_KVA_LIMIT;
    if (image_range && !(memory_present() && kseg_mapped(kva))) {
        return image_ptr(kva);
    }
    return kva_to_host(kva);
}

} // namespace hw
