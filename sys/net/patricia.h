// Patricia trees: ordered dictionaries of byte-string keys whose nodes live in the callers'
// records. Exact look-up, ordered walks, prefix-subtree walks and longest-name-prefix match.
//
// Bit numbers: (byte index << 8) | (0xff ^ mask), the most significant bit of a byte first; a key
// of L bytes has the length code ((L - 1) << 8) | 0xff. No tree holds two keys of which one is a
// prefix of the other. No lock: the owner serialises every operation; nothing allocates except
// patricia_root_init when asked to allocate the root.
#pragma once

#include <cstdint>

namespace torva {

inline constexpr uint16_t PAT_NOBIT = 0;
inline constexpr uint32_t PAT_MAXKEY = 256;
inline constexpr uint32_t PAT_MAXKEY_EXT = 2048;

// For each byte value its highest set bit (0 for 0); for 0..7 the low byte of the bit number of
// bit i of a byte.
extern const uint8_t bit_hi_bit_table[256];
extern const uint8_t patricia_bit_masks[8];

// The node, embedded in the caller's record; the key follows it (inline at the root's key
// offset after the node, or behind a pointer that follows the node).
struct patnode {
    uint16_t length; // length code, 0 until set
    uint16_t bit;    // the bit tested as an inner node
    patnode *left;
    patnode *right;
};

struct patroot {
    patnode *root;
    uint16_t key_bytes;
    uint8_t key_offset;
    uint8_t key_is_ptr;
};

// The long-key node: keys of up to PAT_MAXKEY_EXT bytes.
struct patnode_ext {
    uint32_t length;
    uint32_t bit;
    patnode_ext *left;
    patnode_ext *right;
};

struct patroot_ext {
    patnode_ext *root;
    uint16_t key_bytes;
    uint8_t key_offset;
    uint8_t key_is_ptr;
};

patroot *patricia_root_init(patroot *root, uint8_t key_is_ptr, uint16_t key_bytes,
                            uint8_t key_offset);
void patricia_root_delete(patroot *root);
void patricia_node_init_length(patnode *node, uint16_t key_bytes);
int patricia_node_in_tree(const patnode *node);
int patricia_add(patroot *root, patnode *node);
int patricia_delete(patroot *root, patnode *node);
patnode *patricia_get(patroot *root, uint16_t key_bytes, const void *key);
patnode *patricia_getnext(patroot *root, uint16_t key_bytes, const void *key,
                          uint8_t include_equal);
patnode *patricia_find_next(patroot *root, patnode *node);
patnode *patricia_find_prev(patroot *root, patnode *node);
patnode *patricia_subtree_match(patroot *root, uint16_t prefix_bits, const void *key);
patnode *patricia_subtree_next(patroot *root, patnode *node, uint16_t prefix_bits);
patnode *patricia_name_match(patroot *root, uint16_t length, const void *name);

patroot_ext *patricia_root_init_ext(patroot_ext *root, uint8_t key_is_ptr, uint16_t klen,
                                    uint8_t key_offset);
void patricia_root_delete_ext(patroot_ext *root);
void patricia_node_init_length_ext(patnode_ext *node, uint32_t key_bytes);
int patricia_add_ext(patroot_ext *root, patnode_ext *node);
int patricia_delete_ext(patroot_ext *root, patnode_ext *node);
patnode_ext *patricia_get_ext(patroot_ext *root, uint32_t key_bytes, const void *key);
patnode_ext *patricia_getnext_ext(patroot_ext *root, uint32_t klen, const void *key,
                                  uint8_t include_equal);

} // namespace torva
