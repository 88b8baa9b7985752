// Patricia trees with keys of up to 2048 bytes. Misuse is an assertion panic.
#include "sys/net/patricia.h"

#include "sys/net/patricia_tree.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

#include <cstddef>

namespace torva {

namespace {
using ops = patricia_detail::tree<patnode_ext, patroot_ext, uint32_t>;
}

patroot_ext *patricia_root_init_ext(patroot_ext *root, uint8_t key_is_ptr, uint16_t klen,
                                    uint8_t key_offset)
{
    KASSERT(klen <= PAT_MAXKEY_EXT);
    patroot_ext *fresh = nullptr;
    if (root == nullptr) {
        fresh = static_cast<patroot_ext *>(malloc(sizeof(patroot_ext), M_TEMP, M_NOWAIT));
    }
    return ops::root_init(root, key_is_ptr, klen, key_offset, fresh);
}

void patricia_root_delete_ext(patroot_ext *root)
{
    if (root == nullptr)
        return;
    KASSERT(root->root == NULL);
    free(root, M_TEMP);
}

void patricia_node_init_length_ext(patnode_ext *node, uint32_t key_bytes)
{
    if (key_bytes != 0)
        KASSERT(key_bytes <= PAT_MAXKEY_EXT);
    ops::node_init(node, key_bytes);
}

int patricia_add_ext(patroot_ext *root, patnode_ext *node)
{
    KASSERT((node->bit == PAT_NOBIT) && (node->right == NULL) && (node->left == NULL));
    return ops::add(root, node);
}

int patricia_delete_ext(patroot_ext *root, patnode_ext *node)
{
    KASSERT(node->left && node->right);
    if (root->root != nullptr && root->root->bit == 0 && root->root == node) {
        KASSERT(node->bit == PAT_NOBIT);
    }
    return ops::remove(root, node);
}

patnode_ext *patricia_get_ext(patroot_ext *root, uint32_t key_bytes, const void *key)
{
    return ops::get(root, key_bytes, key);
}

patnode_ext *patricia_getnext_ext(patroot_ext *root, uint32_t klen, const void *key,
                                  uint8_t include_equal)
{
    KASSERT(klen);
    return ops::getnext(root, klen, key, include_equal != 0);
}

} // namespace torva
