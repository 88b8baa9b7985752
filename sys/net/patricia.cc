// Patricia trees with keys of up to 256 bytes.
#include "sys/net/patricia.h"

#include "sys/net/patricia_tree.h"
#include "sys/sys/malloc.h"

namespace torva {

namespace {

constexpr auto make_hi_bit_table()
{
    struct table {
        uint8_t v[256];
    } t{};
    for (int i = 1; i < 256; i++) {
        uint8_t m = 0x80;
        while ((i & m) == 0) {
            m >>= 1;
        }
        t.v[i] = m;
    }
    return t;
}
constexpr auto hi_bits = make_hi_bit_table();

using ops = patricia_detail::tree<patnode, patroot, uint16_t>;

// The bit number just after a prefix of the given number of bits.
uint16_t prefix_code(uint16_t bits)
{
    if ((bits & 7) == 0)
        return static_cast<uint16_t>(((bits >> 3) << 8) - 1);
    return static_cast<uint16_t>(((bits >> 3) << 8) | patricia_bit_masks[bits & 7]);
}

} // namespace

constinit const uint8_t bit_hi_bit_table[256] = {
#define R16(b)                                                                                     \
    hi_bits.v[b], hi_bits.v[b + 1], hi_bits.v[b + 2], hi_bits.v[b + 3], hi_bits.v[b + 4],          \
        hi_bits.v[b + 5], hi_bits.v[b + 6], hi_bits.v[b + 7], hi_bits.v[b + 8], hi_bits.v[b + 9],  \
        hi_bits.v[b + 10], hi_bits.v[b + 11], hi_bits.v[b + 12], hi_bits.v[b + 13],                \
        hi_bits.v[b + 14], hi_bits.v[b + 15]
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
};

constinit const uint8_t patricia_bit_masks[8] = {0x7f, 0xbf, 0xdf, 0xef, 0xf7, 0xfb, 0xfd, 0xfe};

patroot *patricia_root_init(patroot *root, uint8_t key_is_ptr, uint16_t key_bytes,
                            uint8_t key_offset)
{
    patroot *fresh = nullptr;
    if (root == nullptr)
        fresh = static_cast<patroot *>(malloc(sizeof(patroot), M_TEMP, M_NOWAIT));
    return ops::root_init(root, key_is_ptr, key_bytes, key_offset, fresh);
}

void patricia_root_delete(patroot *root)
{
    if (root != nullptr)
        free(root, M_TEMP);
}

void patricia_node_init_length(patnode *node, uint16_t key_bytes)
{
    ops::node_init(node, key_bytes);
}

int patricia_node_in_tree(const patnode *node)
{
    return node->bit != 0 || node->left != nullptr || node->right != nullptr;
}

int patricia_add(patroot *root, patnode *node)
{
    return ops::add(root, node);
}

int patricia_delete(patroot *root, patnode *node)
{
    return ops::remove(root, node);
}

patnode *patricia_get(patroot *root, uint16_t key_bytes, const void *key)
{
    return ops::get(root, key_bytes, key);
}

patnode *patricia_getnext(patroot *root, uint16_t key_bytes, const void *key, uint8_t include_equal)
{
    return ops::getnext(root, key_bytes, key, include_equal != 0);
}

patnode *patricia_find_next(patroot *root, patnode *node)
{
    return ops::find_next(root, node);
}

patnode *patricia_find_prev(patroot *root, patnode *node)
{
    return ops::find_prev(root, node);
}

patnode *patricia_subtree_match(patroot *root, uint16_t prefix_bits, const void *key)
{
    // A prefix of no bits matches nothing.
    if (root->root == nullptr || prefix_bits == 0)
        return nullptr;
    uint16_t pc = prefix_code(prefix_bits);
    const auto *kb = static_cast<const uint8_t *>(key);
    patnode *e = ops::descend(root, kb, pc);
    if (e->length < pc)
        return nullptr;
    const uint8_t *ek = ops::key_of(root, e);
    uint32_t whole = prefix_bits >> 3;
    if (__builtin_memcmp(kb, ek, whole) != 0)
        return nullptr;
    if (prefix_bits & 7) {
        auto mask = static_cast<uint8_t>(0xff00 >> (prefix_bits & 7));
        if ((kb[whole] ^ ek[whole]) & mask)
            return nullptr;
    }
    return e;
}

patnode *patricia_subtree_next(patroot *root, patnode *node, uint16_t prefix_bits)
{
    if (root->root == nullptr)
        return nullptr;
    uint16_t pc = prefix_code(prefix_bits);
    const uint8_t *key = ops::key_of(root, node);
    patnode *a = nullptr;
    patnode *x = root->root;
    uint16_t prev = 0;
    while (x->bit > prev) {
        prev = x->bit;
        if (ops::go_right(key, node->length, x->bit)) {
            x = x->right;
        } else {
            a = x;
            x = x->left;
        }
    }
    if (a == nullptr || a->bit < pc)
        return nullptr;
    return ops::first_from(a->right, a->bit);
}

patnode *patricia_name_match(patroot *root, uint16_t length, const void *name)
{
    const auto *nb = static_cast<const uint8_t *>(name);
    if (root->root == nullptr || length == 0)
        return nullptr;
    if (nb[length - 1] == 0)
        length--;
    if (length == 0)
        return nullptr;
    if (length > PAT_MAXKEY)
        length = PAT_MAXKEY;
    uint16_t k = ops::code_of(length);
    for (;;) {
        bool turned_right = false;
        patnode *x = root->root;
        uint16_t prev = 0;
        while (x->bit > prev) {
            prev = x->bit;
            if (ops::go_right(nb, k, x->bit)) {
                turned_right = true;
                x = x->right;
            } else {
                x = x->left;
            }
        }
        const uint8_t *ek = ops::key_of(root, x);
        uint16_t ecode = x->length;
        if (ecode != 0 && ek[ecode >> 8] == 0)
            ecode = ecode >= 0x100 ? ecode - 0x100 : 0;
        uint16_t m = k < ecode ? k : ecode;
        uint16_t d = ops::first_diff(nb, ek, m);
        if (d >= ecode)
            return ecode != 0 ? x : nullptr;
        if (!turned_right || (d >> 8) == 0)
            return nullptr;
        k = static_cast<uint16_t>((((d >> 8) - 1) << 8) | 0xff);
    }
}

} // namespace torva
