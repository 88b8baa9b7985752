// Coprocessor 1 of each CPU: the floating-point register file and its control words.
#include <cstdio>

#include "hw/console.h"
#include "hw/cp0.h"
#include "hw/cp1.h"
#include "hw/host/machine_state.h"

namespace hw {

namespace {

// Formats the unit holds (single, double, word); it computes none of them.
constexpr uint32_t FIR_VALUE = 0x00130000;

[[noreturn, gnu::noinline, gnu::cold]] void cp1_fault(const char *op, unsigned reg)
{
    char text[96];
    std::snprintf(text, sizeof(text), "cp1: %s of register %u %s", op, reg,
                  reg < FPU_REGS ? "with Status.CU1 clear" : "is not modelled");
    machine_panic(text);
}

cp1_state &unit(const char *op, unsigned reg)
{
    cpu_state &c = *this_cpu();
    if ((c.cp0.status & SR_CU1) == 0 || reg >= FPU_REGS) {
        cp1_fault(op, reg);
    }
    return c.cp1;
}

} // namespace

uint32_t mfc1(unsigned reg)
{
    return unit("mfc1", reg).fpr[reg];
}

void mtc1(unsigned reg, uint32_t value)
{
    unit("mtc1", reg).fpr[reg] = value;
}

uint32_t cfc1(unsigned reg)
{
    cp1_state &u = unit("cfc1", reg);
    if (reg == CP1_FCSR) {
        return u.fcsr;
    }
    if (reg == CP1_FIR) {
        return FIR_VALUE;
    }
    cp1_fault("cfc1", reg + FPU_REGS);
}

void ctc1(unsigned reg, uint32_t value)
{
    cp1_state &u = unit("ctc1", reg);
    if (reg != CP1_FCSR) {
        cp1_fault("ctc1", reg + FPU_REGS);
    }
    u.fcsr = value & FCSR_WRITABLE;
}

} // namespace hw
