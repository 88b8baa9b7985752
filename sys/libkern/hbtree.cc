// Height-balanced trees. Insertion and deletion balance on the way down: wherever the change below
// could unbalance a node by two levels, they rotate before descending, so the way back up only
// adjusts signs along a path kept in a fixed local array and ends at the first node whose height
// does not change. Every rotation mends the successor threads of the nodes it moves.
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
// The child on a side; on the plus side without a child, a thread to the given successor.
void set_child(hbtree *n, unsigned dir, hbtree *c, hbtree *succ)
{
    KASSERT(dir == HBT_PLUS || dir == HBT_MINUS || FALSE);
    if (dir == HBT_MINUS) {
        set_left(n, c);
    } else {
        set_right(n, c, succ);
    }
}
hbtree *leftmost(hbtree *n)
{
    while (hbtree *l = left(n)) {
        n = l;
    }
    return n;
}
hbtree *rightmost(hbtree *n)
{
    while (hbtree *r = right(n)) {
        n = r;
    }
    return n;
}

// Puts top in desc's place under node (the root when node is null).
void hbt_replace(hbtree **rootp, hbtree *node, hbtree *desc, hbtree *top)
{
    if (node == nullptr) {
        *rootp = top;
    } else if (left(node) == desc) {
        set_left(node, top);
    } else {
        KASSERT(hbt_descendent(node, HBT_PLUS) == desc);
        node->plus = reinterpret_cast<uintptr_t>(top);
    }
}

// Turns the subtree at node toward dir: K, the child opposite dir, comes to the top with node on
// its dir side. Node takes the inverse of K's sign and K takes dir. Returns K.
hbtree *hbt_rotate_single(hbtree **rootp, hbtree *node, hbtree *parent, unsigned dir)
{
    unsigned inv = hbt_sign_inv(dir);
    hbtree *k = child(node, inv);
    hbtree *kd = child(k, dir);
    unsigned ks = hbt_sign(k);
    // Toward the left node keeps no right child when K had no left one: its successor is K.
    set_child(node, inv, kd, k);
    set_child(k, dir, node, nullptr);
    set_sign(node, hbt_sign_inv(ks));
    set_sign(k, dir);
    hbt_replace(rootp, parent, node, k);
    return k;
}

// Turns the subtree at node toward dir by two steps: G, the dir-side child of K (node's child
// opposite dir), comes to the top with node on its dir side and K on the other. Returns G.
hbtree *hbt_rotate_double(hbtree **rootp, hbtree *node, hbtree *parent, unsigned dir)
{
    unsigned inv = hbt_sign_inv(dir);
    hbtree *k = child(node, inv);
    hbtree *g = child(k, dir);
    hbtree *gd = child(g, dir);
    hbtree *gi = child(g, inv);
    unsigned ks = hbt_sign(k);
    unsigned gs = hbt_sign(g);
    // Whichever of node and K ends up left of G and without a right child threads to G.
    set_child(node, inv, gd, g);
    set_child(k, dir, gi, g);
    set_child(g, dir, node, nullptr);
    set_child(g, inv, k, nullptr);
    set_sign(node, child(node, dir) != nullptr ? dir : HBT_EQUAL);
    set_sign(k, gs == ks && child(k, inv) != nullptr ? inv : HBT_EQUAL);
    set_sign(g, ks);
    hbt_replace(rootp, parent, node, g);
    return g;
}

// The recorded path from the root: each ancestor with the side the walk left it by.
struct hbt_path {
    hbtree *node[PATH];
    unsigned dir[PATH];
    int n = 0;

    void record(hbtree *x, unsigned d)
    {
        KASSERT(n < PATH);
        node[n] = x;
        dir[n] = d;
        n++;
    }
    hbtree *top() const { return n > 0 ? node[n - 1] : nullptr; }
};

// N is about to be entered on its shorter side d, which may lose a level below: rotate so that N
// leans no longer away from d, and record the new top of N's former subtree and N.
void hbt_delete_balance(hbtree **rootp, hbtree *n, hbt_path &path, unsigned d)
{
    unsigned inv = hbt_sign_inv(d);
    hbtree *parent = path.top();
    for (;;) {
        hbtree *s = child(n, inv);
        if (hbt_sign(s) != d) {
            hbt_rotate_single(rootp, n, parent, d);
            path.record(s, d);
            path.record(n, d);
            return;
        }
        hbtree *gchild = child(s, d);
        KASSERT(gchild);
        if (hbt_sign(gchild) != inv) {
            hbt_rotate_double(rootp, n, parent, d);
            path.record(gchild, d);
            path.record(n, d);
            return;
        }
        // A zig-zag chain of nodes each leaning back toward the side it was reached from: turn
        // it from the bottom up so that S ends up leaning away from d, then rotate N singly.
        hbtree *chain[PATH];
        unsigned step[PATH];
        int m = 0;
        chain[0] = s;
        step[0] = inv;
        for (;;) {
            hbtree *c = child(chain[m], hbt_sign_inv(step[m]));
            if (c == nullptr || hbt_sign(c) != step[m])
                break;
            KASSERT(m + 1 < PATH);
            m++;
            chain[m] = c;
            step[m] = hbt_sign_inv(step[m - 1]);
        }
        for (int i = m - 1; i >= 0; i--) {
            hbtree *c = chain[i];
            unsigned dir = step[i];
            hbtree *above = i > 0 ? chain[i - 1] : n;
            if (hbt_sign(child(c, hbt_sign_inv(dir))) == dir) {
                hbt_rotate_double(rootp, c, above, dir);
            } else {
                hbt_rotate_single(rootp, c, above, dir);
            }
        }
    }
}

// The top recorded ancestor lost a level on its recorded side; carry the loss up while it turns
// an ancestor balanced.
void hbt_signal_decrease(hbt_path &path)
{
    int i = path.n - 1;
    hbtree *x = path.node[i];
    unsigned dir = path.dir[i];
    unsigned sign = hbt_sign(x);
    KASSERT(sign != hbt_sign_inv(dir));
    sign = (sign - dir) & 3;
    set_sign(x, sign);
    while (sign == HBT_EQUAL && --i >= 0) {
        x = path.node[i];
        dir = path.dir[i];
        unsigned invdir = hbt_sign_inv(dir);
        sign = hbt_sign(x);
        KASSERT(sign != invdir);
        sign = (sign - dir) & 3;
        set_sign(x, sign);
    }
}

unsigned side_of(int c)
{
    return c < 0 ? HBT_MINUS : HBT_PLUS;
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
    hbt_path path;
    hbtree *succ = nullptr; // the last node the walk went left at
    bool stopped = false;
    // Walk down; when x becomes null the new node goes on the recorded side of the last recorded
    // node.
    while (x != nullptr) {
        int c = cmp(node, x);
        if (c == 0)
            return 0;
        unsigned d = side_of(c);
        if (d == HBT_MINUS)
            succ = x;
        hbtree *k = hbt_descendent(x, d);
        if (k == nullptr) {
            path.record(x, d);
            x = nullptr;
            break;
        }
        if (hbt_sign(x) != d || hbt_sign(k) != HBT_EQUAL) {
            path.record(x, d);
            x = k;
            continue;
        }
        // x leans toward d and k is balanced: k's subtree may grow, so rotate ahead of time.
        c = cmp(node, k);
        if (c == 0)
            return 0;
        unsigned d2 = side_of(c);
        if (d2 == HBT_MINUS)
            succ = k;
        unsigned inv = hbt_sign_inv(d);
        if (d2 == d) {
            hbt_rotate_single(rootp, x, path.top(), inv);
            path.record(k, d);
            x = hbt_descendent(k, d);
            continue;
        }
        hbtree *g = hbt_descendent(k, d2);
        if (g == nullptr) {
            // k is a leaf: the new node goes between x and k and becomes the top.
            node->minus = 0;
            node->plus = 0;
            set_child(k, d2, node, nullptr);
            hbt_rotate_double(rootp, x, path.top(), inv);
            stopped = true;
            break;
        }
        if (hbt_sign(g) != HBT_EQUAL) {
            path.record(x, d);
            path.record(k, d2);
            x = g;
            continue;
        }
        hbt_rotate_double(rootp, x, path.top(), inv);
        c = cmp(node, g);
        if (c == 0)
            return 0;
        if (c < 0)
            succ = g;
        if (side_of(c) == d) {
            path.record(g, d);
            path.record(k, inv);
            x = hbt_descendent(k, inv);
        } else {
            path.record(g, inv);
            path.record(x, d);
            x = hbt_descendent(x, d);
        }
    }
    if (!stopped) {
        // Attach the new node on the recorded side of the last recorded node.
        hbtree *parent = path.node[path.n - 1];
        unsigned d = path.dir[path.n - 1];
        node->minus = 0;
        set_right(node, nullptr, succ);
        if (d == HBT_MINUS) {
            set_left(parent, node);
        } else {
            parent->plus = reinterpret_cast<uintptr_t>(node);
        }
        for (int i = path.n - 1; i >= 0; i--) {
            hbtree *p = path.node[i];
            unsigned dir = path.dir[i];
            unsigned sign = hbt_sign(p);
            KASSERT(sign != dir);
            sign = (sign + dir) & 3;
            set_sign(p, sign);
            if (sign == HBT_EQUAL)
                break;
        }
    }
    return 1;
}

void hbt_delete(hbtree **rootp, hbtree *node, hbt_cmp_fn cmp)
{
    hbt_path path;
    hbtree *desc = *rootp;
    for (;;) {
        KASSERT(desc);
        int c = cmp(node, desc);
        if (c == 0) {
            bool res = desc == node;
            KASSERT(res);
            break;
        }
        hbtree *x = desc;
        unsigned d = side_of(c);
        desc = hbt_descendent(x, d);
        KASSERT(desc);
        // Entering the shorter side: rotate first when that side could lose a level.
        if (hbt_sign(x) == hbt_sign_inv(d) &&
            (hbt_sign(desc) != HBT_EQUAL ||
             (desc == node && left(desc) == nullptr && right(desc) == nullptr))) {
            hbt_delete_balance(rootp, x, path, d);
        } else {
            path.record(x, d);
        }
    }
    hbtree *l = left(node);
    hbtree *r = right(node);
    if (l == nullptr && r == nullptr) {
        if (path.n == 0) {
            *rootp = nullptr;
        } else {
            hbtree *parent = path.node[path.n - 1];
            if (path.dir[path.n - 1] == HBT_MINUS) {
                set_left(parent, nullptr);
            } else {
                parent->plus = node->plus;
            }
            hbt_signal_decrease(path);
        }
        node->minus = 0;
        node->plus = 0;
        return;
    }
    // Replace the node by its neighbour on its taller side (the predecessor when balanced),
    // rotating ahead of time on the way wherever the walk enters a shorter side.
    unsigned w = hbt_sign(node) == HBT_PLUS ? HBT_PLUS : HBT_MINUS;
    unsigned back = hbt_sign_inv(w);
    int j = path.n;
    path.record(node, w);
    hbtree *y = child(node, w);
    for (;;) {
        hbtree *next = child(y, back);
        if (next == nullptr)
            break;
        if (hbt_sign(y) == w) {
            hbt_delete_balance(rootp, y, path, back);
        } else {
            path.record(y, back);
        }
        y = next;
    }
    hbtree *only = child(y, w);
    hbtree *parent = path.node[path.n - 1];
    if (parent == node) {
        set_child(node, w, only, nullptr);
        if (only == nullptr && w == HBT_PLUS)
            node->plus = y->plus;
    } else if (back == HBT_MINUS) {
        set_left(parent, only);
    } else {
        // The parent's thread, if it keeps no right child, leads to the neighbour.
        set_right(parent, only, y);
    }
    if (w == HBT_PLUS) {
        if (hbtree *lt = left(node))
            rightmost(lt)->plus = reinterpret_cast<uintptr_t>(y) | 1;
    }
    y->minus = node->minus;
    y->plus = node->plus;
    hbt_replace(rootp, j > 0 ? path.node[j - 1] : nullptr, node, y);
    path.node[j] = y;
    hbt_signal_decrease(path);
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
