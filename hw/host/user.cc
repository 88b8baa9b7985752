// User mode: an interpreter of MIPS32 release 2 big-endian integer code.
//
// The interpreter runs on the fiber of the thread that entered user mode. User memory is reached
// only through the running CPU's TLB (a small cache of translated 4 KB pages in front of it is
// dropped at every exception, since the kernel may change the TLB or move the fiber to another
// CPU meanwhile). Every exception saves the registers in the user frame, sets the CP0 state as the
// processor does on entry (EPC, Cause with BD and the code, BadVAddr, Status.EXL) and calls the
// kernel's handler; its return is the eret back to the frame. The watch pairs are checked on
// every fetch, load and store while one is armed (the kernel arms them only between exceptions).
#include <atomic>
#include <cstring>

#include "hw/clock.h"
#include "hw/console.h"
#include "hw/cp0.h"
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
    uint8_t *host;
};
constexpr unsigned PAGE_SLOTS = 64;

struct user_cpu {
    uint32_t r[32];
    uint32_t lo, hi;
    uint32_t pc;
    bool llbit;
    uint32_t lladdr, llvalue;
    // The pending exception.
    uint32_t exc, ce, badvaddr;
    bool has_badvaddr;
    page_slot pages[PAGE_SLOTS];
    bool watching; // a watch pair is armed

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
        for (page_slot &s : pages) {
            s.tag = 0;
        }
    }

    bool fault(uint32_t code, uint32_t va)
    {
        exc = code;
        badvaddr = va;
        has_badvaddr = true;
        return false;
    }

    // The TLB look-up behind the page cache: the host pointer of va's 4 KB page, or false with
    // the exception pending.
    bool translate_slow(uint32_t va, bool write, uint8_t *&host)
    {
        if (va >= USER_LIMIT) {
            return fault(write ? EXC_ADES : EXC_ADEL, va);
        }
        cp0_state &c0 = this_cpu()->cp0;
        uint32_t asid = c0.entryhi & ENTRYHI_ASID_MASK;
        int i = c0.tlb.probe((va & ENTRYHI_VPN2_MASK) | asid);
        if (i < 0) {
            c0.entryhi = (va & ENTRYHI_VPN2_MASK) | asid;
            return fault(write ? EXC_TLBS : EXC_TLBL, va);
        }
        const tlb_entry &e = c0.tlb.entries[i];
        uint32_t half = ((e.pagemask | 0x1fffu) + 1) >> 1;
        uint32_t lo = (va & half) != 0 ? e.entrylo1 : e.entrylo0;
        if ((lo & ENTRYLO_V) == 0) {
            c0.entryhi = (va & ENTRYHI_VPN2_MASK) | asid;
            return fault(write ? EXC_TLBS : EXC_TLBL, va);
        }
        if (write && (lo & ENTRYLO_D) == 0) {
            c0.entryhi = (va & ENTRYHI_VPN2_MASK) | asid;
            return fault(EXC_MOD, va);
        }
        uint64_t pa = (static_cast<uint64_t>((lo >> 6) & 0xffffffu) << 12) +
                      (va & (half - 1) & ~(PAGE_BYTES - 1));
        host = static_cast<uint8_t *>(phys_to_host(pa));
        page_slot &s = pages[(va >> 12) % PAGE_SLOTS];
        s.tag = (va >> 12) + 1;
        s.writable = (lo & ENTRYLO_D) != 0;
        s.host = host;
        return true;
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
// broken, the page cache dropped.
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
    u.flush_pages();
    cp0_state &c0 = this_cpu()->cp0;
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

} // namespace

void set_user_exception_entry(user_exception_fn fn)
{
    user_entry.store(fn);
}

[[noreturn]] void enter_user(int64_t *frame)
{
    user_cpu u{};
    restore(u, frame);
    uint32_t *r = u.r;
    // The instruction at pc runs in a delay slot when `bd`; npc is where control goes after it.
    uint32_t npc = u.pc + 4;
    bool bd = false;
    unsigned budget = POLL_INSNS;
    // The page instructions come from (NO_PAGE: none yet).
    constexpr uint32_t NO_PAGE = ~0u;
    uint32_t fetch_page = NO_PAGE;
    const uint8_t *fetch_base = nullptr;
    for (;;) {
        if (--budget == 0) {
            budget = POLL_INSNS;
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
                case 0x20: { // add
                    uint32_t v;
                    if (__builtin_add_overflow(static_cast<int32_t>(s), static_cast<int32_t>(t),
                                               reinterpret_cast<int32_t *>(&v))) {
                        u.exc = EXC_OV;
                    } else {
                        r[rd] = v;
                    }
                    break;
                }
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
                    trap_if(static_cast<int32_t>(s) >= static_cast<int32_t>(t));
                    break;
                case 0x31:
                    trap_if(s >= t);
                    break;
                case 0x32:
                    trap_if(static_cast<int32_t>(s) < static_cast<int32_t>(t));
                    break;
                case 0x33:
                    trap_if(s < t);
                    break;
                case 0x34:
                    trap_if(s == t);
                    break;
                case 0x36:
                    trap_if(s != t);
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
                    trap_if(static_cast<int32_t>(s) >= static_cast<int32_t>(simm));
                    break;
                case 0x09:
                    trap_if(s >= simm);
                    break;
                case 0x0a:
                    trap_if(static_cast<int32_t>(s) < static_cast<int32_t>(simm));
                    break;
                case 0x0b:
                    trap_if(s < simm);
                    break;
                case 0x0c:
                    trap_if(s == simm);
                    break;
                case 0x0e:
                    trap_if(s != simm);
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
                case 0x1f: // synci: the model's caches are coherent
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
            case 0x08: { // addi
                uint32_t v;
                if (__builtin_add_overflow(static_cast<int32_t>(s), static_cast<int32_t>(simm),
                                           reinterpret_cast<int32_t *>(&v))) {
                    u.exc = EXC_OV;
                } else {
                    r[rt] = v;
                }
                break;
            }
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
            case 0x11: // no floating-point unit
            case 0x13:
            case 0x31:
            case 0x35:
            case 0x39:
            case 0x3d:
                u.exc = EXC_CPU;
                u.ce = 1;
                break;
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
            if (u.exc != ~0u) {
                goto exception;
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
    }
}

} // namespace hw
