// The two on-chip UARTs (16550-style, 64-bit registers 8 bytes apart). UART 0 is the console:
// every byte written to its transmit register goes to the console sink, and characters typed on
// it (fed by the host program from its standard input, or by a test) wait in its receive FIFO
// until the receive buffer register is read. The transmitter is always ready.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hw {

inline constexpr uint64_t uart_base(unsigned port)
{
    return 0x0001180000000800ull + 0x400ull * port;
}
inline constexpr uint64_t UART_RBR = 0x00;
inline constexpr uint64_t UART_LCR = 0x18;
inline constexpr uint64_t UART_MCR = 0x20;
inline constexpr uint64_t UART_LSR = 0x28;
inline constexpr uint64_t UART_THR = 0x40;
inline constexpr uint64_t UART_FCR = 0x50;
inline constexpr uint64_t UART_DLL = 0x80;
inline constexpr uint64_t UART_DLH = 0x88;
inline constexpr uint64_t UART_USR = 0x138;

inline constexpr uint64_t UART_LSR_DR = 0x01;   // a received character is ready
inline constexpr uint64_t UART_LSR_THRE = 0x20; // transmit holding register empty
inline constexpr uint64_t UART_LSR_TEMT = 0x40; // transmitter empty
inline constexpr uint64_t UART_USR_TFNF = 0x02; // transmit FIFO not full
inline constexpr uint64_t UART_USR_TFE = 0x04;  // transmit FIFO empty
inline constexpr uint64_t UART_USR_RFNE = 0x08; // receive FIFO not empty

// Characters arriving on a port's receive line: they join its receive FIFO (which holds at most
// UART_RX_FIFO_BYTES; characters beyond are lost, as on an overrun).
inline constexpr size_t UART_RX_FIFO_BYTES = 4096;
void uart_receive(unsigned port, const char *s, size_t n);

} // namespace hw
