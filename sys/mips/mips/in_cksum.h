// The Internet checksum: the 16-bit one's-complement sum of the data's 16-bit big-endian words,
// complemented, over mbuf chains, IPv4 headers and plain buffers.
//
// The processor is big-endian, so its 16-bit words in memory are the network's words. Here every
// sum and checksum is that number: the value a big-endian 16-bit load of the packet would give.
// A checksum is stored into the packet as a big-endian field (be16 of sys/sys/edge.h) and a seed
// is built from the packet's fields as numbers (in_pseudo of the addresses, the protocol and the
// length). An odd byte at the end of the data is the high byte of a word padded with zero.
//
// Sums are 32-bit partial sums, folded (the high half added to the low half, the carry added
// again) to 16 bits only at the end.
#pragma once

#include <cstdint>

namespace torva {

struct mbuf;

// Called by in_checksum when the chain ends before the asked length: the chain, the length and
// the number of bytes missing. Null unless the checksum-debug facility installed its handler.
using cksum_debug_hook_t = void (*)(mbuf *chain, int length, int shortfall);
extern cksum_debug_hook_t torva_cksum_debug_hook;

// The checksum of length bytes of the chain from offset bytes into it (the offset may span
// several mbufs), with seed (a partial sum, for example of a pseudo-header) added. A null chain
// or a length of 0 gives the complement of the folded seed. A chain shorter than offset + length
// calls torva_cksum_debug_hook (when set) and gives the checksum of the bytes that were there.
// Summing a span that holds its own correct checksum gives 0.
uint16_t in_checksum(mbuf *chain, int length, int offset, uint32_t seed);

// The checksum of bytes skip to length - 1 of the chain (the sum stops where the chain ends).
uint16_t in_cksum_skip(mbuf *chain, int length, int skip);

// The checksum of a 20-byte IPv4 header.
uint16_t in_cksum_hdr(const void *header);

// The folded (not complemented) one's-complement sum of three 32-bit words.
uint16_t in_pseudo(uint32_t a, uint32_t b, uint32_t c);

// The one's-complement sum of two 16-bit values.
uint16_t in_addword(uint16_t a, uint16_t b);

// The partial sum of length bytes of a buffer, the first byte the high byte of the first word
// wherever the buffer lies; the caller folds it.
uint32_t in_cksumdata(const void *buffer, int length);

} // namespace torva
