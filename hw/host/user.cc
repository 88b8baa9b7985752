// User mode: an interpreter of MIPS32 release 2 big-endian integer code.
//
// The interpreter runs on the fiber of the thread that entered user mode, straight-line runs of
// code decoded into blocks (below), one instruction at a time elsewhere. User memory is reached
// only through the running CPU's TLB (a small cache of translated 4 KB pages in front of it is
// dropped at the return from an exception that wrote the TLB, changed the ASID or moved the fiber
// to another CPU). Every exception saves the registers in the user frame, sets the CP0 state as the
// processor does on entry (EPC, Cause with BD and the code, BadVAddr, Status.EXL) and calls the
// kernel's handler; its return is the eret back to the frame. The watch pairs are checked on
// every fetch, load and store while one is armed (the kernel arms them only between exceptions).
#include <atomic>
#include <cstring>

#include "hw/clock.h"
#include "hw/console.h"
#include "hw/cp0.h"
#include "hw/cp1.h"
#include "hw/host/machine_state.h"
#include "hw/memory.h"
#include "hw/user.h"

namespace hw {

namespace {

// Exception codes (Cause bits 6..2).
enum exc_code : uint32_t {
    EXC_INT = 0,
    EXC_MOD = 1,
    EXC_TLBL = 2,
    EXC_TLBS = 3,
    EXC_ADEL = 4,
    EXC_ADES = 5,
    EXC_SYS = 8,
    EXC_BP = 9,
    EXC_RI = 10,
    EXC_CPU = 11,
    EXC_OV = 12,
    EXC_TR = 13,
    EXC_FPE = 15,
    EXC_WATCH = 23,
};

// WatchLo: the doubleword address and the kinds of access it watches; WatchHi: global, ASID,
// the mask of address bits 11..3 to ignore, and the kinds that matched (set on a match).
constexpr uint32_t WATCH_I = 0x4, WATCH_R = 0x2, WATCH_W = 0x1;
constexpr uint32_t WATCHHI_G = 0x40000000;
constexpr uint32_t WATCHHI_MASK = 0x00000ff8;
constexpr unsigned WATCH_PAIRS = 2;

constexpr uint32_t CAUSE_CE_SHIFT = 28;
constexpr uint32_t CAUSE_CE_MASK = 0x30000000;

// Instructions between two polls for interrupts; virtual time passes one cycle per instruction,
// added at each poll.
constexpr unsigned POLL_INSNS = 256;
constexpr uint32_t USER_LIMIT = 0x80000000;
// The hardware register that rdhwr reads for the thread's TLS word.
constexpr unsigned HWR_ULR = 29;

constinit std::atomic<user_exception_fn> user_entry{nullptr};

int64_t sext(uint32_t v)
{
    return static_cast<int64_t>(static_cast<int32_t>(v));
}

// One translated 4 KB user page.
struct page_slot {
    uint32_t tag; // the page number + 1 (0: empty)
    bool writable;
    bool code; // the page holds code run since the last look-up epoch began (see code_cache)
    uint8_t *host;
};
constexpr unsigned PAGE_SLOTS = 64;
// Code pages tracked in one epoch; one more starts a new epoch.
constexpr unsigned CODE_PAGES = 16;

struct user_cpu {
    uint32_t r[33]; // r[32]: where decoded blocks write register 0
    uint32_t lo, hi;
    uint32_t pc;
    bool llbit;
    uint32_t lladdr, llvalue;
    // The pending exception.
    uint32_t exc, ce, badvaddr;
    bool has_badvaddr;
    page_slot pages[PAGE_SLOTS];
    uint64_t filled; // the slots that hold a page, one bit each
    // What the page cache was filled from: the CPU, its TLB writes count and the ASID.
    const cpu_state *pages_cpu;
    uint64_t pages_tlb_writes;
    uint32_t pages_asid;
    bool watching;   // a watch pair is armed
    // The host pages that decoded blocks ran from in this epoch; a store into one of them sets
    // code_changed (as synci does), and a new epoch begins.
    const uint8_t *code_pages[CODE_PAGES];
    unsigned ncode;
    bool code_changed;

    bool is_code(const uint8_t *page) const
    {
        for (unsigned i = 0; i < ncode; i++) {
            if (code_pages[i] == page) {
                return true;
            }
        }
        return false;
    }
    // Marks a code page (false when the set is full).
    bool add_code(const uint8_t *page)
    {
        if (is_code(page)) {
            return true;
        }
        if (ncode == CODE_PAGES) {
            return false;
        }
        code_pages[ncode++] = page;
        for (uint64_t m = filled; m != 0; m &= m - 1) {
            page_slot &s = pages[__builtin_ctzll(m)];
            if (s.host == page) {
                s.code = true;
            }
        }
        return true;
    }
    void forget_code()
    {
        ncode = 0;
        code_changed = false;
        for (uint64_t m = filled; m != 0; m &= m - 1) {
            pages[__builtin_ctzll(m)].code = false;
        }
    }

    // True when no armed watch pair matches an access of the kind at va; else the Watch
    // exception is pending and the pair records the kind that matched.
    bool watch_passes(uint32_t va, uint32_t kind)
    {
        cp0_state &c0 = this_cpu()->cp0;
        bool hit = false;
        for (unsigned i = 0; i < WATCH_PAIRS; i++) {
            auto lo = static_cast<uint32_t>(c0.watchlo[i]);
            uint32_t hi = c0.watchhi[i];
            if ((lo & kind) == 0) {
                continue;
            }
            uint32_t ignore = (hi & WATCHHI_MASK) | 7;
            if (((lo ^ va) & ~ignore) != 0) {
                continue;
            }
            if ((hi & WATCHHI_G) == 0 && ((hi >> 16) & 0xff) != (c0.entryhi & ENTRYHI_ASID_MASK)) {
                continue;
            }
            c0.watchhi[i] |= kind;
            hit = true;
        }
        if (hit) {
            exc = EXC_WATCH;
            return false;
        }
        return true;
    }

    bool watch_ok(uint32_t va, uint32_t kind)
    {
        return !watching || watch_passes(va, kind);
    }

    void flush_pages()
    {
        for (uint64_t m = filled; m != 0; m &= m - 1) {
            pages[__builtin_ctzll(m)].tag = 0;
        }
        filled = 0;
    }

    bool fault(uint32_t code, uint32_t va)
    {
        exc = code;
        badvaddr = va;
        has_badvaddr = true;
        return false;
    }

    // The TLB look-up behind the page cache: fills va's slot and gives the host pointer of its
    // 4 KB page, or returns the code of the exception the access raises (changing nothing).
    static constexpr uint32_t FILLED = ~0u;
    uint32_t fill(uint32_t va, bool write, uint8_t *&host)
    {
        if (va >= USER_LIMIT) {
            return write ? EXC_ADES : EXC_ADEL;
        }
        cp0_state &c0 = this_cpu()->cp0;
        uint32_t asid = c0.entryhi & ENTRYHI_ASID_MASK;
        int i = c0.tlb.probe((va & ENTRYHI_VPN2_MASK) | asid);
        if (i < 0) {
            return write ? EXC_TLBS : EXC_TLBL;
        }
        const tlb_entry &e = c0.tlb.entries[i];
        uint32_t half = ((e.pagemask | 0x1fffu) + 1) >> 1;
        uint32_t lo = (va & half) != 0 ? e.entrylo1 : e.entrylo0;
        if ((lo & ENTRYLO_V) == 0) {
            return write ? EXC_TLBS : EXC_TLBL;
        }
        if (write && (lo & ENTRYLO_D) == 0) {
            return EXC_MOD;
        }
        uint64_t pa = (static_cast<uint64_t>((lo >> 6) & 0xffffffu) << 12) +
                      (va & (half - 1) & ~(PAGE_BYTES - 1));
        host = static_cast<uint8_t *>(phys_to_host(pa));
        unsigned at = (va >> 12) % PAGE_SLOTS;
        page_slot &s = pages[at];
        s.tag = (va >> 12) + 1;
        s.writable = (lo & ENTRYLO_D) != 0;
        s.code = is_code(host);
        s.host = host;
        filled |= 1ull << at;
        return FILLED;
    }

    // fill, with the exception pending on failure (a TLB exception also sets EntryHi's VPN2).
    bool translate_slow(uint32_t va, bool write, uint8_t *&host)
    {
        uint32_t code = fill(va, write, host);
        if (code == FILLED) {
            return true;
        }
        if (code != EXC_ADEL && code != EXC_ADES) {
            cp0_state &c0 = this_cpu()->cp0;
            c0.entryhi = (va & ENTRYHI_VPN2_MASK) | (c0.entryhi & ENTRYHI_ASID_MASK);
        }
        return fault(code, va);
    }

    // The host address of an access of `size` bytes (aligned by the caller's check) at va.
    bool translate(uint32_t va, bool write, uint8_t *&p)
    {
        const page_slot &s = pages[(va >> 12) % PAGE_SLOTS];
        uint8_t *host;
        if (s.tag == (va >> 12) + 1 && (!write || s.writable)) {
            host = s.host;
        } else if (!translate_slow(va, write, host)) {
            return false;
        }
        if (write && s.code) {
            code_changed = true;
        }
        p = host + (va & (PAGE_BYTES - 1));
        return true;
    }

    bool aligned(uint32_t va, uint32_t size, bool write)
    {
        if ((va & (size - 1)) != 0) {
            return fault(write ? EXC_ADES : EXC_ADEL, va);
        }
        return true;
    }

    bool load32(uint32_t va, uint32_t &v)
    {
        uint8_t *p;
        if (!watch_ok(va, WATCH_R)) {
            return false;
        }
        if (!aligned(va, 4, false) || !translate(va, false, p)) {
            return false;
        }
        v = __builtin_bswap32(__atomic_load_n(reinterpret_cast<uint32_t *>(p), __ATOMIC_RELAXED));
        return true;
    }
    bool load16(uint32_t va, uint16_t &v)
    {
        uint8_t *p;
        if (!watch_ok(va, WATCH_R)) {
            return false;
        }
        if (!aligned(va, 2, false) || !translate(va, false, p)) {
            return false;
        }
        v = __builtin_bswap16(__atomic_load_n(reinterpret_cast<uint16_t *>(p), __ATOMIC_RELAXED));
        return true;
    }
    bool load8(uint32_t va, uint8_t &v)
    {
        uint8_t *p;
        if (!watch_ok(va, WATCH_R)) {
            return false;
        }
        if (!translate(va, false, p)) {
            return false;
        }
        v = __atomic_load_n(p, __ATOMIC_RELAXED);
        return true;
    }
    bool store32(uint32_t va, uint32_t v)
    {
        uint8_t *p;
        if (!watch_ok(va, WATCH_W)) {
            return false;
        }
        if (!aligned(va, 4, true) || !translate(va, true, p)) {
            return false;
        }
        __atomic_store_n(reinterpret_cast<uint32_t *>(p), __builtin_bswap32(v), __ATOMIC_RELAXED);
        return true;
    }
    // The bytes of the word holding va that `mask` selects take those of `bits`, in one atomic
    // update (swl/swr; BadVAddr names va itself).
    bool store_part(uint32_t va, uint32_t mask, uint32_t bits)
    {
        uint8_t *p;
        if (!watch_ok(va, WATCH_W)) {
            return false;
        }
        if (!translate(va & ~3u, true, p)) {
            badvaddr = va;
            return false;
        }
        auto *w = reinterpret_cast<uint32_t *>(p);
        uint32_t old = __atomic_load_n(w, __ATOMIC_RELAXED);
        uint32_t m = __builtin_bswap32(mask), b = __builtin_bswap32(bits & mask);
        while (!__atomic_compare_exchange_n(w, &old, (old & ~m) | b, true, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED)) {
        }
        return true;
    }
    bool store16(uint32_t va, uint16_t v)
    {
        uint8_t *p;
        if (!watch_ok(va, WATCH_W)) {
            return false;
        }
        if (!aligned(va, 2, true) || !translate(va, true, p)) {
            return false;
        }
        __atomic_store_n(reinterpret_cast<uint16_t *>(p), __builtin_bswap16(v), __ATOMIC_RELAXED);
        return true;
    }
    bool store8(uint32_t va, uint8_t v)
    {
        uint8_t *p;
        if (!watch_ok(va, WATCH_W)) {
            return false;
        }
        if (!translate(va, true, p)) {
            return false;
        }
        __atomic_store_n(p, v, __ATOMIC_RELAXED);
        return true;
    }
};

// Loads the registers from the frame and completes the eret: EXL (or ERL) cleared, the link
// broken, the page cache dropped when the TLB, the ASID or the CPU changed.
void restore(user_cpu &u, const int64_t *frame)
{
    for (unsigned i = 0; i < 32; i++) {
        u.r[i] = static_cast<uint32_t>(frame[i]);
    }
    u.r[0] = 0;
    u.lo = static_cast<uint32_t>(frame[UF_LO]);
    u.hi = static_cast<uint32_t>(frame[UF_HI]);
    u.pc = static_cast<uint32_t>(frame[UF_EPC]);
    u.llbit = false;
    cpu_state &c = *this_cpu();
    cp0_state &c0 = c.cp0;
    // The page cache holds what the TLB gave; it stays while the same CPU's TLB and ASID do.
    uint32_t asid = c0.entryhi & ENTRYHI_ASID_MASK;
    if (u.pages_cpu != &c || u.pages_tlb_writes != c0.tlb_writes || u.pages_asid != asid) {
        u.flush_pages();
        u.pages_cpu = &c;
        u.pages_tlb_writes = c0.tlb_writes;
        u.pages_asid = asid;
    }
    u.watching = false;
    for (unsigned i = 0; i < WATCH_PAIRS; i++) {
        if ((c0.watchlo[i] & (WATCH_I | WATCH_R | WATCH_W)) != 0) {
            u.watching = true;
        }
    }
    c0.status = static_cast<uint32_t>(frame[UF_SR]);
    if ((c0.status & SR_ERL) != 0) {
        c0.status &= ~SR_ERL;
    } else {
        c0.status &= ~SR_EXL;
    }
}

// Exception entry: the processor's part (EPC, Cause, BadVAddr, EXL), the frame, the kernel's
// handler, then the eret from the frame.
void take_exception(user_cpu &u, int64_t *frame, uint32_t epc, bool bd)
{
    cpu_state &c = *this_cpu();
    cp0_state &c0 = c.cp0;
    c0.epc = static_cast<uint64_t>(sext(epc));
    c0.cause = (c0.cause & ~(CR_EXC_MASK | CR_BD | CAUSE_CE_MASK)) | (u.exc << 2) |
               (bd ? CR_BD : 0) | (u.exc == EXC_CPU ? u.ce << CAUSE_CE_SHIFT : 0);
    if (u.has_badvaddr) {
        c0.badvaddr = static_cast<uint64_t>(sext(u.badvaddr));
    }
    c0.status |= SR_EXL;
    for (unsigned i = 0; i < 32; i++) {
        frame[i] = sext(u.r[i]);
    }
    frame[UF_SR] = sext(c0.status);
    frame[UF_LO] = sext(u.lo);
    frame[UF_HI] = sext(u.hi);
    frame[UF_BADVADDR] = static_cast<int64_t>(c0.badvaddr);
    frame[UF_CAUSE] = sext(cp0_cause(c));
    frame[UF_EPC] = static_cast<int64_t>(c0.epc);
    u.has_badvaddr = false;
    user_exception_fn fn = user_entry.load();
    if (fn == nullptr) {
        machine_panic("user: an exception was taken with no user exception entry registered");
    }
    fn(frame);
    restore(u, frame);
}

// The interrupt poll: virtual time for the instructions run, the timer, shutdown, error
// exceptions (taken here, the interrupted code at epc), and true when an interrupt is to be taken
// now.
bool poll(unsigned insns, uint32_t epc)
{
    clock_advance(insns);
    if (error_pending(*this_cpu())) {
        take_error_exceptions(static_cast<uint64_t>(sext(epc)));
    }
    cpu_state &c = *this_cpu();
    clock_check_timer(c);
    if (the_machine->shutdown) {
        fiber_abandon();
    }
    if ((c.cp0.status & (SR_IE | SR_EXL | SR_ERL)) != SR_IE || !interrupt_pending(c)) {
        return false;
    }
    uint32_t lines = cp0_cause(c) & c.cp0.status & SR_INT_MASK;
    for (unsigned ip = 0; ip < 8; ip++) {
        if ((lines & (0x100u << ip)) != 0) {
            c.taken[ip].fetch_add(1, std::memory_order_relaxed);
        }
    }
    return true;
}

uint32_t count_leading(uint32_t v)
{
    return v == 0 ? 32 : static_cast<uint32_t>(__builtin_clz(v));
}

// add, addi: the signed sum into dst, or the overflow exception with dst left as it was.
inline void add_or_overflow(user_cpu &u, uint32_t a, uint32_t b, uint32_t &dst)
{
    uint32_t v;
    if (__builtin_add_overflow(static_cast<int32_t>(a), static_cast<int32_t>(b),
                               reinterpret_cast<int32_t *>(&v))) {
        u.exc = EXC_OV;
    } else {
        dst = v;
    }
}

// Whether a conditional trap is taken, by the low three bits of its code (the register forms'
// function codes and the immediate forms' REGIMM codes agree on them): a against b.
inline bool trap_taken(uint32_t cond, uint32_t a, uint32_t b)
{
    switch (cond) {
    case 0: // tge
        return static_cast<int32_t>(a) >= static_cast<int32_t>(b);
    case 1: // tgeu
        return a >= b;
    case 2: // tlt
        return static_cast<int32_t>(a) < static_cast<int32_t>(b);
    case 3: // tltu
        return a < b;
    case 4: // teq
        return a == b;
    default: // tne
        return a != b;
    }
}

// The floating-point unit. It holds the registers and makes loads, stores, moves and branches;
// every arithmetic operation raises the floating-point exception with the unimplemented-operation
// cause, for the kernel to complete. Usable only with Status.CU1 set.
cp1_state *fpu()
{
    cpu_state &c = *this_cpu();
    return (c.cp0.status & SR_CU1) != 0 ? &c.cp1 : nullptr;
}

// The condition bit of condition code cc.
inline bool fp_cond(const cp1_state &f, uint32_t cc)
{
    return (f.fcsr & (cc == 0 ? 0x00800000u : 1u << (24 + cc))) != 0;
}

// Formats of the arithmetic instructions: single, double, word, long.
inline bool fp_format(uint32_t fmt)
{
    return fmt == 16 || fmt == 17 || fmt == 20 || fmt == 21;
}

// Executes one instruction at pc. npc is the instruction after it (moved on by a branch-likely
// that nullifies its delay slot); a branch sets nnpc to its target and next_bd. u.exc is the
// pending exception (~0u: none).
void execute(user_cpu &u, uint32_t insn, uint32_t pc, uint32_t &npc, uint32_t &nnpc,
             bool &next_bd)
{
    uint32_t *r = u.r;
    const uint32_t op = insn >> 26;
    const uint32_t rs = (insn >> 21) & 31;
    const uint32_t rt = (insn >> 16) & 31;
    const uint32_t rd = (insn >> 11) & 31;
    const uint32_t sa = (insn >> 6) & 31;
    const uint32_t fn = insn & 63;
    const uint32_t imm = insn & 0xffff;
    const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(imm)));
    const uint32_t btarget = npc + (simm << 2);
    const uint32_t s = r[rs];
    const uint32_t t = r[rt];
    auto branch = [&](bool taken) {
        next_bd = true;
        if (taken) {
            nnpc = btarget;
        }
    };
    // Branch-likely: a branch not taken skips (nullifies) its delay slot.
    auto branch_likely = [&](bool taken) {
        if (taken) {
            next_bd = true;
            nnpc = btarget;
        } else {
            npc += 4;
            nnpc = npc + 4;
        }
    };
    auto trap_if = [&](bool cond) {
        if (cond) {
            u.exc = EXC_TR;
        }
    };
    u.exc = ~0u;
    switch (op) {
    case 0x00: // SPECIAL
        switch (fn) {
        case 0x00:
            r[rd] = t << sa;
            break;
        case 0x02:
            r[rd] = rs == 1 ? ((t >> sa) | (t << ((32 - sa) & 31))) : t >> sa;
            break;
        case 0x03:
            r[rd] = static_cast<uint32_t>(static_cast<int32_t>(t) >> sa);
            break;
        case 0x01: { // movf, movt
            cp1_state *f = fpu();
            if (f == nullptr) {
                u.exc = EXC_CPU;
                u.ce = 1;
            } else if (fp_cond(*f, rt >> 2) == ((rt & 1) != 0)) {
                r[rd] = s;
            }
            break;
        }
        case 0x04:
            r[rd] = t << (s & 31);
            break;
        case 0x06:
            if (sa == 1) {
                r[rd] = (t >> (s & 31)) | (t << ((32 - (s & 31)) & 31));
            } else {
                r[rd] = t >> (s & 31);
            }
            break;
        case 0x07:
            r[rd] = static_cast<uint32_t>(static_cast<int32_t>(t) >> (s & 31));
            break;
        case 0x08: // jr
            next_bd = true;
            nnpc = s;
            break;
        case 0x09: // jalr
            next_bd = true;
            nnpc = s;
            r[rd] = pc + 8;
            break;
        case 0x0a:
            if (t == 0) {
                r[rd] = s;
            }
            break;
        case 0x0b:
            if (t != 0) {
                r[rd] = s;
            }
            break;
        case 0x0c:
            u.exc = EXC_SYS;
            break;
        case 0x0d:
            u.exc = EXC_BP;
            break;
        case 0x0f: // sync
            std::atomic_thread_fence(std::memory_order_seq_cst);
            break;
        case 0x10:
            r[rd] = u.hi;
            break;
        case 0x11:
            u.hi = s;
            break;
        case 0x12:
            r[rd] = u.lo;
            break;
        case 0x13:
            u.lo = s;
            break;
        case 0x18: {
            int64_t p = static_cast<int64_t>(static_cast<int32_t>(s)) *
                        static_cast<int32_t>(t);
            u.lo = static_cast<uint32_t>(p);
            u.hi = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
            break;
        }
        case 0x19: {
            uint64_t p = static_cast<uint64_t>(s) * t;
            u.lo = static_cast<uint32_t>(p);
            u.hi = static_cast<uint32_t>(p >> 32);
            break;
        }
        case 0x1a: { // div: a zero divisor leaves lo and hi unchanged
            auto a = static_cast<int32_t>(s), b = static_cast<int32_t>(t);
            if (b == -1) {
                u.lo = 0u - s;
                u.hi = 0;
            } else if (b != 0) {
                u.lo = static_cast<uint32_t>(a / b);
                u.hi = static_cast<uint32_t>(a % b);
            }
            break;
        }
        case 0x1b:
            if (t != 0) {
                u.lo = s / t;
                u.hi = s % t;
            }
            break;
        case 0x20: // add
            add_or_overflow(u, s, t, r[rd]);
            break;
        case 0x21:
            r[rd] = s + t;
            break;
        case 0x22: { // sub
            uint32_t v;
            if (__builtin_sub_overflow(static_cast<int32_t>(s), static_cast<int32_t>(t),
                                       reinterpret_cast<int32_t *>(&v))) {
                u.exc = EXC_OV;
            } else {
                r[rd] = v;
            }
            break;
        }
        case 0x23:
            r[rd] = s - t;
            break;
        case 0x24:
            r[rd] = s & t;
            break;
        case 0x25:
            r[rd] = s | t;
            break;
        case 0x26:
            r[rd] = s ^ t;
            break;
        case 0x27:
            r[rd] = ~(s | t);
            break;
        case 0x2a:
            r[rd] = static_cast<int32_t>(s) < static_cast<int32_t>(t) ? 1 : 0;
            break;
        case 0x2b:
            r[rd] = s < t ? 1 : 0;
            break;
        case 0x30:
        case 0x31:
        case 0x32:
        case 0x33:
        case 0x34:
        case 0x36:
            trap_if(trap_taken(fn & 7, s, t));
            break;
        default:
            u.exc = EXC_RI;
            break;
        }
        break;
    case 0x01: // REGIMM
        switch (rt) {
        case 0x00:
            branch(static_cast<int32_t>(s) < 0);
            break;
        case 0x01:
            branch(static_cast<int32_t>(s) >= 0);
            break;
        case 0x02:
            branch_likely(static_cast<int32_t>(s) < 0);
            break;
        case 0x03:
            branch_likely(static_cast<int32_t>(s) >= 0);
            break;
        case 0x08:
        case 0x09:
        case 0x0a:
        case 0x0b:
        case 0x0c:
        case 0x0e:
            trap_if(trap_taken(rt & 7, s, simm));
            break;
        case 0x10:
            r[31] = pc + 8;
            branch(static_cast<int32_t>(s) < 0);
            break;
        case 0x11:
            r[31] = pc + 8;
            branch(static_cast<int32_t>(s) >= 0);
            break;
        case 0x12:
            r[31] = pc + 8;
            branch_likely(static_cast<int32_t>(s) < 0);
            break;
        case 0x13:
            r[31] = pc + 8;
            branch_likely(static_cast<int32_t>(s) >= 0);
            break;
        case 0x1f: // synci: the model's caches are coherent; decoded code is looked up anew
            u.code_changed = true;
            break;
        default:
            u.exc = EXC_RI;
            break;
        }
        break;
    case 0x02: // j
        next_bd = true;
        nnpc = (npc & 0xf0000000u) | ((insn & 0x03ffffffu) << 2);
        break;
    case 0x03: // jal
        next_bd = true;
        nnpc = (npc & 0xf0000000u) | ((insn & 0x03ffffffu) << 2);
        r[31] = pc + 8;
        break;
    case 0x04:
        branch(s == t);
        break;
    case 0x05:
        branch(s != t);
        break;
    case 0x06:
        branch(static_cast<int32_t>(s) <= 0);
        break;
    case 0x07:
        branch(static_cast<int32_t>(s) > 0);
        break;
    case 0x08: // addi
        add_or_overflow(u, s, simm, r[rt]);
        break;
    case 0x09:
        r[rt] = s + simm;
        break;
    case 0x0a:
        r[rt] = static_cast<int32_t>(s) < static_cast<int32_t>(simm) ? 1 : 0;
        break;
    case 0x0b:
        r[rt] = s < simm ? 1 : 0;
        break;
    case 0x0c:
        r[rt] = s & imm;
        break;
    case 0x0d:
        r[rt] = s | imm;
        break;
    case 0x0e:
        r[rt] = s ^ imm;
        break;
    case 0x0f:
        r[rt] = imm << 16;
        break;
    case 0x10: // COP0: never from user mode, whatever Status says
    case 0x2f: // cache
        u.exc = EXC_CPU;
        u.ce = 0;
        break;
    case 0x11: { // COP1
        cp1_state *f = fpu();
        if (f == nullptr) {
            u.exc = EXC_CPU;
            u.ce = 1;
            break;
        }
        const uint32_t fs = rd, fd = sa;
        switch (rs) {
        case 0x00: // mfc1
            r[rt] = f->fpr[fs];
            break;
        case 0x02: // cfc1
            if (fs == CP1_FCSR) {
                r[rt] = f->fcsr;
            } else if (fs == CP1_FIR) {
                r[rt] = 0x00130000;
            } else {
                u.exc = EXC_RI;
            }
            break;
        case 0x03: // mfhc1: the odd half of the pair
            r[rt] = f->fpr[fs | 1];
            break;
        case 0x04: // mtc1
            f->fpr[fs] = t;
            break;
        case 0x06: // ctc1
            if (fs == CP1_FCSR) {
                f->fcsr = t & FCSR_WRITABLE;
            } else {
                u.exc = EXC_RI;
            }
            break;
        case 0x07: // mthc1
            f->fpr[fs | 1] = t;
            break;
        case 0x08: { // bc1f, bc1t, bc1fl, bc1tl
            bool cond = fp_cond(*f, rt >> 2);
            bool taken = (rt & 1) != 0 ? cond : !cond;
            if ((rt & 2) != 0) {
                branch_likely(taken);
            } else {
                branch(taken);
            }
            break;
        }
        default:
            if (!fp_format(rs)) {
                u.exc = EXC_RI;
                break;
            }
            if ((rs == 16 || rs == 17) && fn == 0x11) { // movf.fmt, movt.fmt
                if (fp_cond(*f, rt >> 2) == ((rt & 1) != 0)) {
                    f->fpr[fd] = f->fpr[fs];
                    if (rs == 17) {
                        f->fpr[fd | 1] = f->fpr[fs | 1];
                    }
                }
            } else if ((rs == 16 || rs == 17) && (fn == 0x12 || fn == 0x13)) { // movz, movn
                if ((t == 0) == (fn == 0x12)) {
                    f->fpr[fd] = f->fpr[fs];
                    if (rs == 17) {
                        f->fpr[fd | 1] = f->fpr[fs | 1];
                    }
                }
            } else {
                f->fcsr = (f->fcsr & ~0x0003f000u) | FCSR_CAUSE_E;
                u.exc = EXC_FPE;
            }
            break;
        }
        break;
    }
    case 0x13: { // COP1X: the indexed loads and stores; the rest is arithmetic
        cp1_state *f = fpu();
        if (f == nullptr) {
            u.exc = EXC_CPU;
            u.ce = 1;
            break;
        }
        const uint32_t va = s + t, fs = rd, fd = sa;
        switch (fn) {
        case 0x00: { // lwxc1
            uint32_t v;
            if (u.load32(va, v)) {
                f->fpr[fd] = v;
            }
            break;
        }
        case 0x01: { // ldxc1
            uint32_t hi, lo;
            if (u.aligned(va, 8, false) && u.load32(va, hi) && u.load32(va + 4, lo)) {
                f->fpr[fd & ~1u] = lo;
                f->fpr[fd | 1] = hi;
            }
            break;
        }
        case 0x08: // swxc1
            u.store32(va, f->fpr[fs]);
            break;
        case 0x09: // sdxc1
            if (u.aligned(va, 8, true) && u.store32(va, f->fpr[fs | 1])) {
                u.store32(va + 4, f->fpr[fs & ~1u]);
            }
            break;
        case 0x0f: // prefx
            break;
        default:
            f->fcsr = (f->fcsr & ~0x0003f000u) | FCSR_CAUSE_E;
            u.exc = EXC_FPE;
            break;
        }
        break;
    }
    case 0x31:   // lwc1
    case 0x35:   // ldc1
    case 0x39:   // swc1
    case 0x3d: { // sdc1
        cp1_state *f = fpu();
        if (f == nullptr) {
            u.exc = EXC_CPU;
            u.ce = 1;
            break;
        }
        const uint32_t va = s + simm;
        switch (op) {
        case 0x31: {
            uint32_t v;
            if (u.load32(va, v)) {
                f->fpr[rt] = v;
            }
            break;
        }
        case 0x35: { // the high word first in memory, into the odd register
            uint32_t hi, lo;
            if (u.aligned(va, 8, false) && u.load32(va, hi) && u.load32(va + 4, lo)) {
                f->fpr[rt & ~1u] = lo;
                f->fpr[rt | 1] = hi;
            }
            break;
        }
        case 0x39:
            u.store32(va, f->fpr[rt]);
            break;
        default:
            if (u.aligned(va, 8, true) && u.store32(va, f->fpr[rt | 1])) {
                u.store32(va + 4, f->fpr[rt & ~1u]);
            }
            break;
        }
        break;
    }
    case 0x12:
    case 0x32:
    case 0x36:
    case 0x3a:
    case 0x3e:
        u.exc = EXC_CPU;
        u.ce = 2;
        break;
    case 0x14:
        branch_likely(s == t);
        break;
    case 0x15:
        branch_likely(s != t);
        break;
    case 0x16:
        branch_likely(static_cast<int32_t>(s) <= 0);
        break;
    case 0x17:
        branch_likely(static_cast<int32_t>(s) > 0);
        break;
    case 0x1c: // SPECIAL2
        switch (fn) {
        case 0x00:
        case 0x01:
        case 0x04:
        case 0x05: {
            uint64_t acc = (static_cast<uint64_t>(u.hi) << 32) | u.lo;
            uint64_t p = (fn & 1) != 0
                             ? static_cast<uint64_t>(s) * t
                             : static_cast<uint64_t>(
                                   static_cast<int64_t>(static_cast<int32_t>(s)) *
                                   static_cast<int32_t>(t));
            acc = fn < 4 ? acc + p : acc - p;
            u.lo = static_cast<uint32_t>(acc);
            u.hi = static_cast<uint32_t>(acc >> 32);
            break;
        }
        case 0x02:
            r[rd] = s * t;
            break;
        case 0x20:
            r[rd] = count_leading(s);
            break;
        case 0x21:
            r[rd] = count_leading(~s);
            break;
        default:
            u.exc = EXC_RI;
            break;
        }
        break;
    case 0x1f: // SPECIAL3
        switch (fn) {
        case 0x00: { // ext: size rd + 1 from bit sa
            uint32_t size = rd + 1;
            uint32_t mask = size >= 32 ? ~0u : (1u << size) - 1;
            r[rt] = (s >> sa) & mask;
            break;
        }
        case 0x04: { // ins: bits sa..rd
            if (rd >= sa) {
                uint32_t size = rd - sa + 1;
                uint32_t mask = (size >= 32 ? ~0u : (1u << size) - 1) << sa;
                r[rt] = (t & ~mask) | ((s << sa) & mask);
            }
            break;
        }
        case 0x20:
            switch (sa) {
            case 0x02: // wsbh
                r[rd] = ((t & 0x00ff00ffu) << 8) | ((t >> 8) & 0x00ff00ffu);
                break;
            case 0x10:
                r[rd] = static_cast<uint32_t>(static_cast<int8_t>(t));
                break;
            case 0x18:
                r[rd] = static_cast<uint32_t>(static_cast<int16_t>(t));
                break;
            default:
                u.exc = EXC_RI;
                break;
            }
            break;
        case 0x3b: // rdhwr: only the thread's TLS word
            if (rd == HWR_ULR) {
                r[rt] = static_cast<uint32_t>(local()->scratch[0]);
            } else {
                u.exc = EXC_RI;
            }
            break;
        default:
            u.exc = EXC_RI;
            break;
        }
        break;
    case 0x20: { // lb
        uint8_t v;
        if (u.load8(s + simm, v)) {
            r[rt] = static_cast<uint32_t>(static_cast<int8_t>(v));
        }
        break;
    }
    case 0x21: { // lh
        uint16_t v;
        if (u.load16(s + simm, v)) {
            r[rt] = static_cast<uint32_t>(static_cast<int16_t>(v));
        }
        break;
    }
    case 0x22: { // lwl
        uint32_t va = s + simm, w;
        if (u.load32(va & ~3u, w)) {
            uint32_t sh = 8 * (va & 3);
            uint32_t keep = static_cast<uint32_t>((1ull << sh) - 1);
            r[rt] = (w << sh) | (t & keep);
        } else {
            u.badvaddr = va;
        }
        break;
    }
    case 0x23: { // lw
        uint32_t v;
        if (u.load32(s + simm, v)) {
            r[rt] = v;
        }
        break;
    }
    case 0x24: {
        uint8_t v;
        if (u.load8(s + simm, v)) {
            r[rt] = v;
        }
        break;
    }
    case 0x25: {
        uint16_t v;
        if (u.load16(s + simm, v)) {
            r[rt] = v;
        }
        break;
    }
    case 0x26: { // lwr
        uint32_t va = s + simm, w;
        if (u.load32(va & ~3u, w)) {
            uint32_t sh = 8 * (3 - (va & 3));
            uint32_t take = 0xffffffffu >> sh;
            r[rt] = (w >> sh) | (t & ~take);
        } else {
            u.badvaddr = va;
        }
        break;
    }
    case 0x28:
        u.store8(s + simm, static_cast<uint8_t>(t));
        break;
    case 0x29:
        u.store16(s + simm, static_cast<uint16_t>(t));
        break;
    case 0x2a: { // swl
        uint32_t va = s + simm;
        uint32_t sh = 8 * (va & 3);
        u.store_part(va, 0xffffffffu >> sh, t >> sh);
        break;
    }
    case 0x2b:
        u.store32(s + simm, t);
        break;
    case 0x2e: { // swr
        uint32_t va = s + simm;
        uint32_t sh = 8 * (3 - (va & 3));
        u.store_part(va, static_cast<uint32_t>(0xffffffffull << sh), t << sh);
        break;
    }
    case 0x30: { // ll
        uint32_t va = s + simm, v;
        if (u.load32(va, v)) {
            r[rt] = v;
            u.llbit = true;
            u.lladdr = va;
            u.llvalue = v;
        }
        break;
    }
    case 0x33: // pref
        break;
    case 0x38: { // sc
        uint32_t va = s + simm;
        uint8_t *p;
        if (u.watch_ok(va, WATCH_W) && u.aligned(va, 4, true) &&
            u.translate(va, true, p)) {
            bool ok = false;
            if (u.llbit && u.lladdr == va) {
                uint32_t expected = __builtin_bswap32(u.llvalue);
                ok = __atomic_compare_exchange_n(reinterpret_cast<uint32_t *>(p),
                                                 &expected, __builtin_bswap32(t), false,
                                                 __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
            }
            u.llbit = false;
            r[rt] = ok ? 1 : 0;
        }
        break;
    }
    default:
        u.exc = EXC_RI;
        break;
    }
    r[0] = 0;
}

// Decoded blocks.
//
// A block is a straight-line run of user code (up to a branch and its delay slot, the end of its
// page, an instruction that always raises an exception or a store the decoder leaves to the
// general path, or BLOCK_INSNS instructions) decoded once into operations threaded by handler
// address, with their operands extracted. Blocks are kept per CPU, keyed by the host address of
// their first word, and hold a copy of the words they were decoded from. Nothing in a block
// depends on the virtual address it runs at.
//
// Stale code is never run. Virtual addresses lead to blocks through a jump cache that is valid
// for one epoch; a block is compared with memory when it is first entered in an epoch (and
// decoded anew when the words changed). An epoch ends at every exception (the kernel may have
// changed the TLB, the ASID or the code through copyout or a loader, or moved the thread), at
// every interrupt poll (so code that another CPU stored runs at the latest one poll interval
// later, as after an instruction-cache synchronisation), at synci, and at a store by this CPU
// into a page that a block ran from in the epoch (through any mapping: such pages are marked in
// the page cache, so those stores take the slow path); a store into the words of the running
// block ends the block right after it.
//
// Blocks run only where the single-step loop would run the same instructions the same way: never
// from a delay slot, never while a watch pair is armed; a block that reaches the next interrupt
// poll stops at the instruction the poll falls on and the single-step loop takes over there, so
// polls, virtual time and every exception (EPC, BD, BadVAddr) stay exactly as that loop has them.

constexpr unsigned BLOCK_INSNS = 32;
constexpr uint32_t NO_SLOT = ~0u;
// Operations that write register 0 write this extra register instead (never read).
constexpr unsigned ZERO_SINK = 32;

#define TORVA_OP_KINDS(X)                                                                          \
    X(END) X(STOP) X(LIKELY_NOT_TAKEN) X(GENERIC) X(NOP)                                          \
    X(ADDU) X(SUBU) X(AND) X(OR) X(XOR) X(NOR) X(SLT) X(SLTU) X(SLLV) X(SRLV) X(SRAV) X(MUL)      \
    X(MOVZ) X(MOVN) X(SLL) X(SRL) X(SRA)                                                          \
    X(ADDIU) X(SLTI) X(SLTIU) X(ANDI) X(ORI) X(XORI) X(LUI)                                       \
    X(MULT) X(MULTU) X(MFHI) X(MFLO) X(MTHI) X(MTLO)                                              \
    X(LW) X(LB) X(LBU) X(LH) X(LHU) X(SW) X(SB) X(SH)                                             \
    X(BEQ) X(BNE) X(BLEZ) X(BGTZ) X(BLTZ) X(BGEZ) X(BLTZAL) X(BGEZAL)                             \
    X(BEQL) X(BNEL) X(BLEZL) X(BGTZL) X(BLTZL) X(BGEZL) X(BLTZALL) X(BGEZALL)                     \
    X(J) X(JAL) X(JR) X(JALR)

enum op_kind : uint8_t {
#define TORVA_OP_ENUM(name) K_##name,
    TORVA_OP_KINDS(TORVA_OP_ENUM)
#undef TORVA_OP_ENUM
        K_COUNT
};

// One decoded instruction. rd is the register written (ZERO_SINK for register 0); imm is the
// extended immediate, the target's offset from the block's start for a branch, the target bits
// of j and jal, or the instruction word itself for the general path.
struct block_op {
    const void *h;
    uint8_t rd, rs, rt, sa;
    uint32_t imm;
};

struct block {
    const uint8_t *key; // the host address of the first word
    block *chain;
    uint32_t len;  // instructions (ops()[len] is the end)
    uint32_t slot; // the delay slot's index, or NO_SLOT
    block_op *ops() { return reinterpret_cast<block_op *>(this + 1); }
    // The words decoded, as memory holds them.
    const uint8_t *words() { return reinterpret_cast<const uint8_t *>(ops() + len + 1); }
    static size_t bytes(uint32_t len)
    {
        return (sizeof(block) + (len + 1) * sizeof(block_op) + len * 4 + 15) & ~size_t{15};
    }
};

// A CPU's blocks: an arena (emptied whole when full), a table by host address, and a cache from
// virtual addresses valid for one epoch.
struct code_cache {
    static constexpr size_t ARENA = 1u << 20;
    static constexpr unsigned BUCKETS = 4096, JUMPS = 1024;
    struct jump {
        uint32_t pc;
        uint64_t epoch;
        uint64_t generation;
        block *b;
        const uint8_t *code;
    };
    const void *const *handlers = nullptr;
    uint64_t epoch = 1;
    uint64_t generation = 1; // of the arena's contents
    size_t used = 0;
    block *buckets[BUCKETS] = {};
    jump jumps[JUMPS] = {};
    alignas(16) uint8_t arena[ARENA];

    static unsigned bucket(const uint8_t *key)
    {
        auto k = reinterpret_cast<uintptr_t>(key) >> 2;
        return static_cast<unsigned>((k * 0x9e3779b97f4a7c15ull) >> 52) % BUCKETS;
    }
    block *find(const uint8_t *key)
    {
        for (block *b = buckets[bucket(key)]; b != nullptr; b = b->chain) {
            if (b->key == key) {
                return b;
            }
        }
        return nullptr;
    }
    void *allocate(size_t n)
    {
        if (ARENA - used < n) {
            used = 0;
            std::memset(buckets, 0, sizeof(buckets));
            epoch++;
            generation++;
        }
        void *p = arena + used;
        used += n;
        return p;
    }
};

constinit code_cache *code_caches[MAX_CPUS] = {};

// True for the instructions that transfer control after a delay slot.
bool is_branch(uint32_t insn)
{
    uint32_t op = insn >> 26;
    switch (op) {
    case 0x00:
        return (insn & 63) == 0x08 || (insn & 63) == 0x09;
    case 0x01: {
        uint32_t rt = (insn >> 16) & 31;
        return rt <= 0x03 || (rt >= 0x10 && rt <= 0x13);
    }
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17:
        return true;
    default:
        return false;
    }
}

uint8_t dest(uint32_t reg)
{
    return static_cast<uint8_t>(reg == 0 ? ZERO_SINK : reg);
}

// Decodes a non-branch instruction; true when the block ends after it (it always raises an
// exception, or it is a store the general path makes, whose target the block does not watch).
bool decode(uint32_t insn, block_op &o)
{
    const uint32_t op = insn >> 26, rs = (insn >> 21) & 31, rt = (insn >> 16) & 31,
                   rd = (insn >> 11) & 31, sa = (insn >> 6) & 31, fn = insn & 63;
    const uint32_t imm = insn & 0xffff;
    const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(imm)));
    op_kind k = K_GENERIC;
    o.rs = static_cast<uint8_t>(rs);
    o.rt = static_cast<uint8_t>(rt);
    o.sa = static_cast<uint8_t>(sa);
    o.rd = dest(rd);
    o.imm = simm;
    switch (op) {
    case 0x00:
        switch (fn) {
        case 0x00: k = rd == 0 ? K_NOP : K_SLL; break;
        case 0x02: k = rs == 0 ? K_SRL : K_GENERIC; break;
        case 0x03: k = K_SRA; break;
        case 0x04: k = K_SLLV; break;
        case 0x06: k = sa == 0 ? K_SRLV : K_GENERIC; break;
        case 0x07: k = K_SRAV; break;
        case 0x0a: k = K_MOVZ; break;
        case 0x0b: k = K_MOVN; break;
        case 0x10: k = K_MFHI; break;
        case 0x11: k = K_MTHI; break;
        case 0x12: k = K_MFLO; break;
        case 0x13: k = K_MTLO; break;
        case 0x18: k = K_MULT; break;
        case 0x19: k = K_MULTU; break;
        case 0x21: k = K_ADDU; break;
        case 0x23: k = K_SUBU; break;
        case 0x24: k = K_AND; break;
        case 0x25: k = K_OR; break;
        case 0x26: k = K_XOR; break;
        case 0x27: k = K_NOR; break;
        case 0x2a: k = K_SLT; break;
        case 0x2b: k = K_SLTU; break;
        default: break;
        }
        break;
    case 0x09: k = K_ADDIU; o.rd = dest(rt); break;
    case 0x0a: k = K_SLTI; o.rd = dest(rt); break;
    case 0x0b: k = K_SLTIU; o.rd = dest(rt); break;
    case 0x0c: k = K_ANDI; o.rd = dest(rt); o.imm = imm; break;
    case 0x0d: k = K_ORI; o.rd = dest(rt); o.imm = imm; break;
    case 0x0e: k = K_XORI; o.rd = dest(rt); o.imm = imm; break;
    case 0x0f: k = K_LUI; o.rd = dest(rt); o.imm = imm << 16; break;
    case 0x1c: k = fn == 0x02 ? K_MUL : K_GENERIC; break;
    case 0x20: k = K_LB; o.rd = dest(rt); break;
    case 0x21: k = K_LH; o.rd = dest(rt); break;
    case 0x23: k = K_LW; o.rd = dest(rt); break;
    case 0x24: k = K_LBU; o.rd = dest(rt); break;
    case 0x25: k = K_LHU; o.rd = dest(rt); break;
    case 0x28: k = K_SB; break;
    case 0x29: k = K_SH; break;
    case 0x2b: k = K_SW; break;
    default: break;
    }
    if (k == K_GENERIC) {
        o.imm = insn;
    }
    o.h = reinterpret_cast<const void *>(static_cast<uintptr_t>(k));
    bool raises = (op == 0x00 && (fn == 0x0c || fn == 0x0d));
    bool general_store = op == 0x2a || op == 0x2e || op == 0x38 || op == 0x39 || op == 0x3d ||
                         (op == 0x13 && (fn == 0x08 || fn == 0x09));
    return raises || general_store;
}

// Decodes the branch at index `at` of a block whose delay slot follows it.
void decode_branch(uint32_t insn, uint32_t at, block_op &o)
{
    const uint32_t op = insn >> 26, rs = (insn >> 21) & 31, rt = (insn >> 16) & 31,
                   rd = (insn >> 11) & 31;
    const uint32_t simm =
        static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn & 0xffff)));
    op_kind k = K_GENERIC;
    o.rs = static_cast<uint8_t>(rs);
    o.rt = static_cast<uint8_t>(rt);
    o.rd = 31;
    o.sa = 0;
    o.imm = 4 * (at + 1) + (simm << 2);
    switch (op) {
    case 0x00:
        k = (insn & 63) == 0x08 ? K_JR : K_JALR;
        o.rd = dest(rd);
        break;
    case 0x01:
        switch (rt) {
        case 0x00: k = K_BLTZ; break;
        case 0x01: k = K_BGEZ; break;
        case 0x02: k = K_BLTZL; break;
        case 0x03: k = K_BGEZL; break;
        case 0x10: k = K_BLTZAL; break;
        case 0x11: k = K_BGEZAL; break;
        case 0x12: k = K_BLTZALL; break;
        default: k = K_BGEZALL; break;
        }
        break;
    case 0x02: k = K_J; o.imm = (insn & 0x03ffffffu) << 2; break;
    case 0x03: k = K_JAL; o.imm = (insn & 0x03ffffffu) << 2; break;
    case 0x04: k = K_BEQ; break;
    case 0x05: k = K_BNE; break;
    case 0x06: k = K_BLEZ; break;
    case 0x07: k = K_BGTZ; break;
    case 0x14: k = K_BEQL; break;
    case 0x15: k = K_BNEL; break;
    case 0x16: k = K_BLEZL; break;
    default: k = K_BGTZL; break;
    }
    o.h = reinterpret_cast<const void *>(static_cast<uintptr_t>(k));
}

// Decodes the block starting at code, `room` words before the end of its page. A block may be
// empty (a branch whose delay slot lies on the next page, or holds another branch): the
// single-step loop runs those.
block *build_block(code_cache &cc, const uint8_t *code, uint32_t room)
{
    block_op ops[BLOCK_INSNS + 2];
    uint32_t n = 0, slot = NO_SLOT;
    auto word = [&](uint32_t i) {
        uint32_t w;
        std::memcpy(&w, code + 4 * i, 4);
        return __builtin_bswap32(w);
    };
    while (n < room && n < BLOCK_INSNS) {
        uint32_t insn = word(n);
        if ((insn & 0xffe00000u) == 0x45000000u) {
            break; // a floating-point branch: the single-step loop runs it
        }
        if (is_branch(insn)) {
            if (n + 1 >= room || is_branch(word(n + 1))) {
                break;
            }
            decode_branch(insn, n, ops[n]);
            decode(word(n + 1), ops[n + 1]);
            slot = n + 1;
            n += 2;
            break;
        }
        bool ends = decode(insn, ops[n]);
        n++;
        if (ends) {
            break;
        }
    }
    ops[n] = block_op{reinterpret_cast<const void *>(static_cast<uintptr_t>(K_END)), 0, 0, 0, 0, 0};
    auto *b = static_cast<block *>(cc.allocate(block::bytes(n)));
    b->key = code;
    b->len = n;
    b->slot = slot;
    for (uint32_t i = 0; i <= n; i++) {
        ops[i].h = cc.handlers[reinterpret_cast<uintptr_t>(ops[i].h)];
        b->ops()[i] = ops[i];
    }
    std::memcpy(const_cast<uint8_t *>(b->words()), code, 4 * n);
    unsigned at = code_cache::bucket(code);
    b->chain = cc.buckets[at];
    cc.buckets[at] = b;
    return b;
}

// True when memory still holds the n bytes (a multiple of 4) a block was decoded from.
inline bool same_words(const uint8_t *code, const uint8_t *words, uint32_t n)
{
    uint64_t diff = 0;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, code + i, 8);
        std::memcpy(&b, words + i, 8);
        diff |= a ^ b;
    }
    if (i < n) {
        uint32_t a, b;
        std::memcpy(&a, code + i, 4);
        std::memcpy(&b, words + i, 4);
        diff |= a ^ b;
    }
    return diff == 0;
}

// The block kept for the host address code (of pc), checked against memory, or one decoded
// anew; the jump cache entry j is set to it. Kept out of line so that the look-up through the
// jump cache stays small.
[[gnu::noinline]] block *find_block_by_host(code_cache &cc, uint32_t pc, const uint8_t *code,
                                            code_cache::jump &j)
{
    block *b = cc.find(code);
    if (b == nullptr || !same_words(code, b->words(), 4 * b->len)) {
        b = build_block(cc, code, (PAGE_BYTES - (pc & (PAGE_BYTES - 1))) / 4);
    }
    j = code_cache::jump{pc, cc.epoch, cc.generation, b->len != 0 ? b : nullptr, code};
    return j.b;
}

// Puts pc's page in the page cache from the TLB; false when the TLB does not map it.
[[gnu::noinline]] bool fill_code_page(user_cpu &u, uint32_t pc)
{
    uint8_t *host;
    return u.fill(pc, false, host) == user_cpu::FILLED;
}

// The look-up of pc's block when the jump cache has none for this epoch: through the page
// cache (filled from the TLB when the page is not there yet; an instruction the TLB does not map
// is left to the single-step loop, which raises its exception), then the block that the jump
// cache had before, or the one kept for that host address, checked against memory (decoded anew
// when the words changed).
block *find_block_slow(code_cache &cc, user_cpu &u, uint32_t pc, const uint8_t *&code)
{
    if ((pc & 3) != 0) {
        return nullptr;
    }
    const page_slot &s = u.pages[(pc >> 12) % PAGE_SLOTS];
    if (s.tag != (pc >> 12) + 1 && !fill_code_page(u, pc)) {
        return nullptr;
    }
    code = s.host + (pc & (PAGE_BYTES - 1));
    code_cache::jump &j = cc.jumps[(pc >> 2) % code_cache::JUMPS];
    // A page marked as code is already in the epoch's set.
    if (!s.code && !u.add_code(s.host)) {
        cc.epoch++;
        u.forget_code();
        u.add_code(s.host);
    }
    if (j.pc == pc && j.code == code && j.b != nullptr && j.generation == cc.generation &&
        same_words(code, j.b->words(), 4 * j.b->len)) {
        j.epoch = cc.epoch;
        return j.b;
    }
    return find_block_by_host(cc, pc, code, j);
}

// A new look-up epoch: every virtual address is looked up and its block checked anew.
void new_epoch(code_cache &cc, user_cpu &u)
{
    cc.epoch++;
    u.forget_code();
}

// The block to run at pc (not a delay slot), or null when the single-step loop is to run the
// instruction there: its page not yet in the page cache, or no block can start there. A block
// found by virtual address in this epoch was checked against memory when it was entered first.
inline block *find_block(code_cache &cc, user_cpu &u, uint32_t pc, const uint8_t *&code)
{
    code_cache::jump &j = cc.jumps[(pc >> 2) % code_cache::JUMPS];
    if (j.pc == pc && j.epoch == cc.epoch) {
        code = j.code;
        return j.b;
    }
    return find_block_slow(cc, u, pc, code);
}

// Runs block b, whose words are at code, from virtual address pc (not a delay slot; the budget
// at least 2, as the single-step loop keeps it), then the blocks that follow while the budget
// lasts. Returns true with the exception pending in u, u.pc at the instruction that raised it
// and bd set for a delay slot; otherwise u.pc, npc and bd are where the single-step loop goes
// on. The budget loses the instructions run, as that loop counts them. Called with a null
// block, it only gives out its handler table.
// GCC merges the handlers' indirect jumps into one unless told not to; each handler keeps its own
// so that the host predicts each from where it is.
#if defined(__GNUC__) && !defined(__clang__)
#define TORVA_THREADED __attribute__((optimize("no-gcse", "no-crossjumping")))
#else
#define TORVA_THREADED
#endif
TORVA_THREADED bool run_block(code_cache &cc, user_cpu &u, block *b, const uint8_t *code,
                              uint32_t pc, unsigned &budget_out, uint32_t &npc, bool &bd,
                              const void *const **table = nullptr)
{
    static const void *const handlers[K_COUNT] = {
#define TORVA_OP_LABEL(name) &&L_##name,
        TORVA_OP_KINDS(TORVA_OP_LABEL)
#undef TORVA_OP_LABEL
    };
    if (b == nullptr) {
        *table = handlers;
        return false;
    }
    uint32_t *r = u.r;
    unsigned budget = budget_out;
    block_op *ops;
    const block_op *o;
    uint32_t len4, next;
    bool raised = false;
    block_op *stop = nullptr;
    const void *stopped = nullptr;
    const uint8_t *stored = nullptr;
enter:
    ops = b->ops();
    o = ops;
    len4 = 4 * b->len;
    next = pc + len4;
    // The poll falls inside the block: stop at the instruction it falls on.
    if (budget <= b->len) {
        stop = &ops[budget - 1];
        stopped = stop->h;
        stop->h = &&L_STOP;
    }
    auto index = [&] { return static_cast<uint32_t>(o - ops); };
    auto in_block = [&](const uint8_t *p) {
        return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(code) < len4;
    };
    auto slot_of = [&](uint32_t va) -> page_slot & { return u.pages[(va >> 12) % PAGE_SLOTS]; };
    auto hit = [](const page_slot &s, uint32_t va) { return s.tag == (va >> 12) + 1; };
#define NEXT                                                                                       \
    do {                                                                                           \
        ++o;                                                                                       \
        goto *o->h;                                                                                \
    } while (0)
#define S r[o->rs]
#define T r[o->rt]
#define D r[o->rd]
    goto *o->h;

L_END:
    budget -= b->len;
    pc = next;
    if (budget > 1) {
        b = find_block(cc, u, pc, code);
        if (b != nullptr) {
            goto enter;
        }
    }
    u.pc = pc;
    npc = pc + 4;
    bd = false;
    goto out;
L_STOP: {
    uint32_t k = index();
    u.pc = pc + 4 * k;
    bd = k == b->slot;
    npc = bd ? next : u.pc + 4;
    budget -= k;
    goto out;
}
L_LIKELY_NOT_TAKEN: // the delay slot is nullified
    u.pc = pc + len4;
    npc = u.pc + 4;
    bd = false;
    budget -= b->len - 1;
    goto out;
L_GENERIC: {
    uint32_t at = pc + 4 * index(), n1 = at + 4, n2 = at + 8;
    bool nb = false;
    execute(u, o->imm, at, n1, n2, nb);
    if (u.exc != ~0u) {
        goto fault;
    }
    if (u.code_changed) { // a store into code or synci; the general path's stores end blocks
        new_epoch(cc, u);
        u.add_code(code - (reinterpret_cast<uintptr_t>(code) & (PAGE_BYTES - 1)));
    }
    NEXT;
}
L_NOP:
    NEXT;
L_ADDU:
    D = S + T;
    NEXT;
L_SUBU:
    D = S - T;
    NEXT;
L_AND:
    D = S & T;
    NEXT;
L_OR:
    D = S | T;
    NEXT;
L_XOR:
    D = S ^ T;
    NEXT;
L_NOR:
    D = ~(S | T);
    NEXT;
L_SLT:
    D = static_cast<int32_t>(S) < static_cast<int32_t>(T) ? 1 : 0;
    NEXT;
L_SLTU:
    D = S < T ? 1 : 0;
    NEXT;
L_SLLV:
    D = T << (S & 31);
    NEXT;
L_SRLV:
    D = T >> (S & 31);
    NEXT;
L_SRAV:
    D = static_cast<uint32_t>(static_cast<int32_t>(T) >> (S & 31));
    NEXT;
L_MUL:
    D = S * T;
    NEXT;
L_MOVZ:
    if (T == 0) {
        D = S;
    }
    NEXT;
L_MOVN:
    if (T != 0) {
        D = S;
    }
    NEXT;
L_SLL:
    D = T << o->sa;
    NEXT;
L_SRL:
    D = T >> o->sa;
    NEXT;
L_SRA:
    D = static_cast<uint32_t>(static_cast<int32_t>(T) >> o->sa);
    NEXT;
L_ADDIU:
    D = S + o->imm;
    NEXT;
L_SLTI:
    D = static_cast<int32_t>(S) < static_cast<int32_t>(o->imm) ? 1 : 0;
    NEXT;
L_SLTIU:
    D = S < o->imm ? 1 : 0;
    NEXT;
L_ANDI:
    D = S & o->imm;
    NEXT;
L_ORI:
    D = S | o->imm;
    NEXT;
L_XORI:
    D = S ^ o->imm;
    NEXT;
L_LUI:
    D = o->imm;
    NEXT;
L_MULT: {
    int64_t p = static_cast<int64_t>(static_cast<int32_t>(S)) * static_cast<int32_t>(T);
    u.lo = static_cast<uint32_t>(p);
    u.hi = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
    NEXT;
}
L_MULTU: {
    uint64_t p = static_cast<uint64_t>(S) * T;
    u.lo = static_cast<uint32_t>(p);
    u.hi = static_cast<uint32_t>(p >> 32);
    NEXT;
}
L_MFHI:
    D = u.hi;
    NEXT;
L_MFLO:
    D = u.lo;
    NEXT;
L_MTHI:
    u.hi = S;
    NEXT;
L_MTLO:
    u.lo = S;
    NEXT;
L_LW: {
    uint32_t va = S + o->imm, v;
    const page_slot &s = slot_of(va);
    if ((va & 3) == 0 && hit(s, va)) {
        v = __builtin_bswap32(__atomic_load_n(
            reinterpret_cast<const uint32_t *>(s.host + (va & (PAGE_BYTES - 1))), __ATOMIC_RELAXED));
    } else if (!u.load32(va, v)) {
        goto fault;
    }
    D = v;
    NEXT;
}
L_LH: {
    uint32_t va = S + o->imm;
    uint16_t v;
    const page_slot &s = slot_of(va);
    if ((va & 1) == 0 && hit(s, va)) {
        v = __builtin_bswap16(__atomic_load_n(
            reinterpret_cast<const uint16_t *>(s.host + (va & (PAGE_BYTES - 1))), __ATOMIC_RELAXED));
    } else if (!u.load16(va, v)) {
        goto fault;
    }
    D = static_cast<uint32_t>(static_cast<int16_t>(v));
    NEXT;
}
L_LHU: {
    uint32_t va = S + o->imm;
    uint16_t v;
    const page_slot &s = slot_of(va);
    if ((va & 1) == 0 && hit(s, va)) {
        v = __builtin_bswap16(__atomic_load_n(
            reinterpret_cast<const uint16_t *>(s.host + (va & (PAGE_BYTES - 1))), __ATOMIC_RELAXED));
    } else if (!u.load16(va, v)) {
        goto fault;
    }
    D = v;
    NEXT;
}
L_LB: {
    uint32_t va = S + o->imm;
    uint8_t v;
    const page_slot &s = slot_of(va);
    if (hit(s, va)) {
        v = __atomic_load_n(s.host + (va & (PAGE_BYTES - 1)), __ATOMIC_RELAXED);
    } else if (!u.load8(va, v)) {
        goto fault;
    }
    D = static_cast<uint32_t>(static_cast<int8_t>(v));
    NEXT;
}
L_LBU: {
    uint32_t va = S + o->imm;
    uint8_t v;
    const page_slot &s = slot_of(va);
    if (hit(s, va)) {
        v = __atomic_load_n(s.host + (va & (PAGE_BYTES - 1)), __ATOMIC_RELAXED);
    } else if (!u.load8(va, v)) {
        goto fault;
    }
    D = v;
    NEXT;
}
L_SW: {
    uint32_t va = S + o->imm;
    const page_slot &s = slot_of(va);
    if ((va & 3) == 0 && hit(s, va) && s.writable && !s.code) {
        __atomic_store_n(reinterpret_cast<uint32_t *>(s.host + (va & (PAGE_BYTES - 1))),
                         __builtin_bswap32(T), __ATOMIC_RELAXED);
    } else if (!u.store32(va, T)) {
        goto fault;
    }
    if (u.code_changed) {
        stored = s.host + (va & (PAGE_BYTES - 1));
        goto code_store;
    }
    NEXT;
}
L_SH: {
    uint32_t va = S + o->imm;
    const page_slot &s = slot_of(va);
    if ((va & 1) == 0 && hit(s, va) && s.writable && !s.code) {
        __atomic_store_n(reinterpret_cast<uint16_t *>(s.host + (va & (PAGE_BYTES - 1))),
                         __builtin_bswap16(static_cast<uint16_t>(T)), __ATOMIC_RELAXED);
    } else if (!u.store16(va, static_cast<uint16_t>(T))) {
        goto fault;
    }
    if (u.code_changed) {
        stored = s.host + (va & (PAGE_BYTES - 1));
        goto code_store;
    }
    NEXT;
}
L_SB: {
    uint32_t va = S + o->imm;
    const page_slot &s = slot_of(va);
    if (hit(s, va) && s.writable && !s.code) {
        __atomic_store_n(s.host + (va & (PAGE_BYTES - 1)), static_cast<uint8_t>(T),
                         __ATOMIC_RELAXED);
    } else if (!u.store8(va, static_cast<uint8_t>(T))) {
        goto fault;
    }
    if (u.code_changed) {
        stored = s.host + (va & (PAGE_BYTES - 1));
        goto code_store;
    }
    NEXT;
}
L_BEQ:
    if (S == T) {
        next = pc + o->imm;
    }
    NEXT;
L_BNE:
    if (S != T) {
        next = pc + o->imm;
    }
    NEXT;
L_BLEZ:
    if (static_cast<int32_t>(S) <= 0) {
        next = pc + o->imm;
    }
    NEXT;
L_BGTZ:
    if (static_cast<int32_t>(S) > 0) {
        next = pc + o->imm;
    }
    NEXT;
L_BLTZ:
    if (static_cast<int32_t>(S) < 0) {
        next = pc + o->imm;
    }
    NEXT;
L_BGEZ:
    if (static_cast<int32_t>(S) >= 0) {
        next = pc + o->imm;
    }
    NEXT;
L_BLTZAL: {
    bool taken = static_cast<int32_t>(S) < 0;
    r[31] = pc + len4;
    if (taken) {
        next = pc + o->imm;
    }
    NEXT;
}
L_BGEZAL: {
    bool taken = static_cast<int32_t>(S) >= 0;
    r[31] = pc + len4;
    if (taken) {
        next = pc + o->imm;
    }
    NEXT;
}
L_BEQL:
    if (S == T) {
        next = pc + o->imm;
        NEXT;
    }
    goto L_LIKELY_NOT_TAKEN;
L_BNEL:
    if (S != T) {
        next = pc + o->imm;
        NEXT;
    }
    goto L_LIKELY_NOT_TAKEN;
L_BLEZL:
    if (static_cast<int32_t>(S) <= 0) {
        next = pc + o->imm;
        NEXT;
    }
    goto L_LIKELY_NOT_TAKEN;
L_BGTZL:
    if (static_cast<int32_t>(S) > 0) {
        next = pc + o->imm;
        NEXT;
    }
    goto L_LIKELY_NOT_TAKEN;
L_BLTZL:
    if (static_cast<int32_t>(S) < 0) {
        next = pc + o->imm;
        NEXT;
    }
    goto L_LIKELY_NOT_TAKEN;
L_BGEZL:
    if (static_cast<int32_t>(S) >= 0) {
        next = pc + o->imm;
        NEXT;
    }
    goto L_LIKELY_NOT_TAKEN;
L_BLTZALL: {
    bool taken = static_cast<int32_t>(S) < 0;
    r[31] = pc + len4;
    if (taken) {
        next = pc + o->imm;
        NEXT;
    }
    goto L_LIKELY_NOT_TAKEN;
}
L_BGEZALL: {
    bool taken = static_cast<int32_t>(S) >= 0;
    r[31] = pc + len4;
    if (taken) {
        next = pc + o->imm;
        NEXT;
    }
    goto L_LIKELY_NOT_TAKEN;
}
L_J:
    next = ((pc + len4 - 4) & 0xf0000000u) | o->imm;
    NEXT;
L_JAL:
    next = ((pc + len4 - 4) & 0xf0000000u) | o->imm;
    r[31] = pc + len4;
    NEXT;
L_JR:
    next = S;
    NEXT;
L_JALR: {
    uint32_t target = S;
    D = pc + len4;
    next = target;
    NEXT;
}
#undef NEXT
#undef S
#undef T
#undef D

code_store: { // a store into a page of code: a new epoch, and a store into this block ends it
    new_epoch(cc, u);
    u.add_code(code - (reinterpret_cast<uintptr_t>(code) & (PAGE_BYTES - 1)));
    if (!in_block(stored)) {
        ++o;
        goto *o->h;
    }
    uint32_t k = index();
    if (k == b->slot) {
        ++o;
        goto *o->h;
    }
    u.pc = pc + 4 * (k + 1);
    npc = u.pc + 4;
    bd = false;
    budget -= k + 1;
    goto out;
}
fault: {
    uint32_t k = index();
    u.pc = pc + 4 * k;
    bd = k == b->slot;
    budget -= k + 1;
    raised = true;
}
out:
    if (stop != nullptr) {
        stop->h = stopped;
    }
    budget_out = budget;
    return raised;
}

// The running CPU's blocks, made at its first user entry.
code_cache &this_code_cache(user_cpu &u)
{
    code_cache *&cc = code_caches[this_cpu()->index];
    if (cc == nullptr) {
        cc = new code_cache;
        uint32_t npc = 0;
        unsigned budget = 0;
        bool bd = false;
        run_block(*cc, u, nullptr, nullptr, 0, budget, npc, bd, &cc->handlers);
    }
    return *cc;
}

} // namespace

void set_user_exception_entry(user_exception_fn fn)
{
    user_entry.store(fn);
}

[[noreturn]] void enter_user(int64_t *frame)
{
    user_cpu u{};
    restore(u, frame);
    // The CPU's decoded blocks; the look-ups by virtual address start over (a new epoch) at
    // every entry, as the TLB may have changed.
    code_cache *cc = &this_code_cache(u);
    new_epoch(*cc, u);
    // The instruction at pc runs in a delay slot when `bd`; npc is where control goes after it.
    uint32_t npc = u.pc + 4;
    bool bd = false;
    unsigned budget = POLL_INSNS;
    // The page instructions come from (NO_PAGE: none yet).
    constexpr uint32_t NO_PAGE = ~0u;
    uint32_t fetch_page = NO_PAGE;
    const uint8_t *fetch_base = nullptr;
    for (;;) {
        // Blocks, unless the next instruction is the poll's (budget 1).
        if (!bd && !u.watching && budget > 1) {
            const uint8_t *code;
            block *b = find_block(*cc, u, u.pc, code);
            if (b != nullptr) {
                if (run_block(*cc, u, b, code, u.pc, budget, npc, bd)) {
                    goto exception;
                }
                continue;
            }
        }
        // One instruction at a time.
        if (--budget == 0) {
            budget = POLL_INSNS;
            // Code that other CPUs stored is looked up anew from here on.
            new_epoch(*cc, u);
            if (poll(POLL_INSNS, bd ? u.pc - 4 : u.pc)) {
                u.exc = EXC_INT;
                goto exception;
            }
        }
        {
            uint32_t pc = u.pc;
            if (u.watching && !u.watch_passes(pc, WATCH_I)) {
                goto exception;
            }
            if ((pc >> 12) != fetch_page) {
                uint8_t *p;
                if ((pc & 3) != 0) {
                    u.fault(EXC_ADEL, pc);
                    goto exception;
                }
                if (!u.translate(pc, false, p)) {
                    goto exception;
                }
                fetch_page = pc >> 12;
                fetch_base = p - (pc & (PAGE_BYTES - 1));
            } else if ((pc & 3) != 0) {
                u.fault(EXC_ADEL, pc);
                goto exception;
            }
            uint32_t insn;
            std::memcpy(&insn, fetch_base + (pc & (PAGE_BYTES - 1)), 4);
            insn = __builtin_bswap32(insn);
            uint32_t nnpc = npc + 4;
            bool next_bd = false;
            execute(u, insn, pc, npc, nnpc, next_bd);
            if (u.exc != ~0u) {
                goto exception;
            }
            if (u.code_changed) {
                new_epoch(*cc, u);
            }
            u.pc = npc;
            npc = nnpc;
            bd = next_bd;
            continue;
        }
    exception:
        clock_advance(POLL_INSNS - budget);
        // The EPC of an instruction in a delay slot names its branch, with Cause.BD set.
        take_exception(u, frame, bd ? u.pc - 4 : u.pc, bd);
        npc = u.pc + 4;
        bd = false;
        budget = POLL_INSNS;
        fetch_page = NO_PAGE;
        cc = &this_code_cache(u);
        new_epoch(*cc, u);
    }
}

} // namespace hw
