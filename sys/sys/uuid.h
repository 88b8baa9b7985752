// DCE version-1 UUIDs: the record, its text form and its two 16-byte wire forms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torva {

struct mtx;
struct sbuf;
struct thread;

// A UUID with its fields as numbers (the byte order is the encoders' business).
struct uuid {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
};

inline constexpr size_t UUID_BYTES = 16;
// The text form and its NUL.
inline constexpr size_t UUID_TEXT = 38;

// "%08x-%04x-%04x-%04x-%04x%04x%04x" into buf; returns what snprintf returns.
int snprintf_uuid(char *buf, size_t sz, const uuid *u);
int printf_uuid(const uuid *u);
int sbuf_printf_uuid(sbuf *sb, const uuid *u);

// The 16-byte forms: the 32-bit and two 16-bit fields little- or big-endian, the clock sequence
// and node bytes as they are.
void le_uuid_enc(void *buf, const uuid *u);
void be_uuid_enc(void *buf, const uuid *u);
void le_uuid_dec(const void *buf, uuid *u);
void be_uuid_dec(const void *buf, uuid *u);

// Serialises the generator's choice of time and clock sequence.
extern mtx uuid_mutex;

// The uuidgen system call: count (1 to 2048) version-1 UUIDs into the user array store, in the
// target's byte order.
struct uuidgen_args {
    void *store;
    int32_t count;
};
int uuidgen(thread *td, const uuidgen_args *uap);

} // namespace torva
