// A tiny stand-in kernel for the interpreter's tests: one address space of 4 KB pages in DRAM,
// an exception handler that refills the TLB from the space's page table (and demand-zero stack
// pages), serves Linux's o32 write (4004) and exit (4001) calls, and ends the user thread on any
// other exception, keeping its frame. Tests run one user thread at a time per space; run() starts
// it on its own fiber and returns when it ends.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/fiber.h"
#include "hw/memory.h"
#include "hw/tlb.h"
#include "hw/user.h"

namespace hwtest {

inline constexpr uint32_t EXC_INT = 0, EXC_MOD = 1, EXC_TLBL = 2, EXC_TLBS = 3, EXC_ADEL = 4,
                          EXC_ADES = 5, EXC_SYS = 8, EXC_BP = 9, EXC_RI = 10, EXC_CPU = 11,
                          EXC_OV = 12, EXC_TR = 13;

inline uint32_t exc_code(const int64_t *frame)
{
    return (static_cast<uint32_t>(frame[hw::UF_CAUSE]) >> 2) & 31;
}

struct user_page_entry {
    uint64_t pa;
    bool valid = true;
    bool dirty = true; // writable
};

struct user_space {
    std::map<uint32_t, user_page_entry> pages; // by virtual page number
    uint64_t next_pa = 64ull << 20;            // physical pages handed out from here
    uint32_t stack_low = 0x7ff00000;           // demand-zero pages from here to 0x80000000

    // Set before run(): the frame the thread starts from. After run(): the frame of the
    // exception that ended it.
    int64_t frame[hw::UF_WORDS] = {};
    std::string out;
    bool exited = false; // by exit (else ended by an exception)
    int status = -1;
    // Called first for every exception; returns true when it handled it (user execution then
    // resumes from the frame).
    std::function<bool(int64_t *frame)> hook;
    unsigned exceptions = 0;

    hw::fiber *body = nullptr;

    uint8_t *host(uint32_t va)
    {
        auto it = pages.find(va >> 12);
        if (it == pages.end()) {
            return nullptr;
        }
        return static_cast<uint8_t *>(hw::phys_to_host(it->second.pa)) + (va & 0xfff);
    }

    // A zeroed page at the virtual page of va.
    uint8_t *map(uint32_t va, bool writable = true)
    {
        user_page_entry e{next_pa, true, writable};
        next_pa += hw::PAGE_BYTES;
        pages[va >> 12] = e;
        std::memset(hw::phys_to_host(e.pa), 0, hw::PAGE_BYTES);
        return host(va & ~0xfffu);
    }

    // Copies bytes into user memory, mapping the pages.
    void poke(uint32_t va, const void *data, size_t n)
    {
        auto *p = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < n; i++) {
            uint32_t a = va + static_cast<uint32_t>(i);
            if (host(a) == nullptr) {
                map(a);
            }
            *host(a) = p[i];
        }
    }

    void poke_words(uint32_t va, const std::vector<uint32_t> &words)
    {
        for (size_t i = 0; i < words.size(); i++) {
            uint32_t w = __builtin_bswap32(words[i]);
            poke(va + 4 * static_cast<uint32_t>(i), &w, 4);
        }
    }

    uint32_t peek_word(uint32_t va)
    {
        uint32_t w;
        std::memcpy(&w, host(va), 4);
        return __builtin_bswap32(w);
    }

    // Writes the TLB pair of va's page from the page table, as a refill does; false when the
    // address is not mapped (the stack grows on demand) or when the page is invalid and its
    // entry is already in the TLB.
    bool refill(uint32_t va)
    {
        uint32_t vpn = va >> 12;
        auto page = pages.find(vpn);
        if (page == pages.end()) {
            if (va < stack_low || va >= 0x80000000u) {
                return false;
            }
            map(va);
        } else if (!page->second.valid) {
            // An invalid page faults once its entry is in the TLB.
            hw::mtc0(hw::CP0_ENTRYHI, (va & hw::ENTRYHI_VPN2_MASK) |
                                          (hw::mfc0(hw::CP0_ENTRYHI) & hw::ENTRYHI_ASID_MASK));
            hw::tlbp();
            if ((hw::mfc0(hw::CP0_INDEX) & hw::INDEX_P) == 0) {
                return false;
            }
        }
        auto lo = [&](uint32_t n) -> uint32_t {
            auto it = pages.find(n);
            if (it == pages.end()) {
                return 0;
            }
            return static_cast<uint32_t>((it->second.pa >> 12) << 6) | (3u << 3) |
                   (it->second.valid ? hw::ENTRYLO_V : 0) | (it->second.dirty ? hw::ENTRYLO_D : 0);
        };
        uint32_t even = vpn & ~1u;
        uint32_t asid = hw::mfc0(hw::CP0_ENTRYHI) & hw::ENTRYHI_ASID_MASK;
        hw::mtc0(hw::CP0_ENTRYHI, (even << 12) | asid);
        hw::mtc0(hw::CP0_PAGEMASK, 0);
        hw::mtc0(hw::CP0_ENTRYLO0, lo(even));
        hw::mtc0(hw::CP0_ENTRYLO1, lo(even + 1));
        hw::tlbp();
        if ((hw::mfc0(hw::CP0_INDEX) & hw::INDEX_P) != 0) {
            hw::tlbwr();
        } else {
            hw::tlbwi();
        }
        return true;
    }

    // Starts the thread at the frame and returns when it has ended.
    void run()
    {
        current() = this;
        body = hw::fiber_self();
        hw::set_user_exception_entry(&handler);
        hw::fiber *f = hw::fiber_create(
            [](void *arg) { hw::enter_user(static_cast<user_space *>(arg)->frame); }, this,
            "user");
        hw::fiber_switch(f);
        hw::fiber_destroy(f);
    }

    // The space of the thread running on this CPU.
    static user_space *&current()
    {
        static user_space *space[hw::MAX_CPUS] = {};
        return space[hw::cpu_index()];
    }

    [[noreturn]] void finish()
    {
        hw::fiber_switch(body);
        __builtin_trap(); // never resumed
    }

    static void handler(int64_t *frame)
    {
        user_space &s = *current();
        s.exceptions++;
        if (s.hook && s.hook(frame)) {
            return;
        }
        uint32_t code = exc_code(frame);
        if ((code == EXC_TLBL || code == EXC_TLBS) &&
            s.refill(static_cast<uint32_t>(frame[hw::UF_BADVADDR]))) {
            return;
        }
        if (code == EXC_SYS) {
            int64_t number = frame[2];
            if (number == 4004) { // write(fd, buf, n)
                auto buf = static_cast<uint32_t>(frame[5]);
                auto n = static_cast<uint32_t>(frame[6]);
                for (uint32_t i = 0; i < n; i++) {
                    uint8_t *p = s.host(buf + i);
                    if (p == nullptr) {
                        break;
                    }
                    s.out.push_back(static_cast<char>(*p));
                }
                frame[2] = n;
                frame[7] = 0;
                frame[hw::UF_EPC] += 4;
                return;
            }
            if (number == 4001) {
                s.exited = true;
                s.status = static_cast<int>(frame[4]);
            }
        }
        s.finish(); // the frame (s.frame) keeps the exception's state
    }
};

} // namespace hwtest
