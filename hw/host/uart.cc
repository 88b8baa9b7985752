// The on-chip UARTs: UART 0 transmits to the console sink; both receive into a FIFO and keep their
// other registers.
#include <deque>
#include <mutex>

#include "hw/console.h"
#include "hw/csr.h"
#include "hw/host/machine_state.h"
#include "hw/uart.h"

namespace hw {

namespace {

constexpr uint64_t PORT_SIZE = 0x400;

struct uart_state {
    std::mutex lock;
    uint64_t regs[2][PORT_SIZE / 8] = {};
    std::deque<uint8_t> rx[2];
};

uart_state uarts;

uint64_t uart_read(void *, uint64_t off)
{
    unsigned port = static_cast<unsigned>(off / PORT_SIZE);
    uint64_t reg = off % PORT_SIZE;
    std::lock_guard<std::mutex> g(uarts.lock);
    std::deque<uint8_t> &rx = uarts.rx[port];
    if (reg == UART_LSR) {
        return UART_LSR_THRE | UART_LSR_TEMT | (rx.empty() ? 0 : UART_LSR_DR);
    }
    if (reg == UART_USR) {
        return UART_USR_TFNF | UART_USR_TFE | (rx.empty() ? 0 : UART_USR_RFNE);
    }
    if (reg == UART_RBR) {
        if (rx.empty()) {
            return 0;
        }
        uint8_t c = rx.front();
        rx.pop_front();
        return c;
    }
    return uarts.regs[port][reg / 8];
}

void uart_write(void *, uint64_t off, uint64_t value)
{
    unsigned port = static_cast<unsigned>(off / PORT_SIZE);
    uint64_t reg = off % PORT_SIZE;
    if (reg == UART_THR) {
        if (port == 0) {
            char ch = static_cast<char>(value & 0xff);
            console_write(&ch, 1);
        }
        return;
    }
    std::lock_guard<std::mutex> g(uarts.lock);
    uarts.regs[port][reg / 8] = value;
}

} // namespace

void uart_receive(unsigned port, const char *s, size_t n)
{
    std::lock_guard<std::mutex> g(uarts.lock);
    std::deque<uint8_t> &rx = uarts.rx[port & 1];
    for (size_t i = 0; i < n && rx.size() < UART_RX_FIFO_BYTES; i++) {
        rx.push_back(static_cast<uint8_t>(s[i]));
    }
}

void uart_reset()
{
    {
        std::lock_guard<std::mutex> g(uarts.lock);
        for (auto &port : uarts.regs) {
            for (uint64_t &r : port) {
                r = 0;
            }
        }
        for (auto &rx : uarts.rx) {
            rx.clear();
        }
    }
    csr_register_unit(
        csr_unit{"uart", uart_base(0), 2 * PORT_SIZE, uart_read, uart_write, nullptr});
}

} // namespace hw
