// The kernel program: the boot loader's hand-off, the machine model and the kernel in one host
// process.
//
// Until the machine model and the start-up sequence exist, the program prints the start-up
// banners through the kernel's own printf and stops; booting the board takes this place.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/console.h"
#include "sys/kern/init_main.h"
#include "sys/kern/version.h"

int main()
{
    torva::print_caddr_t(torva::copyright);
    torva::print_caddr_t(torva::trademark);
    torva::print_caddr_t(torva::version);
    // Output that never reached the console is a failed run.
    if (int err = hw::console_write_error()) {
        std::fprintf(stderr, "kernel: console output failed: %s\n", std::strerror(err));
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
