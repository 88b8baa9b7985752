// Stands in for the console subsystem until it is built: cnputc hands each character straight to
// the machine's console sink, cncheckc polls the console UART's receiver, and console output is
// never redirected (constty stays null, so consmsgbuf stays unused). cnwrite writes the data to
// that sink after log_console has copied it into the message buffer; cninit_finish has no pause to
// end.
#include "hw/console.h"
#include "hw/csr.h"
#include "hw/uart.h"
#include "sys/sys/cons.h"
#include "sys/sys/malloc.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"

namespace torva {

constinit tty *constty = nullptr;
constinit msgbuf consmsgbuf{};

void cnputc(int c)
{
    if (c == '\0') {
        return;
    }
    char ch = static_cast<char>(c);
    hw::console_write(&ch, 1);
}

int cncheckc()
{
    constexpr uint64_t XKPHYS_UNCACHED = 0x8000000000000000ull;
    constexpr uint64_t port = XKPHYS_UNCACHED | hw::uart_base(0);
    if ((hw::csr_read64(port + hw::UART_LSR) & hw::UART_LSR_DR) == 0) {
        return -1;
    }
    return static_cast<int>(hw::csr_read64(port + hw::UART_RBR) & 0xff);
}

int cngetc()
{
    for (;;) {
        int c = cncheckc();
        if (c != -1) {
            return c;
        }
        pause("cngetc", 1);
    }
}

int cnwrite(cdev *, uio *uio, int)
{
    log_console(uio);
    char buf[128];
    while (uio->uio_resid > 0) {
        int n = uio->uio_resid < 128 ? uio->uio_resid : 128;
        int error = uiomove(buf, n, uio);
        if (error != 0) {
            return error;
        }
        for (int i = 0; i < n; i++) {
            cnputc(static_cast<unsigned char>(buf[i]));
        }
    }
    return 0;
}

void cninit_finish() {}

} // namespace torva
