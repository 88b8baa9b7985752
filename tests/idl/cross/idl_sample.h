// The same records encoded and decoded by the host build and by the MIPS build of the codecs:
// the text they produce must be the same, byte for byte.
#pragma once

#include <cstdint>

namespace torva::idl {
struct rts_msg;
}

// Writes the sample's text into out (at most cap bytes); returns its length.
uint32_t idl_sample_dump(char *out, uint32_t cap);

// Messages of every body type built, with info records of the new arms in their headers: the
// sample's envelopes, also the seeds of the fuzz corpora. Fills them (again) and returns how many
// there are; *out points at the first.
uint32_t idl_sample_messages(const torva::idl::rts_msg **out);
