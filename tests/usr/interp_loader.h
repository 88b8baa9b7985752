// Loads a cross-built static program (the Linux-stub variant) into a stand-in address space as
// Linux starts one, for running it under the model's interpreter.
#pragma once

#include <string>
#include <vector>

#include "elf32_image.h"
#include "hw/cp0.h"
#include "hw/user_space.h"

namespace usrtest
{

inline constexpr uint32_t PT_LOAD = 1;
inline constexpr uint32_t STACK_TOP = 0x7fff0000;

// Loads the program into the space and sets the frame as Linux starts a program: sp at the
// argument block (argc, argv[], null, an empty environment and auxiliary vector).
inline void load_program(hwtest::user_space &space, const elf32_image &image, const std::vector<std::string> &args)
{
    for (const elf32_program_header &ph : image.programs) {
        if (ph.type != PT_LOAD) {
            continue;
        }
        for (uint32_t a = ph.vaddr & ~0xfffu; a < ph.vaddr + ph.memsz; a += 4096) {
            space.map(a);
        }
        std::vector<uint8_t> bytes = segment_bytes(image, ph);
        space.poke(ph.vaddr, bytes.data(), bytes.size());
    }
    // Strings first, then the block below them.
    uint32_t strings = STACK_TOP - 1024;
    std::vector<uint32_t> argv;
    uint32_t at = strings;
    for (const std::string &a : args) {
        space.poke(at, a.c_str(), a.size() + 1);
        argv.push_back(at);
        at += static_cast<uint32_t>(a.size()) + 1;
    }
    std::vector<uint32_t> block;
    block.push_back(static_cast<uint32_t>(argv.size()));
    block.insert(block.end(), argv.begin(), argv.end());
    block.push_back(0); // end of argv
    block.push_back(0); // end of the environment
    block.push_back(0); // AT_NULL
    block.push_back(0);
    uint32_t sp = strings - 256;
    space.poke_words(sp, block);
    space.frame[29] = sp;
    space.frame[hw::UF_EPC] = static_cast<int32_t>(image.entry);
    space.frame[hw::UF_SR] = hw::SR_KSU_USER | hw::SR_EXL;
}

} // namespace usrtest
