// The kernel program: the boot loader's hand-off, the machine model and the kernel in one host
// process. It boots a board (the default one, or as the options describe it) in real time and
// runs until it is stopped (Ctrl-C); what is typed on its standard input reaches the console.
//
//   kernel [--cpus N] [--memory MB] [--boothowto FLAGS] [--env NAME=VALUE]...
//          [--module FILE]... [--md-image FILE]... [--root-image FILE]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "hw/console.h"
#include "hw/host/boot_loader.h"
#include "hw/uart.h"
#include "sys/mips/mips/machdep.h"

namespace {

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr,
                 "kernel: %s\nusage: kernel [--cpus 1-12] [--memory 512-2048] [--boothowto FLAGS]"
                 " [--env NAME=VALUE]... [--module FILE]... [--md-image FILE]... [--root-image FILE]\n",
                 why);
    std::exit(2);
}

unsigned long number(const char *text, const char *what)
{
    char *end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    if (end == text || *end != '\0') {
        usage((std::string("not a number for ") + what + ": " + text).c_str());
    }
    return v;
}

hw::board_profile parse(int argc, char **argv)
{
    hw::board_profile b = hw::default_board();
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (i + 1 >= argc) {
            usage(("missing value after " + opt).c_str());
        }
        const char *value = argv[++i];
        if (opt == "--cpus") {
            b.machine.ncpus = static_cast<unsigned>(number(value, "--cpus"));
            if (b.machine.ncpus < 1 || b.machine.ncpus > 12) {
                usage("the board has 1 to 12 CPUs");
            }
        } else if (opt == "--memory") {
            unsigned long mb = number(value, "--memory");
            if (mb < 512 || mb > 2048) {
                usage("the board has 512 to 2048 MB of memory");
            }
            b.machine.dram_bytes = static_cast<uint64_t>(mb) << 20;
        } else if (opt == "--boothowto") {
            b.boothowto = static_cast<uint32_t>(number(value, "--boothowto"));
        } else if (opt == "--env") {
            b.env.emplace_back(value);
        } else if (opt == "--module") {
            b.files.push_back({value, "elf module"});
        } else if (opt == "--root-image") {
            hw::preload_root_image(b, value);
        } else if (opt == "--md-image") {
            b.files.push_back({value, "md_image"});
        } else {
            usage(("unknown option " + opt).c_str());
        }
    }
    return b;
}

// Output that never reached the console is a failed run.
void watch_console()
{
    for (;;) {
        if (int err = hw::console_write_error()) {
            std::fprintf(stderr, "kernel: console output failed: %s\n", std::strerror(err));
            std::_Exit(EXIT_FAILURE);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// What is typed on the standard input arrives on the console UART, until the input ends.
void feed_console()
{
    char buf[256];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
        if (n <= 0) {
            return;
        }
        hw::uart_receive(0, buf, static_cast<size_t>(n));
    }
}

} // namespace

int main(int argc, char **argv)
{
    hw::board_profile board = parse(argc, argv);
    std::thread(watch_console).detach();
    std::thread(feed_console).detach();
    hw::boot_board(board, {torva::_locore, torva::_locore_secondary});
    return EXIT_SUCCESS;
}
