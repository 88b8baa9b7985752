// Blob memory managers: byte strings of any length kept for a caller behind an opaque handle,
// read back through a cursor, sized and deleted. The caller keeps each blob's length and passes
// it back, and serialises its calls.
//
// Two managers share one operations table: plain kernel memory (one block per blob) and the
// physical store, which keeps blobs in the pages of one memory object outside the kernel heap:
// whole pages for a blob's whole-page part and one chunk of a size class for its tail, the
// chunks of a class sharing pages between blobs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torva {

struct malloc_type;
struct vm_object;
struct vm_page;

struct mem_mgr_ops {
    int (*write)(const void *src, void **handlep, size_t len, malloc_type *mtype);
    int (*del)(void *handle, size_t len, malloc_type *mtype);
    void *(*read_init)(void *handle);
    int (*read)(void **cursorp, void *dst, size_t len);
    size_t (*size)(size_t len);
};

extern const mem_mgr_ops default_mem_mgr;
extern const mem_mgr_ops phys_mem_mgr;
// Index 0: plain memory; index 1: the physical store.
extern const mem_mgr_ops *const mem_mgr[2];

int default_mem_write(const void *src, void **handlep, size_t len, malloc_type *mtype);
int default_mem_delete(void *handle, size_t len, malloc_type *mtype);
void *default_mem_read_init(void *handle);
int default_mem_read(void **cursorp, void *dst, size_t len);
size_t default_mem_size(size_t len);

// A page of the physical store: its index in the object, its free chunks (bit i: chunk i free),
// and its place on exactly one queue.
struct phys_mem_page {
    uint32_t pindex;
    uint64_t free_mask;
    phys_mem_page *next;
    phys_mem_page **prev;
};

struct phys_mem_pageq {
    phys_mem_page *first;
    phys_mem_page **last;
};

// One chunk of a blob.
struct phys_mem_chunk {
    uint16_t offset; // within its page
    phys_mem_page *page;
    phys_mem_chunk *next;
};

// A blob of the physical store: its chunks in blob order.
struct phys_mem_handle {
    phys_mem_chunk *first;
    phys_mem_chunk **last;
};

// A read cursor of the physical store.
struct phys_mem_cookie {
    phys_mem_handle *pos; // its first chunk is the next to read
    uint32_t flags;
};
inline constexpr uint32_t PHYS_MEM_COOKIE_HANDLE = 0x1; // pos is the blob's handle itself

struct phys_mem_allocator_t {
    vm_object *object;
    uint32_t next_index;    // the next never-used page index
    phys_mem_pageq cached;  // resident pages with no chunk in use
    phys_mem_pageq released; // pages given back to the VM, kept for their indexes
    uint32_t cached_count;
};

struct phys_mem_class {
    uint16_t chunk_size;
    phys_mem_pageq partial; // pages with at least one free chunk
    phys_mem_pageq full;    // pages without one
};

inline constexpr int PHYS_MEM_NCLASSES = 8;
inline constexpr int PHYS_MEM_PAGE_SIZE_ENTRIES = 257;
inline constexpr uint32_t PHYS_MEM_CACHE_PAGES = 0xA00000 / 4096; // 10 MiB of emptied pages

extern phys_mem_allocator_t phys_mem_allocator;
extern phys_mem_class page_array[PHYS_MEM_NCLASSES];
extern uint8_t page_array_count;
extern uint8_t page_size[PHYS_MEM_PAGE_SIZE_ENTRIES];

void phys_mem_alloc_init(const void *arg = nullptr);
int phys_mem_write(const void *src, void **handlep, size_t len, malloc_type *mtype);
int phys_mem_delete(void *handle, size_t len, malloc_type *mtype);
void *phys_mem_read_cookie_init(void *handle);
int phys_mem_read(void **cookiep, void *dst, size_t len);
void phys_mem_read_cookie_destroy(void *cookie);
size_t phys_mem_size(size_t len);

// Operations of the physical pages.
enum : int { PHYS_MEM_OP_WRITE = 0, PHYS_MEM_OP_READ = 1, PHYS_MEM_OP_ZERO = 2 };
int phys_mem_page_access(vm_page *m, void *buf, size_t len, size_t offset, int op);

} // namespace torva
