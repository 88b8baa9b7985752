// Height-balanced trees. Insertion and deletion keep the path from the root in a fixed local
// array, make one pass down and a short pass up that ends at the first node whose height does not
// change, and mend the successor threads of every node they move.
#include "sys/libkern/hbtree.h"

#include "sys/sys/systm.h"

namespace torva {

namespace {

constexpr bool FALSE = false;
constexpr int PATH = HBT_MAX_DEPTH + 8;

hbtree *left(const hbtree *n)
{
    return hbt_descendent(n, HBT_MINUS);
}
hbtree *right(const hbtree *n)
{
    return hbt_descendent(n, HBT_PLUS);
}
hbtree *child(const hbtree *n, unsigned dir)
{
    KASSERT(dir == HBT_PLUS || dir == HBT_MINUS || FALSE);
    return hbt_descendent(n, dir);
}
void set_sign(hbtree *n, unsigned s)
{
    n->minus = (n->minus & ~uintptr_t{3}) | s;
}
void set_left(hbtree *n, hbtree *c)
{
    n->minus = reinterpret_cast<uintptr_t>(c) | (n->minus & 3);
}
// A right child, or without one a thread to the given successor.
void set_right(hbtree *n, hbtree *c, hbtree *succ)
{
    if (c != nullptr) {
        n->plus = reinterpret_cast<uintptr_t>(c);
    } else {
        n->plus = succ != nullptr ? reinterpret_cast<uintptr_t>(succ) | 1 : 0;
    }
}
hbtree *leftmost(hbtree *n)
{
    while (hbtree *l = left(n)) {
        n = l;
    }
    return n;
}

// Turns the subtree at n, heavy on side h, so that its child on side h comes to the top.
hbtree *hbt_rotate_single(hbtree *n, unsigned h)
{
    hbtree *k = child(n, h);
    if (h == HBT_MINUS) {
        set_left(n, right(k));
        set_right(k, n, nullptr);
    } else {
        set_right(n, left(k), k);
        set_left(k, n);
    }
    return k;
}

// Brings the grandchild on the inner side of the heavy side h to the top; sets the three signs.
hbtree *hbt_rotate_double(hbtree *n, unsigned h)
{
    hbtree *k = child(n, h);
    hbtree *g = child(k, hbt_sign_inv(h));
    hbtree *gl = left(g);
    hbtree *gr = right(g);
    unsigned gs = hbt_sign(g);
    if (h == HBT_MINUS) {
        set_right(k, gl, g);
        set_left(n, gr);
        set_left(g, k);
        set_right(g, n, nullptr);
    } else {
        set_right(n, gl, g);
        set_left(k, gr);
        set_left(g, n);
        set_right(g, k, nullptr);
    }
    set_sign(n, gs == h ? hbt_sign_inv(h) : HBT_EQUAL);
    set_sign(k, gs == hbt_sign_inv(h) ? h : HBT_EQUAL);
    set_sign(g, HBT_EQUAL);
    return g;
}

void replace_child(hbtree **rootp, hbtree *parent, unsigned dir, hbtree *c)
{
    if (parent == nullptr) {
        *rootp = c;
    } else if (dir == HBT_MINUS) {
        set_left(parent, c);
    } else {
        parent->plus = reinterpret_cast<uintptr_t>(c);
    }
}

} // namespace

int hbt_insert(hbtree **rootp, hbtree *node, hbt_cmp_fn cmp)
{
    hbtree *x = *rootp;
    if (x == nullptr) {
        node->minus = 0;
        node->plus = 0;
        *rootp = node;
        return 1;
    }
    hbtree *path[PATH];
    unsigned dirs[PATH];
    int n = 0;
    for (;;) {
        int c = cmp(node, x);
        if (c == 0)
            return 0;
        unsigned d = c < 0 ? HBT_MINUS : HBT_PLUS;
        KASSERT(n < PATH);
        path[n] = x;
        dirs[n] = d;
        n++;
        hbtree *k = hbt_descendent(x, d);
        if (k == nullptr) {
            node->minus = 0;
            if (d == HBT_MINUS) {
                node->plus = reinterpret_cast<uintptr_t>(x) | 1;
                set_left(x, node);
            } else {
                node->plus = x->plus;
                x->plus = reinterpret_cast<uintptr_t>(node);
            }
            break;
        }
        x = k;
    }
    for (int i = n - 1; i >= 0; i--) {
        hbtree *p = path[i];
        unsigned dir = dirs[i];
        unsigned sign = hbt_sign(p);
        if (sign == HBT_EQUAL) {
            set_sign(p, dir);
            continue;
        }
        if (sign == hbt_sign_inv(dir)) {
            set_sign(p, HBT_EQUAL);
            break;
        }
        KASSERT(sign == dir);
        hbtree *k = child(p, dir);
        hbtree *top;
        if (hbt_sign(k) == dir) {
            top = hbt_rotate_single(p, dir);
            set_sign(p, HBT_EQUAL);
            set_sign(k, HBT_EQUAL);
        } else {
            top = hbt_rotate_double(p, dir);
        }
        replace_child(rootp, i > 0 ? path[i - 1] : nullptr, i > 0 ? dirs[i - 1] : 0, top);
        break;
    }
    return 1;
}

void hbt_delete(hbtree **rootp, hbtree *node, hbt_cmp_fn cmp)
{
    hbtree *path[PATH];
    unsigned dirs[PATH];
    int n = 0;
    hbtree *desc = *rootp;
    for (;;) {
        KASSERT(desc);
        int c = cmp(node, desc);
        if (c == 0) {
            bool res = desc == node;
            KASSERT(res);
            break;
        }
        unsigned d = c < 0 ? HBT_MINUS : HBT_PLUS;
        KASSERT(n < PATH);
        path[n] = desc;
        dirs[n] = d;
        n++;
        desc = hbt_descendent(desc, d);
    }
    hbtree *l = left(node);
    hbtree *r = right(node);
    if (l != nullptr && r != nullptr) {
        // Replace the node by its neighbour on its taller side.
        int j = n;
        bool succ = hbt_sign(node) == HBT_PLUS;
        path[n] = node;
        dirs[n] = succ ? HBT_PLUS : HBT_MINUS;
        n++;
        hbtree *y = succ ? r : l;
        for (;;) {
            hbtree *next = succ ? left(y) : right(y);
            if (next == nullptr)
                break;
            KASSERT(n < PATH);
            path[n] = y;
            dirs[n] = succ ? HBT_MINUS : HBT_PLUS;
            n++;
            y = next;
        }
        hbtree *parent = path[n - 1];
        if (succ) {
            if (parent == node) {
                node->plus = y->plus;
            } else {
                set_left(parent, right(y));
            }
        } else {
            if (parent == node) {
                set_left(node, left(y));
            } else {
                set_right(parent, left(y), y);
            }
        }
        y->minus = node->minus;
        y->plus = node->plus;
        if (succ) {
            hbtree *m = left(y);
            while (hbtree *mr = right(m)) {
                m = mr;
            }
            m->plus = reinterpret_cast<uintptr_t>(y) | 1;
        }
        replace_child(rootp, j > 0 ? path[j - 1] : nullptr, j > 0 ? dirs[j - 1] : 0, y);
        path[j] = y;
    } else {
        hbtree *repl = l != nullptr ? l : r;
        if (l != nullptr) {
            hbtree *m = l;
            while (hbtree *mr = right(m)) {
                m = mr;
            }
            m->plus = node->plus;
        }
        if (n == 0) {
            *rootp = repl;
        } else if (dirs[n - 1] == HBT_MINUS) {
            set_left(path[n - 1], repl);
        } else if (repl != nullptr) {
            path[n - 1]->plus = reinterpret_cast<uintptr_t>(repl);
        } else {
            path[n - 1]->plus = node->plus;
        }
    }
    // The side dirs[i] of path[i] lost one level.
    for (int i = n - 1; i >= 0; i--) {
        hbtree *p = path[i];
        unsigned d = dirs[i];
        unsigned sign = hbt_sign(p);
        if (sign == HBT_EQUAL) {
            set_sign(p, hbt_sign_inv(d));
            break;
        }
        if (sign == d) {
            set_sign(p, HBT_EQUAL);
            continue;
        }
        unsigned h = hbt_sign_inv(d);
        hbtree *s = child(p, h);
        unsigned ss = hbt_sign(s);
        hbtree *top;
        bool stop = false;
        if (ss == d) {
            top = hbt_rotate_double(p, h);
        } else {
            top = hbt_rotate_single(p, h);
            if (ss == HBT_EQUAL) {
                set_sign(p, h);
                set_sign(s, d);
                stop = true;
            } else {
                set_sign(p, HBT_EQUAL);
                set_sign(s, HBT_EQUAL);
            }
        }
        replace_child(rootp, i > 0 ? path[i - 1] : nullptr, i > 0 ? dirs[i - 1] : 0, top);
        if (stop)
            break;
    }
    node->minus = 0;
    node->plus = 0;
}

hbtree *hbt_lookup(hbtree *root, const hbtree *probe, hbt_cmp_fn cmp)
{
    hbtree *x = root;
    while (x != nullptr) {
        int c = cmp(probe, x);
        if (c == 0)
            return x;
        x = c < 0 ? left(x) : right(x);
    }
    return nullptr;
}

hbtree *hbt_getnext_internal(hbtree *root, const hbtree *probe, hbt_cmp_fn cmp, int or_equal)
{
    hbtree *last_left = nullptr;
    hbtree *x = root;
    while (x != nullptr) {
        int c = cmp(probe, x);
        if (c == 0) {
            if (or_equal)
                return x;
            hbtree *r = right(x);
            return r != nullptr ? leftmost(r) : last_left;
        }
        if (c < 0) {
            last_left = x;
            x = left(x);
        } else {
            x = right(x);
        }
    }
    return last_left;
}

hbtree *hbt_getnext(hbtree *root, const hbtree *probe, hbt_cmp_fn cmp)
{
    return hbt_getnext_internal(root, probe, cmp, 0);
}

hbtree *hbt_getnext_or_equal(hbtree *root, const hbtree *probe, hbt_cmp_fn cmp)
{
    return hbt_getnext_internal(root, probe, cmp, 1);
}

hbtree *hbt_iterate_next(hbtree *root, hbtree *node)
{
    if (node == nullptr)
        return root != nullptr ? leftmost(root) : nullptr;
    if (hbtree *r = right(node))
        return leftmost(r);
    return reinterpret_cast<hbtree *>(node->plus & ~uintptr_t{1});
}

hbtree *hbt_max_element(hbtree *root)
{
    if (root == nullptr)
        return nullptr;
    while (hbtree *r = right(root)) {
        root = r;
    }
    return root;
}

int hbt_validate(hbtree *node)
{
    hbtree *l = left(node);
    hbtree *r = right(node);
    int lh = l != nullptr ? hbt_validate(l) : 0;
    int rh = r != nullptr ? hbt_validate(r) : 0;
    if (lh == rh) {
        KASSERT(hbt_sign(node) == HBT_EQUAL);
    } else if (lh == rh + 1) {
        KASSERT(hbt_sign(node) == HBT_MINUS);
    } else if (rh == lh + 1) {
        KASSERT(hbt_sign(node) == HBT_PLUS);
    } else {
        KASSERT(FALSE);
    }
    return (lh > rh ? lh : rh) + 1;
}

} // namespace torva
