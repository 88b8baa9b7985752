// Records whose bytes cross the kernel's edge: user memory, routing-socket and forwarding-engine
// messages, packets, on-disk formats, dumps, device registers.
//
// Inside the kernel, structures are host-native. A record that leaves the kernel (or is read back
// from outside) keeps the target's layout instead: fixed-width fields with an explicit byte order,
// whose size and offsets are asserted at compile time. The target is 32-bit and big-endian, so
// "host order" of the target means big-endian here; some formats (the IDL wire forms, MBR, FAT,
// ISO 9660) are little-endian.
//
//   struct hdr {
//       be32 magic;
//       be16 len;
//       be16 flags;
//   };
//   EDGE_RECORD(hdr, 8);
//   EDGE_OFFSET(hdr, len, 4);
//
// The aligned field types (be16, be32, be64, le16, ...) keep the target's natural alignment, so a
// record of them is laid out as the target's compiler lays it out. The unaligned ones (ube32, ...)
// are plain bytes, for packed formats where a field may start at any offset.
//
// Readers and writers over byte buffers check every access against the buffer's end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace torva {

namespace edge_detail {

template <typename T> constexpr T bswap(T v)
{
    if constexpr (sizeof(T) == 1) {
        return v;
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(__builtin_bswap16(v));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(__builtin_bswap32(v));
    } else {
        static_assert(sizeof(T) == 8);
        return static_cast<T>(__builtin_bswap64(v));
    }
}

// Converts between the host's order and the given order (an involution).
template <typename T, std::endian E> constexpr T to_from(T v)
{
    if constexpr (E == std::endian::native) {
        return v;
    } else {
        return bswap(v);
    }
}

} // namespace edge_detail

// A naturally aligned integer field kept in byte order E.
template <typename T, std::endian E> struct endian_field {
    static_assert(std::is_unsigned_v<T>, "edge fields hold unsigned integers");
    using value_type = T;
    static constexpr std::endian order = E;

    T raw; // the bytes as they lie in the record

    constexpr T get() const { return edge_detail::to_from<T, E>(raw); }
    constexpr void set(T v) { raw = edge_detail::to_from<T, E>(v); }
    constexpr operator T() const { return get(); }
    constexpr endian_field &operator=(T v)
    {
        set(v);
        return *this;
    }
    static constexpr T to_raw(T v) { return edge_detail::to_from<T, E>(v); }
    static constexpr T from_raw(T r) { return edge_detail::to_from<T, E>(r); }
};

// An integer field kept in byte order E at any alignment.
template <typename T, std::endian E> struct unaligned_field {
    static_assert(std::is_unsigned_v<T>, "edge fields hold unsigned integers");
    using value_type = T;
    static constexpr std::endian order = E;

    uint8_t bytes[sizeof(T)];

    constexpr T get() const
    {
        T v = 0;
        for (size_t i = 0; i < sizeof(T); i++) {
            size_t shift = E == std::endian::big ? 8 * (sizeof(T) - 1 - i) : 8 * i;
            v = static_cast<T>(v | static_cast<T>(static_cast<T>(bytes[i]) << shift));
        }
        return v;
    }
    constexpr void set(T v)
    {
        for (size_t i = 0; i < sizeof(T); i++) {
            size_t shift = E == std::endian::big ? 8 * (sizeof(T) - 1 - i) : 8 * i;
            bytes[i] = static_cast<uint8_t>(v >> shift);
        }
    }
    constexpr operator T() const { return get(); }
    constexpr unaligned_field &operator=(T v)
    {
        set(v);
        return *this;
    }
};

using be16 = endian_field<uint16_t, std::endian::big>;
using be32 = endian_field<uint32_t, std::endian::big>;
using be64 = endian_field<uint64_t, std::endian::big>;
using le16 = endian_field<uint16_t, std::endian::little>;
using le32 = endian_field<uint32_t, std::endian::little>;
using le64 = endian_field<uint64_t, std::endian::little>;

using ube16 = unaligned_field<uint16_t, std::endian::big>;
using ube32 = unaligned_field<uint32_t, std::endian::big>;
using ube64 = unaligned_field<uint64_t, std::endian::big>;
using ule16 = unaligned_field<uint16_t, std::endian::little>;
using ule32 = unaligned_field<uint32_t, std::endian::little>;
using ule64 = unaligned_field<uint64_t, std::endian::little>;

static_assert(sizeof(be16) == 2 && alignof(be16) == 2);
static_assert(sizeof(be32) == 4 && alignof(be32) == 4);
static_assert(sizeof(be64) == 8 && alignof(be64) == 8);
static_assert(sizeof(ube64) == 8 && alignof(ube64) == 1);

// A record that crosses the edge: standard layout, no hidden padding, the given size.
#define EDGE_RECORD(type, size)                                                                    \
    static_assert(::std::is_standard_layout_v<type>, #type " must have standard layout");          \
    static_assert(::std::is_trivially_copyable_v<type>, #type " must be trivially copyable");      \
    static_assert(sizeof(type) == (size), #type " must be " #size " bytes")

// A field of such a record lies at the given byte offset.
#define EDGE_OFFSET(type, field, offset)                                                           \
    static_assert(offsetof(type, field) == (offset), #type "." #field " must be at " #offset)

namespace edge_detail {

// The bookkeeping shared by readers and writers: an offset that never passes the end, and a
// sticky overrun mark.
class cursor {
public:
    constexpr size_t offset() const { return off_; }
    constexpr size_t remaining() const { return overrun_ ? 0 : len_ - off_; }
    constexpr bool ok() const { return !overrun_; }

protected:
    constexpr explicit cursor(size_t len) : len_(len) {}

    // Claims the next n bytes; false (and overrun from then on) when they do not fit.
    constexpr bool claim(size_t n)
    {
        if (overrun_ || n > len_ - off_) {
            overrun_ = true;
            return false;
        }
        off_ += n;
        return true;
    }

private:
    size_t len_;
    size_t off_ = 0;
    bool overrun_ = false;
};

} // namespace edge_detail

// Sequential reader over a byte buffer. A read past the end returns 0 and marks the reader as
// overrun; nothing beyond the buffer is ever touched. Check ok() once after a run of reads.
class edge_reader : public edge_detail::cursor {
public:
    constexpr edge_reader(const void *buf, size_t len)
        : cursor(len), p_(static_cast<const uint8_t *>(buf))
    {
    }

    uint8_t u8() { return take<uint8_t, std::endian::big>(); }
    uint16_t be16() { return take<uint16_t, std::endian::big>(); }
    uint32_t be32() { return take<uint32_t, std::endian::big>(); }
    uint64_t be64() { return take<uint64_t, std::endian::big>(); }
    uint16_t le16() { return take<uint16_t, std::endian::little>(); }
    uint32_t le32() { return take<uint32_t, std::endian::little>(); }
    uint64_t le64() { return take<uint64_t, std::endian::little>(); }

    // Copies n bytes out; on overrun copies nothing.
    bool bytes(void *dst, size_t n)
    {
        if (!claim(n)) {
            return false;
        }
        __builtin_memcpy(dst, p_ + offset() - n, n);
        return true;
    }
    // Returns a pointer to the next n bytes inside the buffer, or null on overrun.
    const uint8_t *view(size_t n) { return claim(n) ? p_ + offset() - n : nullptr; }
    bool skip(size_t n) { return claim(n); }

private:
    template <typename T, std::endian E> T take()
    {
        if (!claim(sizeof(T))) {
            return 0;
        }
        unaligned_field<T, E> f;
        __builtin_memcpy(f.bytes, p_ + offset() - sizeof(T), sizeof(T));
        return f.get();
    }

    const uint8_t *p_;
};

// Sequential writer into a byte buffer. A write that does not fit writes nothing and marks the
// writer as overrun; nothing beyond the buffer is ever touched.
class edge_writer : public edge_detail::cursor {
public:
    constexpr edge_writer(void *buf, size_t len) : cursor(len), p_(static_cast<uint8_t *>(buf)) {}

    bool u8(uint8_t v) { return put<uint8_t, std::endian::big>(v); }
    bool be16(uint16_t v) { return put<uint16_t, std::endian::big>(v); }
    bool be32(uint32_t v) { return put<uint32_t, std::endian::big>(v); }
    bool be64(uint64_t v) { return put<uint64_t, std::endian::big>(v); }
    bool le16(uint16_t v) { return put<uint16_t, std::endian::little>(v); }
    bool le32(uint32_t v) { return put<uint32_t, std::endian::little>(v); }
    bool le64(uint64_t v) { return put<uint64_t, std::endian::little>(v); }

    bool bytes(const void *src, size_t n)
    {
        if (!claim(n)) {
            return false;
        }
        __builtin_memcpy(p_ + offset() - n, src, n);
        return true;
    }
    bool zeros(size_t n)
    {
        if (!claim(n)) {
            return false;
        }
        __builtin_memset(p_ + offset() - n, 0, n);
        return true;
    }

private:
    template <typename T, std::endian E> bool put(T v)
    {
        if (!claim(sizeof(T))) {
            return false;
        }
        unaligned_field<T, E> f;
        f.set(v);
        __builtin_memcpy(p_ + offset() - sizeof(T), f.bytes, sizeof(T));
        return true;
    }

    uint8_t *p_;
};

// The big-endian 32-bit word in the four bytes at p, which need not be aligned.
inline uint32_t load_be32(const void *p)
{
    ube32 w;
    __builtin_memcpy(&w, p, sizeof(w));
    return w;
}

} // namespace torva
