// The same records encoded and decoded by the host build and by the MIPS build of the codecs:
// the text they produce must be the same, byte for byte.
#pragma once

#include <cstdint>

// Writes the sample's text into out (at most cap bytes); returns its length.
uint32_t idl_sample_dump(char *out, uint32_t cap);
