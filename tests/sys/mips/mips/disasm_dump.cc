// Reads "pc word" pairs (hexadecimal, one pair a line) and prints the pc and the debugger
// disassembler's text for each word, separated by '|'; disasm_check.py compares the text with
// the cross toolchain's disassembler.
#include <cinttypes>
#include <cstdio>

#include "sys/mips/mips/db_machdep.h"

int main()
{
    uint32_t pc;
    uint32_t word;
    while (std::scanf("%" SCNx32 " %" SCNx32, &pc, &word) == 2) {
        char text[96];
        torva::db_disasm_insn(word, pc, text, sizeof(text));
        std::printf("%08" PRIx32 "|%s\n", pc, text);
    }
    return 0;
}
