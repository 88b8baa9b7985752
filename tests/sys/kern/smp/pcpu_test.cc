// Per-CPU records, critical sections and the power-management registration.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "hw/console.h"
#include "hw/cpu.h"
#include "hw/machine_fixture.h"
#include "sys/sys/errno.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/smp.h"
#include "tests/sys/ddb/show_command.h"

namespace {

using namespace torva;

std::string captured(void (*fn)())
{
    std::string text;
    hw::console_set_capture(
        [](const char *s, size_t n, void *arg) {
            for (size_t i = 0; i < n; i++) {
                if (s[i] != '\r') {
                    static_cast<std::string *>(arg)->push_back(s[i]);
                }
            }
        },
        &text);
    fn();
    hw::console_set_capture(nullptr, nullptr);
    return text;
}

pcpu records[MAXCPU];

void reset_records()
{
    for (pcpu &pc : records) {
        if (cpuid_to_pcpu[pc.pc_cpuid] == &pc) {
            pcpu_destroy(&pc);
        }
    }
}

TEST(Pcpu, InitEntersTheRecordAndDestroyRemovesIt)
{
    reset_records();
    records[5].pc_curthread = reinterpret_cast<thread *>(0x1234); // cleared by pcpu_init
    pcpu_init(&records[0], 0, sizeof(pcpu));
    pcpu_init(&records[5], 5, sizeof(pcpu));
    pcpu_init(&records[11], 11, sizeof(pcpu));
    EXPECT_EQ(records[5].pc_curthread, nullptr);
    EXPECT_EQ(records[5].pc_cpuid, 5);
    EXPECT_EQ(records[5].pc_cpumask, 0x20u);
    EXPECT_EQ(records[11].pc_cpumask, 0x800u);
    EXPECT_EQ(pcpu_find(5), &records[5]);
    EXPECT_EQ(pcpu_find(3), nullptr);
    EXPECT_EQ(pcpu_find(12), nullptr);
    // The list is newest first.
    EXPECT_EQ(cpuhead, &records[11]);
    EXPECT_EQ(records[11].pc_allcpu, &records[5]);
    EXPECT_EQ(records[5].pc_allcpu, &records[0]);
    EXPECT_EQ(records[0].pc_allcpu, nullptr);

    pcpu_destroy(&records[5]);
    EXPECT_EQ(pcpu_find(5), nullptr);
    EXPECT_EQ(records[11].pc_allcpu, &records[0]);
    pcpu_destroy(&records[11]);
    EXPECT_EQ(cpuhead, &records[0]);
    pcpu_destroy(&records[0]);
    EXPECT_EQ(cpuhead, nullptr);
}

thread shown_td;
proc shown_p;

TEST(Pcpu, DebuggerDisplayAndCpuNumbersReadAsDecimal)
{
    reset_records();
    pcpu_init(&records[10], 10, sizeof(pcpu));
    shown_p.p_pid = 7;
    std::snprintf(shown_p.p_comm, sizeof(shown_p.p_comm), "%s", "idle: cpu10");
    shown_td.td_proc = &shown_p;
    records[10].pc_idlethread = &shown_td;
    char td_text[32];
    std::snprintf(td_text, sizeof(td_text), "%p", static_cast<void *>(&shown_td));

    std::string want = std::string("cpuid        = 10\n"
                                   "curthread    = none\n"
                                   "curpcb       = 0\n"
                                   "fpcurthread  = none\n"
                                   "idlethread   = ") +
                       td_text + ": pid 7 \"idle: cpu10\"\n";
    // "show pcpu 10" arrives as the number 0x10.
    EXPECT_EQ(captured([] { ktest::run_show("pcpu", 0x10, true); }), want);
    EXPECT_EQ(captured([] { ktest::run_show("pcpu", 0x3, true); }), "CPU 3 not found\n");
    pcpu_destroy(&records[10]);
}

TEST(CriticalSection, NestsWithoutTouchingInterrupts)
{
    hwtest::run_on_machine(1, [] {
        static pcpu pc;
        static thread td;
        pcpu_init(&pc, 0, sizeof(pc));
        pc.pc_curthread = &td;
        *hw::scratch_word(PCPU_SCRATCH_VA) = reinterpret_cast<uint64_t>(&pc);
        hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) | hw::SR_IE);
        critical_enter();
        critical_enter();
        EXPECT_EQ(td.td_critnest, 2);
        EXPECT_NE(hw::mfc0(hw::CP0_STATUS) & hw::SR_IE, 0u);
        critical_exit();
        EXPECT_EQ(td.td_critnest, 1);
        critical_exit();
        EXPECT_EQ(td.td_critnest, 0);
        pcpu_destroy(&pc);
    });
}

struct pm_call {
    int calls = 0;
    unsigned long cmd = 99;
    void *arg = nullptr;
    int state = -1;
};
pm_call pm_a, pm_b;

TEST(PowerPm, OneTypeRegisteredAndSuspendBelowStateThree)
{
    auto fa = [](unsigned long cmd, void *arg, int state) {
        pm_a.calls++;
        pm_a.cmd = cmd;
        pm_a.arg = arg;
        pm_a.state = state;
    };
    auto fb = [](unsigned long, void *, int) { pm_b.calls++; };
    EXPECT_EQ(power_pm_get_type(), POWER_PM_TYPE_NONE);
    power_pm_suspend(1); // nothing registered
    int token;
    EXPECT_EQ(power_pm_register(1, fb, nullptr), 0);
    EXPECT_EQ(power_pm_register(2, fa, &token), ENXIO);
    EXPECT_EQ(power_pm_get_type(), 1u);
    EXPECT_EQ(power_pm_register(1, fa, &token), 0); // the same type replaces the function
    power_pm_suspend(2);
    power_pm_suspend(3);
    EXPECT_EQ(pm_b.calls, 0);
    EXPECT_EQ(pm_a.calls, 1);
    EXPECT_EQ(pm_a.cmd, 0u);
    EXPECT_EQ(pm_a.arg, &token);
    EXPECT_EQ(pm_a.state, 2);
}

} // namespace
