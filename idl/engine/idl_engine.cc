// The IDL codec engine: walks a record's field table to encode, decode and release it in the
// TLV form and in the packed form. The rules are those of idl/README.md.
#include "idl/engine/idl_engine.h"

namespace torva::idl
{

namespace
{

constexpr uint64_t u32_max = 0xFFFFFFFFu;

uint8_t *at(void *p, uint32_t off)
{
    return static_cast<uint8_t *>(p) + off;
}
const uint8_t *at(const void *p, uint32_t off)
{
    return static_cast<const uint8_t *>(p) + off;
}

template <typename T> T load(const void *p)
{
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void store(void *p, T v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

void zero(void *p, uint64_t n)
{
    if (n != 0) {
        __builtin_memset(p, 0, n);
    }
}

uint64_t pad4(uint64_t x)
{
    return (x + 3) & ~uint64_t{3};
}

uint32_t rd32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void wr32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// An integer of w bytes on the wire, little-endian unless the record says big-endian.
uint64_t get_wire(const uint8_t *p, unsigned w, bool big)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < w; i++) {
        unsigned shift = big ? 8 * (w - 1 - i) : 8 * i;
        v |= uint64_t{p[i]} << shift;
    }
    return v;
}

void put_wire(uint8_t *p, unsigned w, uint64_t v, bool big)
{
    for (unsigned i = 0; i < w; i++) {
        unsigned shift = big ? 8 * (w - 1 - i) : 8 * i;
        p[i] = static_cast<uint8_t>(v >> shift);
    }
}

// An integer of w bytes in memory, host-native.
uint64_t get_mem(const void *p, unsigned w)
{
    switch (w) {
    case 1:
        return load<uint8_t>(p);
    case 2:
        return load<uint16_t>(p);
    case 4:
        return load<uint32_t>(p);
    default:
        return load<uint64_t>(p);
    }
}

void set_mem(void *p, unsigned w, uint64_t v)
{
    switch (w) {
    case 1:
        store(p, static_cast<uint8_t>(v));
        break;
    case 2:
        store(p, static_cast<uint16_t>(v));
        break;
    case 4:
        store(p, static_cast<uint32_t>(v));
        break;
    default:
        store(p, v);
        break;
    }
}

uint32_t bits_mask(const idl_field &f)
{
    return f.nbits >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << f.nbits) - 1;
}

// The value of an integer, flexible integer or bit field.
uint64_t int_value(const idl_field &f, const void *rec)
{
    if (f.kind == idl_kind::bits) {
        return (load<uint32_t>(at(rec, f.off)) >> f.shift) & bits_mask(f);
    }
    return get_mem(at(rec, f.off), f.width);
}

// Stores v, cut to the field's width; a bit field keeps its neighbours.
void set_int_value(const idl_field &f, void *rec, uint64_t v)
{
    if (f.kind == idl_kind::bits) {
        uint32_t m = bits_mask(f) << f.shift;
        uint32_t s = load<uint32_t>(at(rec, f.off));
        s = (s & ~m) | ((static_cast<uint32_t>(v) << f.shift) & m);
        store(at(rec, f.off), s);
        return;
    }
    set_mem(at(rec, f.off), f.width, v);
}

bool has_bit(const void *mask, const idl_field &f)
{
    return (load<uint32_t>(at(mask, f.word_off)) & f.bit) != 0;
}

void set_bit(void *mask, const idl_field &f)
{
    store(at(mask, f.word_off), load<uint32_t>(at(mask, f.word_off)) | f.bit);
}

void *ptr_at(const void *p, uint32_t off)
{
    return load<void *>(at(p, off));
}

const idl_field *find_field(const idl_record &d, uint32_t type)
{
    for (uint32_t i = 0; i < d.nfields; i++) {
        if (d.fields[i].kind != idl_kind::pad && d.fields[i].type == type) {
            return &d.fields[i];
        }
    }
    return nullptr;
}

// The i-th member of a list, or null for an empty slot of a list held by pointer.
void *list_member(const idl_field &f, void *array, uint32_t i)
{
    if (f.by_ptr) {
        return load<void *>(at(array, static_cast<uint32_t>(i * sizeof(void *))));
    }
    return at(array, i * f.sub->size);
}

// ---------------------------------------------------------------------------------------------
// Output: nothing is ever written at or beyond len.

struct out {
    uint8_t *buf;
    uint32_t len;
    uint64_t pos;

    bool fits(uint64_t n) const { return pos + n <= len; }
    uint8_t *here() const { return buf + pos; }
    // The rest of the buffer for a nested encoder, or nothing once pos has passed the end.
    uint8_t *rest() const { return pos < len ? buf + pos : nullptr; }
    uint32_t rest_len() const { return pos < len ? static_cast<uint32_t>(len - pos) : 0; }
    // Zero bytes up to a multiple of a, each written only where it lies inside the buffer.
    void align(unsigned a)
    {
        uint64_t to = (pos + a - 1) / a * a;
        for (; pos < to; pos++) {
            if (pos < len) {
                buf[pos] = 0;
            }
        }
    }
};

// A TLV element with a value of vlen bytes that write() produces: header and value only when
// both fit, padding only when the padded end fits.
template <typename W> void element(out &o, uint32_t type, uint64_t vlen, W &&write)
{
    if (o.fits(8 + vlen)) {
        wr32(o.here(), type);
        wr32(o.here() + 4, static_cast<uint32_t>(vlen));
        write(o.here() + 8);
    }
    uint64_t padded = pad4(vlen);
    if (padded != vlen && o.fits(8 + padded)) {
        zero(o.here() + 8 + vlen, padded - vlen);
    }
    o.pos += 8 + padded;
}

// A TLV element holding a nested record's (or union's) own TLV encoding.
void nested_element(out &o, uint32_t type, const idl_record &sub, const void *rec, const void *mask)
{
    uint32_t n;
    if (o.fits(8)) {
        n = idl_tlv_encode(sub, rec, mask, o.here() + 8, static_cast<uint32_t>(o.len - o.pos - 8));
        wr32(o.here(), type);
        wr32(o.here() + 4, n);
    } else {
        n = idl_tlv_encode(sub, rec, mask, nullptr, 0);
    }
    o.pos += 8 + pad4(n);
}

uint32_t union_encode(const idl_record &d, const void *rec, const void *mask, uint8_t *buf,
                      uint32_t len, bool tlv)
{
    uint32_t disc = load<uint32_t>(at(rec, d.disc_off));
    const idl_arm *a = idl_find_arm(d, disc);
    const void *arm = nullptr;
    const void *arm_mask = nullptr;
    if (a != nullptr && a->rec != nullptr) {
        if (a->by_ptr) {
            arm = ptr_at(rec, d.data_off);
            arm_mask = mask != nullptr ? load<void *>(mask) : nullptr;
        } else {
            arm = at(rec, d.data_off);
            arm_mask = mask;
        }
    }
    auto encode_arm = [&](uint8_t *b, uint32_t l) -> uint32_t {
        if (arm == nullptr) {
            return 0;
        }
        return tlv ? idl_tlv_encode(*a->rec, arm, arm_mask, b, l)
                   : idl_idr_encode(*a->rec, arm, b, l);
    };
    if (len < idl_union_header) {
        return idl_union_header + encode_arm(nullptr, 0);
    }
    uint32_t n = encode_arm(buf + idl_union_header, len - idl_union_header);
    wr32(buf, tlv ? d.tlv_marker : d.idr_marker);
    wr32(buf + 4, n);
    wr32(buf + 8, disc);
    return idl_union_header + n;
}

int32_t union_decode(const idl_record &d, void *rec, void *mask, const uint8_t *buf, uint32_t len,
                     idl_alloc_fn alloc, void *arg, bool tlv)
{
    bool envelope = d.tlv_marker != 0;
    store(at(rec, d.disc_off), idl_no_disc);
    if (envelope) {
        store<void *>(at(rec, d.data_off), nullptr);
        if (tlv && mask != nullptr) {
            store<void *>(mask, nullptr);
        }
    }
    if (len < idl_union_header) {
        return 0;
    }
    if (envelope && rd32(buf) != (tlv ? d.tlv_marker : d.idr_marker)) {
        return idl_bad_marker;
    }
    uint32_t l = rd32(buf + 4);
    uint32_t disc = rd32(buf + 8);
    if (l > u32_max - idl_union_header) {
        return idl_malformed;
    }
    if (idl_union_header + l > len) {
        return 0;
    }
    store(at(rec, d.disc_off), disc);
    const idl_arm *a = idl_find_arm(d, disc);
    if (a == nullptr) {
        return static_cast<int32_t>(idl_union_header + l);
    }
    if (a->rec == nullptr) {
        return idl_not_built;
    }
    void *arm;
    void *arm_mask = nullptr;
    if (a->by_ptr) {
        store<void *>(at(rec, d.data_off), nullptr);
        if (tlv && mask != nullptr) {
            store<void *>(mask, nullptr);
        }
        if (alloc == nullptr) {
            return idl_no_memory;
        }
        arm = alloc(a->rec->size, arg);
        if (arm == nullptr) {
            return idl_no_memory;
        }
        zero(arm, a->rec->size);
        store(at(rec, d.data_off), arm);
        if (tlv && mask != nullptr) {
            arm_mask = alloc(a->rec->mask_size, arg);
            if (arm_mask == nullptr) {
                return idl_no_memory;
            }
            zero(arm_mask, a->rec->mask_size);
            store(mask, arm_mask);
        }
    } else {
        arm = at(rec, d.data_off);
        arm_mask = mask;
    }
    const uint8_t *body = buf + idl_union_header;
    int32_t r = tlv ? idl_tlv_decode(*a->rec, arm, arm_mask, body, l, alloc, arg)
                    : idl_idr_decode(*a->rec, arm, body, l, alloc, arg);
    if (r < 0) {
        return r;
    }
    if (static_cast<uint32_t>(r) != l) {
        return idl_malformed;
    }
    return static_cast<int32_t>(idl_union_header + l);
}

void union_release(const idl_record &d, void *rec, void *mask, idl_free_fn release, void *arg,
                   bool tlv)
{
    const idl_arm *a = idl_find_arm(d, load<uint32_t>(at(rec, d.disc_off)));
    if (a == nullptr || a->rec == nullptr) {
        return;
    }
    if (!a->by_ptr) {
        if (tlv) {
            idl_tlv_release(*a->rec, at(rec, d.data_off), mask, release, arg);
        } else {
            idl_idr_release(*a->rec, at(rec, d.data_off), release, arg);
        }
        return;
    }
    void *arm = ptr_at(rec, d.data_off);
    if (arm == nullptr) {
        return;
    }
    void *arm_mask = tlv && mask != nullptr ? load<void *>(mask) : nullptr;
    if (tlv) {
        idl_tlv_release(*a->rec, arm, arm_mask, release, arg);
    } else {
        idl_idr_release(*a->rec, arm, release, arg);
    }
    release(arm, arg);
    if (arm_mask != nullptr) {
        release(arm_mask, arg);
    }
}

void release_fields(const idl_record &d, void *rec, void *mask, idl_free_fn release, void *arg,
                    bool tlv)
{
    for (uint32_t i = 0; i < d.nfields; i++) {
        const idl_field &f = d.fields[i];
        void *sub_mask = tlv && mask != nullptr ? at(mask, f.part_off) : nullptr;
        switch (f.kind) {
        case idl_kind::opt_u8:
        case idl_kind::string:
        case idl_kind::int_array:
            if (void *p = ptr_at(rec, f.off)) {
                release(p, arg);
            }
            break;
        case idl_kind::record:
            if (tlv) {
                idl_tlv_release(*f.sub, at(rec, f.off), sub_mask, release, arg);
            } else {
                idl_idr_release(*f.sub, at(rec, f.off), release, arg);
            }
            break;
        case idl_kind::record_array:
            for (uint32_t k = 0; k < f.n; k++) {
                void *slot = at(rec, f.off + k * f.sub->size);
                if (tlv) {
                    void *m = sub_mask != nullptr ? at(sub_mask, k * f.sub->mask_size) : nullptr;
                    idl_tlv_release(*f.sub, slot, m, release, arg);
                } else {
                    idl_idr_release(*f.sub, slot, release, arg);
                }
            }
            break;
        case idl_kind::list: {
            void *array = ptr_at(rec, f.off);
            if (array == nullptr) {
                break;
            }
            uint32_t count = load<uint32_t>(at(rec, f.count_off));
            void *masks = sub_mask != nullptr ? load<void *>(sub_mask) : nullptr;
            for (uint32_t k = 0; k < count; k++) {
                void *member = list_member(f, array, k);
                if (member == nullptr) {
                    continue;
                }
                if (tlv) {
                    void *m = masks != nullptr ? at(masks, k * f.sub->mask_size) : nullptr;
                    idl_tlv_release(*f.sub, member, m, release, arg);
                } else {
                    idl_idr_release(*f.sub, member, release, arg);
                }
                if (f.by_ptr) {
                    release(member, arg);
                }
            }
            release(array, arg);
            if (masks != nullptr) {
                release(masks, arg);
            }
            break;
        }
        default:
            break;
        }
    }
}

// A nested record about to be decoded again must not hold memory from an earlier element.
bool holds_memory(const idl_record &sub, void *rec, void *mask)
{
    if (!sub.owns_memory) {
        return false;
    }
    int flag = 0;
    idl_tlv_release(sub, rec, mask, tlv_mark_token, &flag);
    return flag != 0;
}

// Decodes one nested record from an element's value, which it must fill exactly.
int32_t decode_nested(const idl_record &sub, void *rec, void *mask, const uint8_t *v, uint32_t vlen,
                      idl_alloc_fn alloc, void *arg)
{
    int32_t r = idl_tlv_decode(sub, rec, mask, v, vlen, alloc, arg);
    if (r < 0) {
        return r;
    }
    return static_cast<uint32_t>(r) == vlen ? 0 : idl_malformed;
}

// Decodes the field of the element at off (its value fits in the input). For a run of array or
// list members, *end becomes the end of the run's last member.
int32_t decode_field(const idl_record &d, const idl_field &f, void *rec, void *mask,
                     const uint8_t *buf, uint32_t len, uint32_t off, uint32_t *end,
                     idl_alloc_fn alloc, void *arg)
{
    const uint8_t *v = buf + off + 8;
    uint32_t vlen = rd32(buf + off + 4);
    void *sub_mask = mask != nullptr ? at(mask, f.part_off) : nullptr;
    switch (f.kind) {
    case idl_kind::integer:
    case idl_kind::bits:
        if (vlen < f.width) {
            return idl_malformed;
        }
        set_int_value(f, rec, get_wire(v, f.width, d.big_endian));
        return 0;
    case idl_kind::flex:
        if (vlen == 1 || vlen == 2 || vlen == 4 || vlen == 8) {
            set_int_value(f, rec, get_wire(v, vlen, d.big_endian));
        } else {
            set_int_value(f, rec, 0);
        }
        return 0;
    case idl_kind::fixed_bytes:
        zero(at(rec, f.off), f.n);
        if (vlen != 0) {
            __builtin_memcpy(at(rec, f.off), v, vlen < f.n ? vlen : f.n);
        }
        return 0;
    case idl_kind::opt_u8: {
        if (vlen == 0 || ptr_at(rec, f.off) != nullptr) {
            return idl_malformed;
        }
        if (alloc == nullptr) {
            return idl_no_memory;
        }
        auto *p = static_cast<uint8_t *>(alloc(1, arg));
        if (p == nullptr) {
            return idl_no_memory;
        }
        *p = v[0];
        store(at(rec, f.off), p);
        return 0;
    }
    case idl_kind::string:
    case idl_kind::int_array: {
        if (ptr_at(rec, f.off) != nullptr) {
            return idl_malformed;
        }
        uint32_t w = f.kind == idl_kind::string ? 1 : f.width;
        uint32_t count = vlen / w;
        store(at(rec, f.count_off), count);
        if (count == 0) {
            return 0;
        }
        if (alloc == nullptr) {
            return idl_no_memory;
        }
        auto *p = static_cast<uint8_t *>(alloc(count * w, arg));
        if (p == nullptr) {
            return idl_no_memory;
        }
        if (f.kind == idl_kind::string) {
            __builtin_memcpy(p, v, count);
        } else {
            for (uint32_t k = 0; k < count; k++) {
                set_mem(p + k * w, w, get_wire(v + k * w, w, d.big_endian));
            }
        }
        store(at(rec, f.off), p);
        return 0;
    }
    case idl_kind::record:
        if (holds_memory(*f.sub, at(rec, f.off), sub_mask)) {
            return idl_malformed;
        }
        return decode_nested(*f.sub, at(rec, f.off), sub_mask, v, vlen, alloc, arg);
    case idl_kind::record_array: {
        // The elements of one run fill slots 0, 1, ...; those beyond the last slot are dropped.
        uint32_t pos = off;
        for (uint32_t slot = 0;; slot++) {
            uint32_t l = rd32(buf + pos + 4);
            if (l > len - pos - 8) {
                return idl_malformed;
            }
            if (slot < f.n) {
                void *s = at(rec, f.off + slot * f.sub->size);
                void *m = sub_mask != nullptr ? at(sub_mask, slot * f.sub->mask_size) : nullptr;
                if (holds_memory(*f.sub, s, m)) {
                    return idl_malformed;
                }
                int32_t r = decode_nested(*f.sub, s, m, buf + pos + 8, l, alloc, arg);
                if (r < 0) {
                    return r;
                }
            }
            pos += 8 + l;
            if (len - pos < 8 || rd32(buf + pos) != f.type) {
                *end = pos;
                return 0;
            }
        }
    }
    case idl_kind::list: {
        if (ptr_at(rec, f.off) != nullptr) {
            return idl_malformed;
        }
        // The run: this element and every directly following element of the same type whose
        // header fits; members follow each other without realignment.
        uint32_t count = 0;
        for (uint32_t pos = off; len - pos >= 8 && rd32(buf + pos) == f.type;) {
            count++;
            uint32_t l = rd32(buf + pos + 4);
            if (l > len - pos - 8) {
                break;
            }
            pos += 8 + l;
        }
        store(at(rec, f.count_off), count);
        uint64_t slot = f.by_ptr ? sizeof(void *) : f.sub->size;
        if (uint64_t{count} * slot > u32_max || uint64_t{count} * f.sub->mask_size > u32_max) {
            return idl_malformed;
        }
        if (alloc == nullptr) {
            return idl_no_memory;
        }
        void *array = alloc(static_cast<uint32_t>(count * slot), arg);
        if (array == nullptr) {
            return idl_no_memory;
        }
        zero(array, count * slot);
        store(at(rec, f.off), array);
        void *masks = nullptr;
        if (sub_mask != nullptr) {
            masks = load<void *>(sub_mask);
            if (masks == nullptr) {
                masks = alloc(count * f.sub->mask_size, arg);
                if (masks == nullptr) {
                    return idl_no_memory;
                }
                zero(masks, uint64_t{count} * f.sub->mask_size);
                store(sub_mask, masks);
            }
        }
        uint32_t pos = off;
        for (uint32_t k = 0; k < count; k++) {
            if (len - pos < 8 || rd32(buf + pos) != f.type) {
                return idl_malformed;
            }
            uint32_t l = rd32(buf + pos + 4);
            if (l > len - pos - 8) {
                return idl_malformed;
            }
            void *member;
            if (f.by_ptr) {
                member = alloc(f.sub->size, arg);
                if (member == nullptr) {
                    return idl_no_memory;
                }
                zero(member, f.sub->size);
                store(at(array, static_cast<uint32_t>(k * sizeof(void *))), member);
            } else {
                member = at(array, k * f.sub->size);
            }
            void *m = masks != nullptr ? at(masks, k * f.sub->mask_size) : nullptr;
            int32_t r = decode_nested(*f.sub, member, m, buf + pos + 8, l, alloc, arg);
            if (r < 0) {
                return r;
            }
            pos += 8 + l;
        }
        *end = pos;
        return 0;
    }
    default:
        return 0;
    }
}

} // namespace

int tlv_mark_token(void *p, void *arg)
{
    *static_cast<int *>(arg) = 1;
    return 1;
}

const idl_arm *idl_find_arm(const idl_record &d, uint32_t disc)
{
    for (uint32_t i = 0; i < d.narms; i++) {
        if (d.arms[i].disc == disc) {
            return &d.arms[i];
        }
    }
    return nullptr;
}

uint32_t idl_tlv_encode(const idl_record &d, const void *rec, const void *mask, uint8_t *buf,
                        uint32_t len)
{
    if (d.is_union) {
        return union_encode(d, rec, mask, buf, len, true);
    }
    out o{buf, len, 0};
    for (uint32_t i = 0; i < d.nfields; i++) {
        const idl_field &f = d.fields[i];
        if (f.kind == idl_kind::pad || (mask != nullptr && !has_bit(mask, f))) {
            continue;
        }
        const void *sub_mask = mask != nullptr ? at(mask, f.part_off) : nullptr;
        switch (f.kind) {
        case idl_kind::integer:
        case idl_kind::flex:
        case idl_kind::bits: {
            uint64_t val = int_value(f, rec);
            element(o, f.type, f.width,
                    [&](uint8_t *p) { put_wire(p, f.width, val, d.big_endian); });
            break;
        }
        case idl_kind::opt_u8: {
            const auto *p = static_cast<const uint8_t *>(ptr_at(rec, f.off));
            if (p != nullptr) {
                element(o, f.type, 1, [&](uint8_t *q) { *q = *p; });
            }
            break;
        }
        case idl_kind::fixed_bytes:
            element(o, f.type, f.n, [&](uint8_t *q) { __builtin_memcpy(q, at(rec, f.off), f.n); });
            break;
        case idl_kind::string:
        case idl_kind::int_array: {
            const auto *p = static_cast<const uint8_t *>(ptr_at(rec, f.off));
            uint32_t count = load<uint32_t>(at(rec, f.count_off));
            uint32_t w = f.kind == idl_kind::string ? 1 : f.width;
            element(o, f.type, uint64_t{count} * w, [&](uint8_t *q) {
                if (count == 0) {
                    return;
                }
                if (w == 1) {
                    __builtin_memcpy(q, p, count);
                    return;
                }
                for (uint32_t k = 0; k < count; k++) {
                    put_wire(q + k * w, w, get_mem(p + k * w, w), d.big_endian);
                }
            });
            break;
        }
        case idl_kind::record:
            nested_element(o, f.type, *f.sub, at(rec, f.off), sub_mask);
            break;
        case idl_kind::record_array:
            for (uint32_t k = 0; k < f.n; k++) {
                const void *m = sub_mask != nullptr ? at(sub_mask, k * f.sub->mask_size) : nullptr;
                nested_element(o, f.type, *f.sub, at(rec, f.off + k * f.sub->size), m);
            }
            break;
        case idl_kind::list: {
            void *array = ptr_at(rec, f.off);
            uint32_t count = load<uint32_t>(at(rec, f.count_off));
            const void *masks = sub_mask != nullptr ? load<void *>(sub_mask) : nullptr;
            for (uint32_t k = 0; array != nullptr && k < count; k++) {
                void *member = list_member(f, array, k);
                if (member == nullptr) {
                    continue;
                }
                const void *m = masks != nullptr ? at(masks, k * f.sub->mask_size) : nullptr;
                nested_element(o, f.type, *f.sub, member, m);
            }
            break;
        }
        default:
            break;
        }
    }
    return static_cast<uint32_t>(o.pos);
}

int32_t idl_tlv_decode(const idl_record &d, void *rec, void *mask, const uint8_t *buf, uint32_t len,
                       idl_alloc_fn alloc, void *arg)
{
    if (d.is_union) {
        return union_decode(d, rec, mask, buf, len, alloc, arg, true);
    }
    zero(rec, d.size);
    if (mask != nullptr) {
        zero(mask, d.mask_size);
    }
    uint32_t off = 0;
    for (;;) {
        // An element whose header or value does not fit ends the decode before it.
        if (len - off < 8) {
            return static_cast<int32_t>(off);
        }
        uint32_t type = rd32(buf + off);
        uint32_t vlen = rd32(buf + off + 4);
        if (vlen > len - off - 8) {
            return static_cast<int32_t>(off);
        }
        uint32_t end = off + 8 + vlen;
        const idl_field *f = find_field(d, type);
        if (f != nullptr && !(mask != nullptr && has_bit(mask, *f))) {
            int32_t r = decode_field(d, *f, rec, mask, buf, len, off, &end, alloc, arg);
            if (r < 0) {
                return r;
            }
            if (mask != nullptr) {
                set_bit(mask, *f);
            }
        }
        // The padding of the last element may be missing.
        if (pad4(end) > len) {
            return static_cast<int32_t>(end);
        }
        off = static_cast<uint32_t>(pad4(end));
    }
}

void idl_tlv_release(const idl_record &d, void *rec, void *mask, idl_free_fn release, void *arg)
{
    if (d.is_union) {
        union_release(d, rec, mask, release, arg, true);
    } else {
        release_fields(d, rec, mask, release, arg, true);
    }
}

uint32_t idl_idr_encode(const idl_record &d, const void *rec, uint8_t *buf, uint32_t len)
{
    if (d.is_union) {
        return union_encode(d, rec, nullptr, buf, len, false);
    }
    out o{buf, len, 0};
    auto put32 = [&](uint32_t v) {
        if (o.fits(4)) {
            wr32(o.here(), v);
        }
        o.pos += 4;
    };
    auto nested = [&](const idl_record &sub, const void *r) {
        o.pos += idl_idr_encode(sub, r, o.rest(), o.rest_len());
    };
    for (uint32_t i = 0; i < d.nfields; i++) {
        const idl_field &f = d.fields[i];
        switch (f.kind) {
        case idl_kind::integer:
        case idl_kind::flex:
        case idl_kind::bits:
        case idl_kind::pad: {
            o.align(f.width < 4 ? f.width : 4);
            uint64_t val = f.kind == idl_kind::pad ? 0 : int_value(f, rec);
            if (o.fits(f.width)) {
                put_wire(o.here(), f.width, val, d.big_endian);
            }
            o.pos += f.width;
            break;
        }
        case idl_kind::opt_u8: {
            // The packed form cannot mark the byte absent: a missing one travels as 0.
            const auto *p = static_cast<const uint8_t *>(ptr_at(rec, f.off));
            if (o.fits(1)) {
                *o.here() = p != nullptr ? *p : 0;
            }
            o.pos += 1;
            break;
        }
        case idl_kind::fixed_bytes:
            if (o.fits(f.n)) {
                __builtin_memcpy(o.here(), at(rec, f.off), f.n);
            }
            o.pos += f.n;
            break;
        case idl_kind::string:
        case idl_kind::int_array: {
            const auto *p = static_cast<const uint8_t *>(ptr_at(rec, f.off));
            uint32_t count = load<uint32_t>(at(rec, f.count_off));
            uint32_t w = f.kind == idl_kind::string ? 1 : f.width;
            o.align(4);
            if (f.kind == idl_kind::string) {
                // The count word and the bytes go together, only when both fit.
                if (o.fits(4 + uint64_t{count})) {
                    wr32(o.here(), count);
                    if (count != 0) {
                        __builtin_memcpy(o.here() + 4, p, count);
                    }
                }
                o.pos += 4 + uint64_t{count};
                break;
            }
            put32(count);
            for (uint32_t k = 0; k < count; k++) {
                if (o.fits(w)) {
                    put_wire(o.here(), w, w == 1 ? p[k] : get_mem(p + k * w, w), d.big_endian);
                }
                o.pos += w;
            }
            break;
        }
        case idl_kind::record:
            o.align(4);
            nested(*f.sub, at(rec, f.off));
            break;
        case idl_kind::record_array:
            o.align(4);
            for (uint32_t k = 0; k < f.n; k++) {
                nested(*f.sub, at(rec, f.off + k * f.sub->size));
            }
            break;
        case idl_kind::list: {
            void *array = ptr_at(rec, f.off);
            uint32_t count = array != nullptr ? load<uint32_t>(at(rec, f.count_off)) : 0;
            // An empty slot of a list held by pointer is left out, as in the TLV form.
            uint32_t present = 0;
            for (uint32_t k = 0; k < count; k++) {
                present += list_member(f, array, k) != nullptr;
            }
            o.align(4);
            put32(present);
            for (uint32_t k = 0; k < count; k++) {
                if (void *member = list_member(f, array, k)) {
                    nested(*f.sub, member);
                }
            }
            break;
        }
        }
    }
    o.align(4);
    return static_cast<uint32_t>(o.pos);
}

int32_t idl_idr_decode(const idl_record &d, void *rec, const uint8_t *buf, uint32_t len,
                       idl_alloc_fn alloc, void *arg)
{
    if (d.is_union) {
        return union_decode(d, rec, nullptr, buf, len, alloc, arg, false);
    }
    zero(rec, d.size);
    uint32_t pos = 0;
    // Moves pos to a multiple of a and claims n bytes after it; false when they do not fit.
    auto claim = [&](unsigned a, uint64_t n) {
        uint64_t p = (uint64_t{pos} + a - 1) / a * a;
        if (p > len || n > len - p) {
            return false;
        }
        pos = static_cast<uint32_t>(p);
        return true;
    };
    // A nested record or union, which must end inside the input; a union too short for its
    // header or its arm makes the whole record malformed.
    auto nested = [&](const idl_record &sub, void *r) -> int32_t {
        int32_t n = idl_idr_decode(sub, r, buf + pos, len - pos, alloc, arg);
        if (n < 0) {
            return n;
        }
        if (sub.is_union && n == 0) {
            return idl_malformed;
        }
        pos += static_cast<uint32_t>(n);
        return 0;
    };
    for (uint32_t i = 0; i < d.nfields; i++) {
        const idl_field &f = d.fields[i];
        switch (f.kind) {
        case idl_kind::integer:
        case idl_kind::flex:
        case idl_kind::bits:
        case idl_kind::pad:
            if (!claim(f.width < 4 ? f.width : 4, f.width)) {
                return idl_malformed;
            }
            if (f.kind != idl_kind::pad) {
                set_int_value(f, rec, get_wire(buf + pos, f.width, d.big_endian));
            }
            pos += f.width;
            break;
        case idl_kind::opt_u8: {
            if (!claim(1, 1)) {
                return idl_malformed;
            }
            if (alloc == nullptr) {
                return idl_no_memory;
            }
            auto *p = static_cast<uint8_t *>(alloc(1, arg));
            if (p == nullptr) {
                return idl_no_memory;
            }
            *p = buf[pos];
            store(at(rec, f.off), p);
            pos += 1;
            break;
        }
        case idl_kind::fixed_bytes:
            if (!claim(1, f.n)) {
                return idl_malformed;
            }
            __builtin_memcpy(at(rec, f.off), buf + pos, f.n);
            pos += f.n;
            break;
        case idl_kind::string:
        case idl_kind::int_array: {
            if (!claim(4, 4)) {
                return idl_malformed;
            }
            uint32_t count = rd32(buf + pos);
            pos += 4;
            uint32_t w = f.kind == idl_kind::string ? 1 : f.width;
            // The values must lie in the input before anything is allocated for them.
            if (uint64_t{count} * w > len - pos) {
                return idl_malformed;
            }
            store(at(rec, f.count_off), count);
            if (count == 0) {
                break;
            }
            if (alloc == nullptr) {
                return idl_no_memory;
            }
            auto *p = static_cast<uint8_t *>(alloc(count * w, arg));
            if (p == nullptr) {
                return idl_no_memory;
            }
            if (w == 1) {
                __builtin_memcpy(p, buf + pos, count);
            } else {
                for (uint32_t k = 0; k < count; k++) {
                    set_mem(p + k * w, w, get_wire(buf + pos + k * w, w, d.big_endian));
                }
            }
            store(at(rec, f.off), p);
            pos += count * w;
            break;
        }
        case idl_kind::record:
            if (!claim(4, 0)) {
                return idl_malformed;
            }
            if (int32_t r = nested(*f.sub, at(rec, f.off)); r < 0) {
                return r;
            }
            break;
        case idl_kind::record_array:
            if (!claim(4, 0)) {
                return idl_malformed;
            }
            for (uint32_t k = 0; k < f.n; k++) {
                if (int32_t r = nested(*f.sub, at(rec, f.off + k * f.sub->size)); r < 0) {
                    return r;
                }
            }
            break;
        case idl_kind::list: {
            if (!claim(4, 4)) {
                return idl_malformed;
            }
            uint32_t count = rd32(buf + pos);
            pos += 4;
            if (count == 0) {
                break;
            }
            uint64_t slot = f.by_ptr ? sizeof(void *) : f.sub->size;
            if (count > len - pos || uint64_t{count} * slot > u32_max) {
                return idl_malformed;
            }
            if (alloc == nullptr) {
                return idl_no_memory;
            }
            void *array = alloc(static_cast<uint32_t>(count * slot), arg);
            if (array == nullptr) {
                return idl_no_memory;
            }
            zero(array, count * slot);
            store(at(rec, f.off), array);
            store(at(rec, f.count_off), count);
            for (uint32_t k = 0; k < count; k++) {
                void *member;
                if (f.by_ptr) {
                    member = alloc(f.sub->size, arg);
                    if (member == nullptr) {
                        return idl_no_memory;
                    }
                    zero(member, f.sub->size);
                    store(at(array, static_cast<uint32_t>(k * sizeof(void *))), member);
                } else {
                    member = at(array, k * f.sub->size);
                }
                if (int32_t r = nested(*f.sub, member); r < 0) {
                    return r;
                }
            }
            break;
        }
        }
    }
    if (!claim(4, 0)) {
        return idl_malformed;
    }
    return static_cast<int32_t>(pos);
}

void idl_idr_release(const idl_record &d, void *rec, idl_free_fn release, void *arg)
{
    if (d.is_union) {
        union_release(d, rec, nullptr, release, arg, false);
    } else {
        release_fields(d, rec, nullptr, release, arg, false);
    }
}

} // namespace torva::idl
