// Red-black trees with a sentinel leaf. Insertion descends by the caller's comparison (equal keys
// go left when duplicates are allowed) and repairs with recolouring and rotations; deletion of a
// node with two children moves its in-order successor object into the node's place, so no other
// node changes identity or key.
#include "lib/libifstate/torva_redblack.h"

#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DECLARE(M_IFSTATE);

namespace {

constinit torva_redblack_root_alloc_fn root_alloc_fn = nullptr;
constinit torva_redblack_root_free_fn root_free_fn = nullptr;

using node_t = torva_redblack_node;

bool is_red(const node_t *n)
{
    return n->colour == TORVA_REDBLACK_RED;
}

node_t *nil(torva_redblack_root *root)
{
    return &root->sentinel;
}

const node_t *nil(const torva_redblack_root *root)
{
    return &root->sentinel;
}

node_t *minimum(const torva_redblack_root *root, node_t *n)
{
    while (n->left != nil(root)) {
        n = n->left;
    }
    return n;
}

node_t *maximum(const torva_redblack_root *root, node_t *n)
{
    while (n->right != nil(root)) {
        n = n->right;
    }
    return n;
}

// Puts to in from's place under from's parent (to may be the sentinel).
void replace_child(torva_redblack_root *root, node_t *from, node_t *to)
{
    node_t *p = from->parent;
    if (p == nullptr) {
        root->root = to;
    } else if (p->left == from) {
        p->left = to;
    } else {
        p->right = to;
    }
    to->parent = p;
}

void rotate_left(torva_redblack_root *root, node_t *x)
{
    node_t *y = x->right;
    x->right = y->left;
    if (y->left != nil(root)) {
        y->left->parent = x;
    }
    replace_child(root, x, y);
    y->left = x;
    x->parent = y;
}

void rotate_right(torva_redblack_root *root, node_t *x)
{
    node_t *y = x->left;
    x->left = y->right;
    if (y->right != nil(root)) {
        y->right->parent = x;
    }
    replace_child(root, x, y);
    y->right = x;
    x->parent = y;
}

void insert_repair(torva_redblack_root *root, node_t *z)
{
    while (z->parent != nullptr && is_red(z->parent)) {
        node_t *p = z->parent;
        node_t *g = p->parent; // a red node is never the root
        if (p == g->left) {
            node_t *u = g->right;
            if (is_red(u)) {
                p->colour = TORVA_REDBLACK_BLACK;
                u->colour = TORVA_REDBLACK_BLACK;
                g->colour = TORVA_REDBLACK_RED;
                z = g;
                continue;
            }
            if (z == p->right) {
                z = p;
                rotate_left(root, z);
                p = z->parent;
            }
            p->colour = TORVA_REDBLACK_BLACK;
            g->colour = TORVA_REDBLACK_RED;
            rotate_right(root, g);
        } else {
            node_t *u = g->left;
            if (is_red(u)) {
                p->colour = TORVA_REDBLACK_BLACK;
                u->colour = TORVA_REDBLACK_BLACK;
                g->colour = TORVA_REDBLACK_RED;
                z = g;
                continue;
            }
            if (z == p->left) {
                z = p;
                rotate_right(root, z);
                p = z->parent;
            }
            p->colour = TORVA_REDBLACK_BLACK;
            g->colour = TORVA_REDBLACK_RED;
            rotate_left(root, g);
        }
    }
    root->root->colour = TORVA_REDBLACK_BLACK;
}

// Restores the black height after a black node was taken from above x (x may be the sentinel,
// whose parent the caller has set).
void delete_repair(torva_redblack_root *root, node_t *x)
{
    while (x != root->root && !is_red(x)) {
        node_t *p = x->parent;
        if (x == p->left) {
            node_t *w = p->right;
            if (is_red(w)) {
                w->colour = TORVA_REDBLACK_BLACK;
                p->colour = TORVA_REDBLACK_RED;
                rotate_left(root, p);
                w = p->right;
            }
            if (!is_red(w->left) && !is_red(w->right)) {
                w->colour = TORVA_REDBLACK_RED;
                x = p;
                continue;
            }
            if (!is_red(w->right)) {
                w->left->colour = TORVA_REDBLACK_BLACK;
                w->colour = TORVA_REDBLACK_RED;
                rotate_right(root, w);
                w = p->right;
            }
            w->colour = p->colour;
            p->colour = TORVA_REDBLACK_BLACK;
            w->right->colour = TORVA_REDBLACK_BLACK;
            rotate_left(root, p);
            x = root->root;
        } else {
            node_t *w = p->left;
            if (is_red(w)) {
                w->colour = TORVA_REDBLACK_BLACK;
                p->colour = TORVA_REDBLACK_RED;
                rotate_right(root, p);
                w = p->left;
            }
            if (!is_red(w->left) && !is_red(w->right)) {
                w->colour = TORVA_REDBLACK_RED;
                x = p;
                continue;
            }
            if (!is_red(w->left)) {
                w->right->colour = TORVA_REDBLACK_BLACK;
                w->colour = TORVA_REDBLACK_RED;
                rotate_left(root, w);
                w = p->left;
            }
            w->colour = p->colour;
            p->colour = TORVA_REDBLACK_BLACK;
            w->left->colour = TORVA_REDBLACK_BLACK;
            rotate_right(root, p);
            x = root->root;
        }
    }
    x->colour = TORVA_REDBLACK_BLACK;
}

void free_subtree(torva_redblack_root *root, node_t *n, torva_redblack_release_fn release)
{
    if (n == nil(root)) {
        return;
    }
    node_t *l = n->left;
    node_t *r = n->right;
    free_subtree(root, l, release);
    free_subtree(root, r, release);
    release(n);
}

void dump_subtree(void *arg, const torva_redblack_root *root, node_t *n,
                  torva_redblack_print_fn print, int depth)
{
    if (n == nil(root)) {
        return;
    }
    dump_subtree(arg, root, n->right, print, depth + 1);
    print(arg, n, depth);
    dump_subtree(arg, root, n->left, print, depth + 1);
}

} // namespace

torva_redblack_root *redblack_root_alloc()
{
    return static_cast<torva_redblack_root *>(
        malloc(sizeof(torva_redblack_root), M_IFSTATE, M_NOWAIT | M_ZERO));
}

void redblack_root_free(torva_redblack_root *root)
{
    free(root, M_IFSTATE);
}

void torva_redblack_set_allocator(torva_redblack_root_alloc_fn alloc,
                                  torva_redblack_root_free_fn free_fn)
{
    root_alloc_fn = alloc;
    root_free_fn = free_fn;
}

torva_redblack_root *torva_redblack_root_init(torva_redblack_root *root, uint8_t indirect,
                                              uint8_t key_offset, uint8_t duplicates)
{
    if (root_alloc_fn == nullptr) {
        torva_redblack_set_allocator(redblack_root_alloc, redblack_root_free);
    }
    if (root == nullptr) {
        root = root_alloc_fn();
        if (root == nullptr) {
            return nullptr;
        }
    }
    root->sentinel.left = nullptr;
    root->sentinel.right = nullptr;
    root->sentinel.parent = nullptr;
    root->sentinel.colour = TORVA_REDBLACK_BLACK;
    root->root = &root->sentinel;
    root->key_offset = key_offset;
    root->indirect = indirect;
    root->duplicates = duplicates;
    return root;
}

void torva_redblack_root_delete(torva_redblack_root *root)
{
    if (root != nullptr && root_free_fn != nullptr) {
        root_free_fn(root);
    }
}

void torva_redblack_node_init(torva_redblack_root *root, torva_redblack_node *node)
{
    node->left = nil(root);
    node->right = nil(root);
    node->parent = nullptr;
    node->colour = TORVA_REDBLACK_BLACK;
}

int torva_redblack_node_in_tree(const torva_redblack_root *root, const torva_redblack_node *node)
{
    return node->parent != nullptr || root->root == node;
}

const void *torva_redblack_key(const torva_redblack_root *root, const torva_redblack_node *node)
{
    const auto *area = reinterpret_cast<const uint8_t *>(node + 1);
    if (root->indirect != 0) {
        area = *reinterpret_cast<const uint8_t *const *>(area);
    }
    return area + root->key_offset;
}

int torva_redblack_add(torva_redblack_root *root, torva_redblack_node *node,
                       torva_redblack_compare_fn compare)
{
    torva_redblack_node_init(root, node);
    const void *key = torva_redblack_key(root, node);
    node_t *parent = nullptr;
    node_t *cur = root->root;
    bool go_left = false;
    while (cur != nil(root)) {
        int c = compare(key, torva_redblack_key(root, cur));
        if (c == 0 && root->duplicates == 0) {
            return 0;
        }
        parent = cur;
        go_left = c <= 0;
        cur = go_left ? cur->left : cur->right;
    }
    node->parent = parent;
    if (parent == nullptr) {
        root->root = node;
        return 1;
    }
    if (go_left) {
        parent->left = node;
    } else {
        parent->right = node;
    }
    node->colour = TORVA_REDBLACK_RED;
    insert_repair(root, node);
    return 1;
}

int torva_redblack_delete(torva_redblack_root *root, torva_redblack_node *node)
{
    if (root->root == nil(root)) {
        return 0;
    }
    KASSERT(torva_redblack_node_in_tree(root, node));
    node_t *x;
    uint8_t removed_colour = node->colour;
    if (node->left == nil(root)) {
        x = node->right;
        replace_child(root, node, x);
    } else if (node->right == nil(root)) {
        x = node->left;
        replace_child(root, node, x);
    } else {
        // The successor leaves its own place (it has no left child) and takes the node's.
        node_t *y = minimum(root, node->right);
        removed_colour = y->colour;
        x = y->right;
        if (y->parent == node) {
            x->parent = y;
        } else {
            replace_child(root, y, x);
            y->right = node->right;
            y->right->parent = y;
        }
        replace_child(root, node, y);
        y->left = node->left;
        y->left->parent = y;
        y->colour = node->colour;
    }
    if (removed_colour == TORVA_REDBLACK_BLACK) {
        delete_repair(root, x);
    }
    root->sentinel.parent = nullptr;
    node->left = nil(root);
    node->right = nil(root);
    node->parent = nullptr;
    return 1;
}

torva_redblack_node *torva_redblack_get(const torva_redblack_root *root, const void *key,
                                        torva_redblack_compare_fn compare)
{
    node_t *cur = root->root;
    while (cur != nil(root)) {
        int c = compare(key, torva_redblack_key(root, cur));
        if (c == 0) {
            return cur;
        }
        cur = c > 0 ? cur->right : cur->left;
    }
    return nullptr;
}

torva_redblack_node *torva_redblack_get_leq(const torva_redblack_root *root, const void *key,
                                            torva_redblack_compare_fn compare)
{
    node_t *best = nullptr;
    node_t *cur = root->root;
    while (cur != nil(root)) {
        int c = compare(key, torva_redblack_key(root, cur));
        if (c == 0) {
            return cur;
        }
        if (c > 0) {
            best = cur;
            cur = cur->right;
        } else {
            cur = cur->left;
        }
    }
    return best;
}

torva_redblack_node *torva_redblack_getnext(const torva_redblack_root *root, const void *key,
                                            uint8_t include, torva_redblack_compare_fn compare)
{
    if (include != 0) {
        return torva_redblack_get_leq(root, key, compare);
    }
    node_t *best = nullptr;
    node_t *cur = root->root;
    while (cur != nil(root)) {
        if (compare(key, torva_redblack_key(root, cur)) < 0) {
            best = cur;
            cur = cur->left;
        } else {
            cur = cur->right;
        }
    }
    return best;
}

torva_redblack_node *torva_redblack_find_next(const torva_redblack_root *root,
                                              const torva_redblack_node *node)
{
    if (root->root == nil(root)) {
        return nullptr;
    }
    if (node == nullptr) {
        return minimum(root, root->root);
    }
    if (node->right != nil(root)) {
        return minimum(root, node->right);
    }
    node_t *p = node->parent;
    while (p != nullptr && node == p->right) {
        node = p;
        p = p->parent;
    }
    return p;
}

torva_redblack_node *torva_redblack_find_prev(const torva_redblack_root *root,
                                              const torva_redblack_node *node)
{
    if (root->root == nil(root)) {
        return nullptr;
    }
    if (node == nullptr) {
        return maximum(root, root->root);
    }
    if (node->left != nil(root)) {
        return maximum(root, node->left);
    }
    node_t *p = node->parent;
    while (p != nullptr && node == p->left) {
        node = p;
        p = p->parent;
    }
    return p;
}

int torva_redblack_walk(const torva_redblack_root *root, torva_redblack_visit_fn visit, void *arg)
{
    // The successor is taken before the visit, so a visitor may delete the node it is given.
    torva_redblack_node *n = torva_redblack_find_next(root, nullptr);
    while (n != nullptr) {
        torva_redblack_node *next = torva_redblack_find_next(root, n);
        if (visit(n, arg) < 0) {
            return -1;
        }
        n = next;
    }
    return 0;
}

int torva_redblack_walk_backwards(const torva_redblack_root *root, torva_redblack_visit_fn visit,
                                  void *arg)
{
    torva_redblack_node *n = torva_redblack_find_prev(root, nullptr);
    while (n != nullptr) {
        torva_redblack_node *prev = torva_redblack_find_prev(root, n);
        if (visit(n, arg) < 0) {
            return -1;
        }
        n = prev;
    }
    return 0;
}

void torva_redblack_free(torva_redblack_root *root, torva_redblack_release_fn release)
{
    node_t *top = root->root;
    root->root = nil(root);
    free_subtree(root, top, release);
}

void torva_redblack_dump(void *arg, const torva_redblack_root *root,
                         torva_redblack_print_fn print, int depth)
{
    dump_subtree(arg, root, root->root, print, depth);
}

} // namespace torva
