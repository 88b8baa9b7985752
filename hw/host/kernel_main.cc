// The kernel program: the boot loader's hand-off, the machine model and the kernel in one host
// process.
//
// Until the machine model and the start-up sequence exist, the program prints the start-up
// banners through the kernel's own printf and stops; booting the board takes this place.
#include <cstdlib>

#include "sys/kern/init_main.h"
#include "sys/kern/version.h"

int main()
{
    torva::print_caddr_t(torva::copyright);
    torva::print_caddr_t(torva::trademark);
    torva::print_caddr_t(torva::version);
    return EXIT_SUCCESS;
}
