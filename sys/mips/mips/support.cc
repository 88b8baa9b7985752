// User-memory access over the TLB, the recovery routines, the atomic operations and the
// coprocessor-0 accessors.
#include "sys/mips/mips/support.h"

#include "hw/cp0.h"
#include "hw/csr.h"
#include "hw/image.h"
#include "hw/memory.h"
#include "hw/tlb.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/pmap.h"
#include "sys/mips/mips/tlb.h"
#include "sys/mips/mips/trap.h"
#include "sys/sys/edge.h"
#include "sys/sys/errno.h"
#include "sys/sys/kdb.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"

namespace torva {

namespace {

constexpr uint32_t PAGE_SIZE = 4096;
constexpr uint32_t SEGSHIFT = 22; // one page-table page maps 4 MB
constexpr uint32_t NPTEPG = 1024; // entries of a page-table page

int64_t sext32(uint32_t v)
{
    return static_cast<int64_t>(static_cast<int32_t>(v));
}

pcb *current_pcb()
{
    return PCPU_GET(curpcb);
}

// The page-table entries that map va in the running CPU's user map, or null.
uint32_t *user_pte_page(uint32_t va)
{
    auto **segtab = static_cast<uint32_t **>(PCPU_GET(segbase));
    if (segtab == nullptr) {
        return nullptr;
    }
    return segtab[va >> SEGSHIFT];
}

// Writes the entry pair of va at a random slot (index < 0) or at index.
void tlb_write_pair(uint32_t va, uint32_t lo0, uint32_t lo1, int index)
{
    uint32_t sr = disableintr();
    uint32_t hi = hw::mfc0(hw::CP0_ENTRYHI);
    hw::mtc0(hw::CP0_PAGEMASK, 0);
    hw::mtc0(hw::CP0_ENTRYHI, (va & hw::ENTRYHI_VPN2_MASK) | (hi & hw::ENTRYHI_ASID_MASK));
    hw::mtc0(hw::CP0_ENTRYLO0, lo0 & ~PTE_SOFTWARE_BITS);
    hw::mtc0(hw::CP0_ENTRYLO1, lo1 & ~PTE_SOFTWARE_BITS);
    if (index < 0) {
        hw::tlbwr();
    } else {
        hw::mtc0(hw::CP0_INDEX, static_cast<uint32_t>(index));
        hw::tlbwi();
    }
    hw::mtc0(hw::CP0_ENTRYHI, hi);
    restoreintr(sr);
}

// The TLB-invalid handler for a user address: rewrites the probed slot from the page tables when
// the page's entry is valid; false when the fault must go to trap.
bool tlb_invalid_reload(uint32_t va, int index)
{
    if (index < static_cast<int>(hw::mfc0(hw::CP0_WIRED))) {
        return false;
    }
    uint32_t *ptes = user_pte_page(va);
    if (ptes == nullptr) {
        return false;
    }
    unsigned i = (va >> 12) & (NPTEPG - 1);
    uint32_t even = ptes[i & ~1u];
    uint32_t odd = ptes[i | 1u];
    if (((i & 1u) == 0 ? even : odd) & hw::ENTRYLO_V) {
        tlb_write_pair(va, even, odd, index);
        return true;
    }
    return false;
}

struct user_page {
    uint8_t *p;  // host pointer of the address
    size_t room; // bytes from it to the end of its page
};

// Looks va up in the TLB for a read or a write: one probe and, on a hit, one read of the slot,
// in a single section with interrupts disabled that leaves EntryHi as it was and PageMask 0.
// 0 with *out filled, -1 when a refill or reload put an entry in place (look again), else the
// exception code of the fault.
int tlb_lookup(uint32_t va, bool write, user_page *out)
{
    uint32_t sr = disableintr();
    uint32_t saved_hi = hw::mfc0(hw::CP0_ENTRYHI);
    hw::mtc0(hw::CP0_ENTRYHI, (va & hw::ENTRYHI_VPN2_MASK) | (saved_hi & hw::ENTRYHI_ASID_MASK));
    hw::tlbp();
    auto index = static_cast<int32_t>(hw::mfc0(hw::CP0_INDEX));
    int miss = write ? T_TLB_ST_MISS : T_TLB_LD_MISS;
    if (index < 0) {
        hw::mtc0(hw::CP0_ENTRYHI, saved_hi);
        bool refilled = MipsDoTLBMiss(va);
        restoreintr(sr);
        return refilled ? -1 : miss;
    }
    hw::tlbr();
    uint32_t pagemask = hw::mfc0(hw::CP0_PAGEMASK);
    uint32_t half = ((pagemask | 0x1fffu) + 1) >> 1;
    uint32_t lo = hw::mfc0((va & half) != 0 ? hw::CP0_ENTRYLO1 : hw::CP0_ENTRYLO0);
    hw::mtc0(hw::CP0_ENTRYHI, saved_hi);
    if (pagemask != 0) {
        hw::mtc0(hw::CP0_PAGEMASK, 0);
    }
    if ((lo & hw::ENTRYLO_V) == 0) {
        bool reloaded = tlb_invalid_reload(va, index);
        restoreintr(sr);
        return reloaded ? -1 : miss;
    }
    restoreintr(sr);
    if (write && (lo & hw::ENTRYLO_D) == 0) {
        return T_TLB_MOD;
    }
    uint64_t pa = (static_cast<uint64_t>((lo >> 6) & 0xffffffu) << 12) + (va & (half - 1));
    out->p = static_cast<uint8_t *>(hw::phys_to_host(pa));
    out->room = half - (va & (half - 1));
    return 0;
}

// The program address of the user-access code, as a faulting access reports it to trap.
int64_t access_pc()
{
    return sext32(hw::image_kva(reinterpret_cast<const void *>(&tlb_lookup)));
}

// Enters trap for a fault at va. True when trap resolved it (look again); false when it resumed
// at a recovery routine, whose result is stored in *result.
bool fault(uint32_t va, int code, int *result)
{
    trapframe frame{};
    frame.sr = sext32(hw::mfc0(hw::CP0_STATUS));
    frame.cause =
        sext32((hw::mfc0(hw::CP0_CAUSE) & ~hw::CR_EXC_MASK) | (static_cast<uint32_t>(code) << 2));
    frame.badvaddr = sext32(va);
    frame.pc = access_pc();
    frame.dummy =
        static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(frame.pc)) << 32);
    int64_t pc = trap(&frame);
    if (pc == frame.pc) {
        return true;
    }
    for (int i = 1; i < ONFAULT_ENTRIES; i++) {
        if (pc == onfault_pc(i)) {
            *result = onfault_table[i]();
            return false;
        }
    }
    panic("trap: resume at %p outside the recovery table",
          reinterpret_cast<void *>(static_cast<uintptr_t>(pc)));
}

// The host pointer of user address va for an access of one byte. False when the access faulted
// and a recovery routine gave *result.
bool user_access(uintptr_t va, bool write, user_page *out, int *result)
{
    auto a = static_cast<uint32_t>(va);
    for (;;) {
        int code = tlb_lookup(a, write, out);
        if (code == 0) {
            return true;
        }
        if (code > 0 && !fault(a, code, result)) {
            return false;
        }
    }
}

// An unaligned halfword or word access raises an address error. True when trap resolved it (the
// unaligned-access emulation completes such accesses): the caller then moves the bytes one by
// one. False when a recovery routine gave *result.
bool unaligned_access(uintptr_t va, bool write, int *result)
{
    return fault(static_cast<uint32_t>(va), write ? T_ADDR_ERR_ST : T_ADDR_ERR_LD, result);
}

bool in_user_range(const void *base, size_t len)
{
    auto a = reinterpret_cast<uintptr_t>(base);
    return a < VM_MAXUSER_ADDRESS && len <= VM_MAXUSER_ADDRESS - a;
}

// Copies len bytes between kernel memory and the user range at ua.
int copy_user(uintptr_t ua, uint8_t *k, size_t len, bool to_user)
{
    current_pcb()->pcb_onfault = ONFAULT_COPYERR;
    while (len > 0) {
        user_page pg{};
        int result = 0;
        if (!user_access(ua, to_user, &pg, &result)) {
            return result;
        }
        size_t n = len < pg.room ? len : pg.room;
        if (to_user) {
            __builtin_memmove(pg.p, k, n);
        } else {
            __builtin_memmove(k, pg.p, n);
        }
        ua += n;
        k += n;
        len -= n;
    }
    current_pcb()->pcb_onfault = ONFAULT_NONE;
    return 0;
}

// Copies a string between kernel memory and user space, at most len bytes.
int copy_user_str(uintptr_t ua, uint8_t *k, size_t len, size_t *lencopied, bool to_user)
{
    current_pcb()->pcb_onfault = ONFAULT_COPYERR;
    size_t done = 0;
    int error = ENAMETOOLONG;
    while (done < len) {
        if (ua + done >= VM_MAXUSER_ADDRESS) {
            // The string would run on into kernel space.
            error = EFAULT;
            break;
        }
        user_page pg{};
        int result = 0;
        if (!user_access(ua + done, to_user, &pg, &result)) {
            error = result;
            break;
        }
        size_t n = len - done < pg.room ? len - done : pg.room;
        size_t i = 0;
        bool end = false;
        for (; i < n && !end; i++) {
            uint8_t c = to_user ? k[done + i] : pg.p[i];
            if (to_user) {
                pg.p[i] = c;
            } else {
                k[done + i] = c;
            }
            end = c == '\0';
        }
        done += i;
        if (end) {
            error = 0;
            break;
        }
    }
    current_pcb()->pcb_onfault = ONFAULT_NONE;
    if (lencopied != nullptr) {
        *lencopied = done;
    }
    return error;
}

// One user load of size bytes in the target's byte order with recovery index idx; -1 on failure.
int64_t fetch(const void *base, size_t size, int32_t idx)
{
    auto ua = reinterpret_cast<uintptr_t>(base);
    if (ua >= VM_MAXUSER_ADDRESS) {
        return -1;
    }
    current_pcb()->pcb_onfault = idx;
    int result = 0;
    if ((ua & (size - 1)) != 0 && !unaligned_access(ua, false, &result)) {
        return result;
    }
    // An aligned item lies in one page: one translation. An unaligned one that trap let through
    // is read a byte at a time, each byte translated.
    bool aligned = (ua & (size - 1)) == 0;
    uint32_t v = 0;
    user_page pg{};
    for (size_t i = 0; i < size; i++) {
        if ((i == 0 || !aligned) && !user_access(ua + i, false, &pg, &result)) {
            return result;
        }
        v = (v << 8) | pg.p[aligned ? i : 0];
    }
    current_pcb()->pcb_onfault = ONFAULT_NONE;
    return v;
}

// One user store; 0 or -1.
int store(void *base, size_t size, uint32_t value, int32_t idx)
{
    auto ua = reinterpret_cast<uintptr_t>(base);
    if (ua >= VM_MAXUSER_ADDRESS) {
        return -1;
    }
    current_pcb()->pcb_onfault = idx;
    int result = 0;
    if ((ua & (size - 1)) != 0 && !unaligned_access(ua, true, &result)) {
        return result;
    }
    bool aligned = (ua & (size - 1)) == 0;
    user_page pg{};
    for (size_t i = 0; i < size; i++) {
        if ((i == 0 || !aligned) && !user_access(ua + i, true, &pg, &result)) {
            return result;
        }
        pg.p[aligned ? i : 0] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
    }
    current_pcb()->pcb_onfault = ONFAULT_NONE;
    return 0;
}

// Compare-and-swap of a user word; *found gets the word's value. False on a fault (*result then
// holds the recovery routine's result).
bool cas_user(void *base, uint32_t oldval, uint32_t newval, pcb *p, int32_t idx, uint32_t *found,
              int *result)
{
    auto ua = reinterpret_cast<uintptr_t>(base);
    if (ua >= VM_MAXUSER_ADDRESS) {
        *result = -1;
        return false;
    }
    p->pcb_onfault = idx;
    if ((ua & 3) != 0) {
        // Load-linked has no unaligned form: the address error is never resolved.
        if (unaligned_access(ua, true, result)) {
            p->pcb_onfault = ONFAULT_NONE;
            *result = -1;
        }
        return false;
    }
    user_page pg{};
    if (!user_access(ua, true, &pg, result)) {
        return false;
    }
    auto *word = reinterpret_cast<uint32_t *>(pg.p);
    uint32_t expected = __builtin_bswap32(oldval);
    __atomic_compare_exchange_n(word, &expected, __builtin_bswap32(newval), false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    *found = __builtin_bswap32(expected);
    p->pcb_onfault = ONFAULT_NONE;
    return true;
}

// The host pointer of user address va without entering trap; false when the TLB and the page
// tables do not give a valid (for a write, dirty) translation.
bool wired_access(uintptr_t va, bool write, user_page *out)
{
    if (va >= VM_MAXUSER_ADDRESS) {
        return false;
    }
    for (;;) {
        int code = tlb_lookup(static_cast<uint32_t>(va), write, out);
        if (code == 0) {
            return true;
        }
        if (code > 0) {
            return false;
        }
    }
}

} // namespace

bool fuword_wired(const void *base, uint32_t *value)
{
    auto ua = reinterpret_cast<uintptr_t>(base);
    bool aligned = (ua & 3) == 0;
    uint32_t v = 0;
    user_page pg{};
    for (uintptr_t i = 0; i < 4; i++) {
        if ((i == 0 || !aligned) && !wired_access(ua + i, false, &pg)) {
            return false;
        }
        v = (v << 8) | pg.p[aligned ? i : 0];
    }
    *value = v;
    return true;
}

bool suword_wired(void *base, uint32_t value)
{
    auto ua = reinterpret_cast<uintptr_t>(base);
    bool aligned = (ua & 3) == 0;
    user_page pg{};
    for (uintptr_t i = 0; i < 4; i++) {
        if ((i == 0 || !aligned) && !wired_access(ua + i, true, &pg)) {
            return false;
        }
        pg.p[aligned ? i : 0] = static_cast<uint8_t>(value >> (8 * (3 - i)));
    }
    return true;
}

int baderr()
{
    return 1;
}

int copyerr()
{
    current_pcb()->pcb_onfault = ONFAULT_NONE;
    return EFAULT;
}

int fswberr()
{
    return -1;
}

int fswintrberr()
{
    return -1;
}

int ddberr()
{
    return 0;
}

int fusufault()
{
    curthread->td_pcb->pcb_onfault = ONFAULT_NONE;
    return -1;
}

constinit const onfault_fn onfault_table[7] = {nullptr,     baderr, copyerr,  fswberr,
                                               fswintrberr, ddberr, fusufault};

int64_t onfault_pc(int index)
{
    return sext32(hw::image_kva(reinterpret_cast<const void *>(onfault_table[index])));
}

bool MipsDoTLBMiss(uint32_t badvaddr)
{
    uint32_t *ptes = user_pte_page(badvaddr);
    if (ptes == nullptr) {
        return false;
    }
    unsigned pair = (badvaddr >> 13) & 0x1ff;
    tlb_write_pair(badvaddr, ptes[2 * pair], ptes[2 * pair + 1], -1);
    return true;
}

bool tlb_user_fault_reload(uint32_t va)
{
    uint32_t sr = disableintr();
    uint32_t saved_hi = hw::mfc0(hw::CP0_ENTRYHI);
    hw::mtc0(hw::CP0_ENTRYHI, (va & hw::ENTRYHI_VPN2_MASK) | (saved_hi & hw::ENTRYHI_ASID_MASK));
    hw::tlbp();
    auto index = static_cast<int32_t>(hw::mfc0(hw::CP0_INDEX));
    hw::mtc0(hw::CP0_ENTRYHI, saved_hi);
    bool done = index < 0 ? MipsDoTLBMiss(va) : tlb_invalid_reload(va, index);
    restoreintr(sr);
    return done;
}

int user_probe(const void *base, size_t len, bool write)
{
    if (!in_user_range(base, len)) {
        return EFAULT;
    }
    auto ua = reinterpret_cast<uintptr_t>(base);
    uintptr_t end = ua + len;
    current_pcb()->pcb_onfault = ONFAULT_COPYERR;
    while (ua < end) {
        user_page pg{};
        int result = 0;
        if (!user_access(ua, write, &pg, &result)) {
            return result;
        }
        ua += pg.room;
    }
    current_pcb()->pcb_onfault = ONFAULT_NONE;
    return 0;
}

int copyin(const void *udaddr, void *kaddr, size_t len)
{
    if (!in_user_range(udaddr, len)) {
        return EFAULT;
    }
    return copy_user(reinterpret_cast<uintptr_t>(udaddr), static_cast<uint8_t *>(kaddr), len,
                     false);
}

int copyout(const void *kaddr, void *udaddr, size_t len)
{
    if (!in_user_range(udaddr, len)) {
        return EFAULT;
    }
    return copy_user(reinterpret_cast<uintptr_t>(udaddr),
                     const_cast<uint8_t *>(static_cast<const uint8_t *>(kaddr)), len, true);
}

int bzero_out(void *base, size_t len)
{
    if (!in_user_range(base, len)) {
        return EFAULT;
    }
    auto ua = reinterpret_cast<uintptr_t>(base);
    current_pcb()->pcb_onfault = ONFAULT_COPYERR;
    while (len > 0) {
        user_page pg{};
        int result = 0;
        if (!user_access(ua, true, &pg, &result)) {
            return result;
        }
        size_t n = len < pg.room ? len : pg.room;
        __builtin_memset(pg.p, 0, n);
        ua += n;
        len -= n;
    }
    current_pcb()->pcb_onfault = ONFAULT_NONE;
    return 0;
}

int copyinstr(const void *udaddr, void *kaddr, size_t len, size_t *lencopied)
{
    if (reinterpret_cast<uintptr_t>(udaddr) >= VM_MAXUSER_ADDRESS) {
        return EFAULT;
    }
    return copy_user_str(reinterpret_cast<uintptr_t>(udaddr), static_cast<uint8_t *>(kaddr), len,
                         lencopied, false);
}

int copyoutstr(const void *kaddr, void *udaddr, size_t len, size_t *lencopied)
{
    if (reinterpret_cast<uintptr_t>(udaddr) >= VM_MAXUSER_ADDRESS) {
        return EFAULT;
    }
    return copy_user_str(reinterpret_cast<uintptr_t>(udaddr),
                         const_cast<uint8_t *>(static_cast<const uint8_t *>(kaddr)), len, lencopied,
                         true);
}

int copystr(const void *kfaddr, void *kdaddr, size_t len, size_t *lencopied)
{
    auto *from = static_cast<const uint8_t *>(kfaddr);
    auto *to = static_cast<uint8_t *>(kdaddr);
    size_t n = 0;
    int error = ENAMETOOLONG;
    while (n < len) {
        uint8_t c = from[n];
        to[n++] = c;
        if (c == '\0') {
            error = 0;
            break;
        }
    }
    if (lencopied != nullptr) {
        *lencopied = n;
    }
    return error;
}

int fubyte(const void *base)
{
    return static_cast<int>(fetch(base, 1, ONFAULT_FSWBERR));
}

int fuibyte(const void *base)
{
    return fubyte(base);
}

int fusword(const void *base)
{
    return static_cast<int>(fetch(base, 2, ONFAULT_FSWBERR));
}

int fuisword(const void *base)
{
    return fusword(base);
}

int fuswintr(const void *base)
{
    return static_cast<int>(fetch(base, 2, ONFAULT_FSWINTRBERR));
}

int32_t fuword32(const void *base)
{
    return static_cast<int32_t>(fetch(base, 4, ONFAULT_FSWBERR));
}

int32_t fuword(const void *base)
{
    return fuword32(base);
}

int32_t fuiword(const void *base)
{
    return fuword32(base);
}

int subyte(void *base, int byte)
{
    return store(base, 1, static_cast<uint32_t>(byte), ONFAULT_FSWBERR);
}

int suibyte(void *base, int byte)
{
    return subyte(base, byte);
}

int susword(void *base, int value)
{
    return store(base, 2, static_cast<uint32_t>(value), ONFAULT_FSWBERR);
}

int suisword(void *base, int value)
{
    return susword(base, value);
}

int suswintr(void *base, int value)
{
    return store(base, 2, static_cast<uint32_t>(value), ONFAULT_FSWINTRBERR);
}

int suword32(void *base, int32_t word)
{
    return store(base, 4, static_cast<uint32_t>(word), ONFAULT_FSWBERR);
}

int suword(void *base, int32_t word)
{
    return suword32(base, word);
}

uint32_t casuword32(void *base, uint32_t oldval, uint32_t newval)
{
    uint32_t found = 0;
    int result = 0;
    if (!cas_user(base, oldval, newval, current_pcb(), ONFAULT_FSWBERR, &found, &result)) {
        return static_cast<uint32_t>(result);
    }
    return found == oldval ? oldval : static_cast<uint32_t>(-1);
}

uint32_t casuword(void *base, uint32_t oldval, uint32_t newval)
{
    return casuword32(base, oldval, newval);
}

int32_t casuptr(void *base, int32_t oldval, int32_t newval)
{
    uint32_t found = 0;
    int result = 0;
    if (!cas_user(base, static_cast<uint32_t>(oldval), static_cast<uint32_t>(newval),
                  curthread->td_pcb, ONFAULT_FUSUFAULT, &found, &result)) {
        return result;
    }
    return static_cast<int32_t>(found);
}

void fillw(uint16_t value, uint16_t *address, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        address[i] = value;
    }
}

void mem_zero_page(uint32_t va)
{
    auto *p = static_cast<uint64_t *>(hw::kva_to_host(va));
    for (uint32_t i = 0; i < PAGE_SIZE / 8; i++) {
        p[i] = 0;
    }
}

uint32_t loadandclear(uint32_t *p)
{
    return __atomic_exchange_n(p, 0u, __ATOMIC_SEQ_CST);
}

void atomic_set_16(uint16_t *p, uint16_t v)
{
    __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
}

void atomic_clear_16(uint16_t *p, uint16_t v)
{
    __atomic_fetch_and(p, static_cast<uint16_t>(~v), __ATOMIC_SEQ_CST);
}

void atomic_add_16(uint16_t *p, uint16_t v)
{
    __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}

void atomic_subtract_16(uint16_t *p, uint16_t v)
{
    __atomic_fetch_sub(p, v, __ATOMIC_SEQ_CST);
}

void atomic_add_8(uint8_t *p, uint8_t v)
{
    __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}

void atomic_subtract_8(uint8_t *p, uint8_t v)
{
    __atomic_fetch_sub(p, v, __ATOMIC_SEQ_CST);
}

uint64_t atomic_readandclear_64(uint64_t *p)
{
    return __atomic_exchange_n(p, uint64_t{0}, __ATOMIC_SEQ_CST);
}

// One 64-bit access cannot be split on the host, by an interrupt or by another CPU: no need to
// disable interrupts around it.
void atomic_load_64(uint64_t *p, uint64_t *out)
{
    *out = __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

void atomic_store_64(uint64_t *p, const uint64_t *in)
{
    __atomic_store_n(p, *in, __ATOMIC_SEQ_CST);
}

uint64_t GetErrorPC()
{
    return hw::dmfc0(hw::CP0_ERROREPC);
}

uint32_t R4K_GetCOUNT()
{
    return hw::mfc0(hw::CP0_COUNT);
}

void Mips_ClearCount()
{
    hw::mtc0(hw::CP0_COUNT, 0);
}

void R4K_SetCOMPARE(uint32_t v)
{
    hw::mtc0(hw::CP0_COMPARE, v);
}

uint32_t R4K_GetCOMPARE()
{
    return hw::mfc0(hw::CP0_COMPARE);
}

uint32_t rm7k_GetPerfCount()
{
    return hw::mfc0(hw::CP0_PERFCNT);
}

void rm7k_SetPerfCount(uint32_t v)
{
    hw::mtc0(hw::CP0_PERFCNT, v);
}

void rm7k_SetPerfCtrl(uint32_t v)
{
    hw::mtc0(hw::CP0_PERFCTL, v);
}

uint32_t mips_cp0_status_read()
{
    return hw::mfc0(hw::CP0_STATUS);
}

void mips_cp0_status_write(uint32_t v)
{
    hw::mtc0(hw::CP0_STATUS, v);
}

// ---- probes of kernel addresses -------------------------------------------------------------

namespace {

// The host pointer of the byte at va when the page tables map it for the access, else null.
// Never faults: the direct segments are checked against DRAM, the mapped kernel segment against
// the kernel's page table and the window, the image against its loaded segments, and a user
// address against the running CPU's TLB (refilled from the page tables, never through trap).
uint8_t *probe_byte(uint32_t va, bool write)
{
    if (va < hw::KSEG0_BASE) {
        if (PCPU_GET(segbase) == nullptr) {
            return nullptr;
        }
        user_page pg{};
        int code;
        while ((code = tlb_lookup(va, write, &pg)) < 0) {
        }
        return code == 0 ? pg.p : nullptr;
    }
    if (!hw::memory_present()) {
        return nullptr;
    }
    if (va < hw::KSEG2_BASE) {
        uint64_t pa = va & (hw::DIRECT_SEGMENT_BYTES - 1);
        if (pa >= hw::dram_size()) {
            return nullptr;
        }
        return static_cast<uint8_t *>(hw::kva_to_host(va));
    }
    if (va < hw::KSEG_MAP_LIMIT) {
        uint32_t *pte = pmap_pte(kernel_pmap, va);
        if (pte != nullptr && (*pte & PTE_V) != 0 && hw::kseg_mapped(va)) {
            return static_cast<uint8_t *>(hw::kva_to_host(va));
        }
    }
    if (hw::image_accessible(va, 1, write)) {
        return static_cast<uint8_t *>(hw::image_ptr(va));
    }
    return nullptr;
}

// Host pointers of the len bytes at va (len at most 4), all of them mapped for the access.
bool probe(uint32_t va, uint32_t len, bool write, uint8_t *out[4])
{
    if (len == 0 || len - 1 > 0xffffffffu - va) {
        return false;
    }
    for (uint32_t i = 0; i < len; i++) {
        out[i] = probe_byte(va + i, write);
        if (out[i] == nullptr) {
            return false;
        }
    }
    return true;
}

// The access itself: the kernel image's globals carry the address sanitizer's red zones, which a
// debugger may read like any other bytes.
__attribute__((no_sanitize_address)) uint8_t load_byte(const uint8_t *p)
{
    return *static_cast<const volatile uint8_t *>(p);
}

__attribute__((no_sanitize_address)) void store_byte(uint8_t *p, uint8_t v)
{
    *static_cast<volatile uint8_t *>(p) = v;
}

__attribute__((no_sanitize_address)) uint32_t load_word(const uint8_t *p)
{
    return *reinterpret_cast<const volatile uint32_t *>(p);
}

__attribute__((no_sanitize_address)) uint16_t load_half(const uint8_t *p)
{
    return *reinterpret_cast<const volatile uint16_t *>(p);
}

__attribute__((no_sanitize_address)) void store_word(uint8_t *p, uint32_t v)
{
    *reinterpret_cast<volatile uint32_t *>(p) = v;
}

} // namespace

int badaddr(uint32_t addr, int size)
{
    uint32_t len = size == 1 ? 1 : size == 2 ? 2 : 4;
    uint8_t *p[4];
    if ((addr & (len - 1)) != 0 || !probe(addr, len, false, p)) {
        return 1;
    }
    switch (len) {
    case 1:
        (void)load_byte(p[0]);
        break;
    case 2:
        (void)load_half(p[0]);
        break;
    default:
        (void)load_word(p[0]);
        break;
    }
    return 0;
}

uint32_t kdbpeek(uint32_t addr)
{
    uint8_t *p[4];
    if (!probe(addr, 4, false, p)) {
        kdb_reenter();
        return 0;
    }
    if ((addr & 3u) == 0) {
        return load_word(p[0]);
    }
    uint8_t b[4];
    for (int i = 0; i < 4; i++) {
        b[i] = load_byte(p[i]);
    }
    uint32_t v;
    __builtin_memcpy(&v, b, 4);
    return v;
}

uint32_t kdbpeek_be32(uint32_t addr)
{
    uint32_t raw = kdbpeek(addr);
    return load_be32(&raw);
}

void kdbpoke(uint32_t addr, uint32_t value)
{
    uint8_t *p[4];
    if (!probe(addr, 4, true, p)) {
        kdb_reenter();
        return;
    }
    if ((addr & 3u) == 0) {
        store_word(p[0], value);
        return;
    }
    uint8_t b[4];
    __builtin_memcpy(b, &value, 4);
    for (int i = 0; i < 4; i++) {
        store_byte(p[i], b[i]);
    }
}

[[gnu::noinline]] void breakpoint()
{
    trapframe frame{};
    frame.sr = sext32(hw::mfc0(hw::CP0_STATUS));
    frame.cause = sext32((hw::mfc0(hw::CP0_CAUSE) & ~hw::CR_EXC_MASK) |
                         (static_cast<uint32_t>(T_BREAK) << 2));
    frame.pc = sext32(hw::image_kva(reinterpret_cast<const void *>(&breakpoint)));
    frame.ra = sext32(hw::image_kva(__builtin_return_address(0)));
    (void)trap(&frame);
}

// ---- port transfers --------------------------------------------------------------------------

namespace {

template <class T> void ins(uint64_t port, void *buf, size_t count)
{
    auto *b = static_cast<uint8_t *>(buf);
    for (size_t i = 0; i < count; i++) {
        auto v = static_cast<T>(hw::csr_read64(port));
        __builtin_memcpy(b + i * sizeof(T), &v, sizeof(T));
    }
}

template <class T> void outs(uint64_t port, const void *buf, size_t count)
{
    const auto *b = static_cast<const uint8_t *>(buf);
    for (size_t i = 0; i < count; i++) {
        T v;
        __builtin_memcpy(&v, b + i * sizeof(T), sizeof(T));
        hw::csr_write64(port, v);
    }
}

} // namespace

void insb(uint64_t port, void *buf, size_t count)
{
    ins<uint8_t>(port, buf, count);
}

void insw(uint64_t port, void *buf, size_t count)
{
    ins<uint16_t>(port, buf, count);
}

void insl(uint64_t port, void *buf, size_t count)
{
    ins<uint32_t>(port, buf, count);
}

void outsb(uint64_t port, const void *buf, size_t count)
{
    outs<uint8_t>(port, buf, count);
}

void outsw(uint64_t port, const void *buf, size_t count)
{
    outs<uint16_t>(port, buf, count);
}

void outsl(uint64_t port, const void *buf, size_t count)
{
    outs<uint32_t>(port, buf, count);
}

} // namespace torva
