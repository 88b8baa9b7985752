// The show commands of the subsystems, run through the show set: each is registered under its
// word, and each prints through the debugger's output, which while the debugger runs goes to the
// console alone (nothing reaches the message buffer).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sys/sys/interrupt.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/systm.h"
#include "tests/sys/ddb/show_command.h"
#include "tests/sys/vm/vm_test_util.h"

namespace torva {
namespace {

alignas(8) char ring_area[4096];

TEST(ShowCommands, EveryDisplayIsRegisteredAndPrintsThroughTheDebuggerOutput)
{
    vmtest::run_booted(1, [] {
        msgbufp = nullptr;
        msgbufmapped = 0;
        msgbufinit(ring_area, sizeof(ring_area));
        static mtx m;
        mtx_init(&m, "shown", nullptr, MTX_DEF);
        intr_event *ie = nullptr;
        ASSERT_EQ(intr_event_create(&ie, nullptr, 0, 2, nullptr, 0, "irq2:"), 0);
        intrcnt[2] = 5;
        struct show_case {
            const char *word;
            db_expr_t addr;
            bool have_addr;
            const char *modif;
            const char *start; // what the output starts with
        };
        const show_case cases[] = {
            {"pcpu", 0, false, "", "cpuid        = 0\n"},
            {"allpcpu", 0, false, "", "Current CPU: 0\n\ncpuid        = 0\n"},
            {"malloc", 0, false, "", "              Type"},
            {"pmap", 0, false, "", "Usage: show pmap"},
            {"tlb", 0, false, "", "TLB"},
            {"intr", 0, false, "a", "irq2: (no thread)"},
            {"intrcnt", 0, false, "", "uart    5\n"}, // the tab as blanks
            {"lock", ktest::addr_of(&m), true, "", " class: sleep mutex\n name: shown\n"},
            {"msgbuf", 0, false, "", "msgbufp = "},
            {"sleepq", ktest::addr_of(&m), true, "", "Unable to locate a sleep queue via "},
        };
        for (const show_case &c : cases) {
            uint32_t before = msgbufp->msg_wseq.get();
            ktest::console_capture cap;
            kdb_active = 1;
            ktest::run_show(c.word, c.addr, c.have_addr, -1, c.modif);
            db_printf("\n");
            kdb_active = 0;
            EXPECT_EQ(cap.text.rfind(c.start, 0), 0u) << c.word << ":\n" << cap.text;
            EXPECT_EQ(msgbufp->msg_wseq.get(), before) << c.word << " printed with printf";
        }
    });
}

TEST(ShowCommands, MsgbufShowsTheHeaderThenTheRingFromTheReadPosition)
{
    vmtest::run(1, [] {
        msgbufp = nullptr;
        msgbufmapped = 0;
        {
            ktest::console_capture cap;
            ktest::run_show("msgbuf");
            EXPECT_EQ(cap.text, "msgbuf not mapped yet\n");
        }
        msgbufinit(ring_area, sizeof(ring_area));
        msgbuf *mbp = msgbufp;
        const int size = static_cast<int>(mbp->msg_size.get());
        // Six characters read: the display starts after them and wraps round to them (the
        // unused zero bytes print nothing).
        for (char ch : std::string("hello world")) {
            msgbuf_addchar(mbp, ch);
        }
        for (int i = 0; i < 6; i++) {
            msgbuf_getchar(mbp);
        }
        ktest::console_capture cap;
        kdb_active = 1;
        ktest::run_show("msgbuf");
        kdb_active = 0;
        char head[256];
        std::snprintf(head, sizeof(head),
                      "msgbufp = %p\nmagic = %x, size = %d, r= %u, w = %u, ptr = %p, cksum= %u\n",
                      static_cast<void *>(mbp), 0x063062, size, mbp->msg_rseq.get(),
                      mbp->msg_wseq.get(), static_cast<void *>(ring_area), mbp->msg_cksum.get());
        EXPECT_EQ(cap.text, std::string(head) + "worldhello \n");
    });
}

} // namespace
} // namespace torva
