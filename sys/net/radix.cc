// Radix trees of prefixes. An inner node tests one bit: keys with 0 go left, with 1 right; a
// prefix whose length equals the bit hangs on the node as its attached chain, and a side with
// nothing on it holds the attached chain in its link. Every inner node has two members, the
// attached chain counting as one. The walk order is pre-order: a node's attached chain, then its
// left side, then its right side; so a prefix comes before its extensions.
#include "sys/net/radix.h"

#include <cstddef>

#include "sys/sys/errno.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_RNODE, "rnode", "radix tree nodes");

namespace {

constexpr uint16_t MEMBERS = RNF_ATTACHED | RNF_LCHAIN | RNF_LEMPTY | RNF_RCHAIN | RNF_REMPTY;

constexpr auto make_highbit()
{
    struct table {
        uint8_t v[256];
    } t{};
    for (int i = 0; i < 256; i++) {
        uint8_t n = 0;
        while (n < 8 && !(i & (0x80 >> n))) {
            n++;
        }
        t.v[i] = n;
    }
    return t;
}
constexpr auto highbit = make_highbit();

const uint8_t *key_of(const radix_root *r, const radix_node *n)
{
    const auto *after = reinterpret_cast<const uint8_t *>(n + 1);
    if (r->rr_key_is_ptr) {
        const uint8_t *p;
        __builtin_memcpy(&p, after, sizeof(p));
        return p + r->rr_key_offset;
    }
    return after + r->rr_key_offset;
}

int kbit(const uint8_t *key, unsigned b)
{
    return (key[b >> 3] >> (7 - (b & 7))) & 1;
}

// The first bit below n at which a and b differ, or n.
unsigned first_diff(const uint8_t *a, const uint8_t *b, unsigned n)
{
    for (unsigned i = 0; i * 8 < n; i++) {
        uint8_t x = a[i] ^ b[i];
        if (x != 0) {
            unsigned d = i * 8 + highbit.v[x];
            return d < n ? d : n;
        }
    }
    return n;
}

void *&link(radix_inode *x, int s)
{
    return s ? x->ri_right : x->ri_left;
}
bool is_chain(const radix_inode *x, int s)
{
    return x->ri_flags & (s ? RNF_RCHAIN : RNF_LCHAIN);
}
bool is_empty(const radix_inode *x, int s)
{
    return x->ri_flags & (s ? RNF_REMPTY : RNF_LEMPTY);
}
bool is_inode(const radix_inode *x, int s)
{
    return !is_chain(x, s) && !is_empty(x, s);
}
bool has_attached(const radix_inode *x)
{
    return x->ri_flags & RNF_ATTACHED;
}
radix_inode *inode(void *p)
{
    return static_cast<radix_inode *>(p);
}
radix_node *chain(void *p)
{
    return static_cast<radix_node *>(p);
}

void set_chain_parent(radix_node *head, radix_inode *p)
{
    for (radix_node *n = head; n != nullptr; n = n->rn_next) {
        n->rn_parent = p;
    }
}

void set_side_chain(radix_inode *x, int s, radix_node *head)
{
    link(x, s) = head;
    x->ri_flags = static_cast<uint16_t>((x->ri_flags & ~(s ? RNF_REMPTY : RNF_LEMPTY)) |
                                        (s ? RNF_RCHAIN : RNF_LCHAIN));
}

void set_side_inode(radix_inode *x, int s, radix_inode *y)
{
    link(x, s) = y;
    x->ri_flags = static_cast<uint16_t>(
        x->ri_flags & ~(s ? (RNF_RCHAIN | RNF_REMPTY) : (RNF_LCHAIN | RNF_LEMPTY)));
    y->ri_parent = x;
}

void set_side_empty(radix_inode *x, int s)
{
    link(x, s) = x->ri_attached;
    x->ri_flags = static_cast<uint16_t>((x->ri_flags & ~(s ? RNF_RCHAIN : RNF_LCHAIN)) |
                                        (s ? RNF_REMPTY : RNF_LEMPTY));
}

// The side of x whose (non-empty) link is obj.
int side_of(const radix_inode *x, const void *obj)
{
    if (!is_empty(x, 0) && x->ri_left == obj)
        return 0;
    KASSERT(!is_empty(x, 1) && x->ri_right == obj);
    return 1;
}

// Puts a chain or an inner node where old was under parent p (or at the top).
void replace_member(radix_root *r, radix_inode *p, void *old, void *obj, bool obj_is_chain)
{
    if (p == nullptr) {
        r->rr_top = obj;
        if (!obj_is_chain)
            inode(obj)->ri_parent = nullptr;
        return;
    }
    int s = side_of(p, old);
    if (obj_is_chain) {
        set_side_chain(p, s, chain(obj));
    } else {
        set_side_inode(p, s, inode(obj));
    }
}

// The members of x point back at x.
void adopt_children(radix_inode *x)
{
    for (int s = 0; s < 2; s++) {
        if (is_chain(x, s)) {
            set_chain_parent(chain(link(x, s)), x);
        } else if (is_inode(x, s)) {
            inode(link(x, s))->ri_parent = x;
        }
    }
    if (has_attached(x))
        set_chain_parent(x->ri_attached, x);
}

void release(radix_root *r, radix_inode *x)
{
    r->rr_inner--;
    if (x->ri_flags & RNF_ATTACHING)
        r->rr_attaching--;
    free(x, M_RNODE);
}

radix_node *head_of(const radix_root *r, const radix_node *l)
{
    radix_inode *p = l->rn_parent;
    if (p == nullptr)
        return chain(r->rr_top);
    if (has_attached(p) && p->ri_bit == l->rn_len)
        return p->ri_attached;
    return chain(link(p, kbit(key_of(r, l), p->ri_bit)));
}

radix_node *first_of(radix_inode *x)
{
    for (;;) {
        if (has_attached(x))
            return x->ri_attached;
        if (is_chain(x, 0))
            return chain(x->ri_left);
        x = inode(x->ri_left);
    }
}

radix_node *last_of(radix_inode *x)
{
    for (;;) {
        if (is_chain(x, 1))
            return chain(x->ri_right);
        if (is_inode(x, 1)) {
            x = inode(x->ri_right);
            continue;
        }
        if (is_chain(x, 0))
            return chain(x->ri_left);
        x = inode(x->ri_left);
    }
}

radix_node *first_of_side(radix_inode *x, int s)
{
    return is_chain(x, s) ? chain(link(x, s)) : first_of(inode(link(x, s)));
}

radix_node *last_of_side(radix_inode *x, int s)
{
    if (is_empty(x, s))
        return x->ri_attached;
    return is_chain(x, s) ? chain(link(x, s)) : last_of(inode(link(x, s)));
}

// The first chain after everything in x's subtree, or null.
radix_node *after_subtree(radix_inode *x)
{
    for (radix_inode *g = x->ri_parent; g != nullptr; x = g, g = g->ri_parent) {
        if (!is_empty(g, 0) && g->ri_left == x && !is_empty(g, 1))
            return first_of_side(g, 1);
    }
    return nullptr;
}

// The last chain before everything in x's subtree, or null.
radix_node *before_subtree(radix_inode *x)
{
    for (radix_inode *g = x->ri_parent; g != nullptr; x = g, g = g->ri_parent) {
        if (!is_empty(g, 1) && g->ri_right == x)
            return last_of_side(g, 0);
        if (has_attached(g))
            return g->ri_attached;
    }
    return nullptr;
}

// The chain a search for key with length len ends at, and the last inner node passed.
radix_node *candidate(const radix_root *r, const uint8_t *key, unsigned len, radix_inode **last)
{
    *last = nullptr;
    if (r->rr_inner == 0)
        return chain(r->rr_top);
    radix_inode *x = inode(r->rr_top);
    for (;;) {
        *last = x;
        if (x->ri_bit < len) {
            int s = kbit(key, x->ri_bit);
            if (!is_inode(x, s))
                return chain(link(x, s));
            x = inode(link(x, s));
            continue;
        }
        if ((x->ri_flags & MEMBERS) == 0) {
            x = inode(x->ri_left);
            continue;
        }
        if (has_attached(x))
            return x->ri_attached;
        if (is_chain(x, 1))
            return chain(x->ri_right);
        return chain(x->ri_left);
    }
}

// The next shorter stored prefix of a stored chain's key, or null.
radix_node *shorter(const radix_node *head)
{
    radix_inode *a = head->rn_parent;
    if (a != nullptr && has_attached(a) && a->ri_attached == head)
        a = a->ri_parent;
    for (; a != nullptr; a = a->ri_parent) {
        if (has_attached(a))
            return a->ri_attached;
    }
    return nullptr;
}

// The longest stored prefix of the key's first len bits.
radix_node *longest(const radix_root *r, const uint8_t *key, unsigned len)
{
    if (r->rr_top == nullptr)
        return nullptr;
    radix_inode *x;
    radix_node *c = candidate(r, key, len, &x);
    unsigned m = c->rn_len < len ? c->rn_len : len;
    unsigned d = first_diff(key, key_of(r, c), m);
    if (c->rn_len <= len && d == c->rn_len)
        return c;
    for (; x != nullptr; x = x->ri_parent) {
        if (has_attached(x) && x->ri_bit <= d && x->ri_bit <= len && x->ri_attached != c) {
            return x->ri_attached;
        }
    }
    return nullptr;
}

radix_node *instance_in(radix_node *head, uint16_t inst)
{
    for (radix_node *n = head; n != nullptr && n->rn_inst <= inst; n = n->rn_next) {
        if (n->rn_inst == inst)
            return n;
    }
    return nullptr;
}

// Order of prefixes: negative when (la, a) comes before (lb, b) in walk order.
int compare(const uint8_t *a, unsigned la, const uint8_t *b, unsigned lb)
{
    unsigned m = la < lb ? la : lb;
    unsigned d = first_diff(a, b, m);
    if (d < m)
        return kbit(a, d) ? 1 : -1;
    return la < lb ? -1 : la > lb ? 1 : 0;
}

// The first chain of the subtree at x (a chain when is_chain) that comes after the prefix.
radix_node *succ_in(const radix_root *r, void *obj, bool obj_chain, const uint8_t *key,
                    unsigned len)
{
    while (!obj_chain) {
        radix_inode *x = inode(obj);
        radix_node *rep = first_of(x);
        const uint8_t *rk = key_of(r, rep);
        unsigned m = len < x->ri_bit ? len : x->ri_bit;
        unsigned d = first_diff(key, rk, m);
        if (d < m)
            return kbit(key, d) ? nullptr : rep;
        if (len < x->ri_bit)
            return rep;
        if (len == x->ri_bit) {
            if (!has_attached(x))
                return rep;
            return is_empty(x, 0) ? first_of_side(x, 1) : first_of_side(x, 0);
        }
        int s = kbit(key, x->ri_bit);
        if (s == 0) {
            if (!is_empty(x, 0)) {
                radix_node *n = succ_in(r, link(x, 0), is_chain(x, 0), key, len);
                if (n != nullptr)
                    return n;
            }
            return is_empty(x, 1) ? nullptr : first_of_side(x, 1);
        }
        if (is_empty(x, 1))
            return nullptr;
        obj_chain = is_chain(x, 1);
        obj = link(x, 1);
    }
    radix_node *c = chain(obj);
    return compare(key_of(r, c), c->rn_len, key, len) > 0 ? c : nullptr;
}

radix_node *successor(const radix_root *r, const uint8_t *key, unsigned len)
{
    if (r->rr_top == nullptr)
        return nullptr;
    return succ_in(r, r->rr_top, r->rr_inner == 0, key, len);
}

// Whether the chain lies under the prefix of the key's first len bits.
bool under(const radix_root *r, const radix_node *c, const uint8_t *key, unsigned len)
{
    return c->rn_len >= len && first_diff(key_of(r, c), key, len) == len;
}

} // namespace

radix_root *radix_init_root(radix_root *root, uint16_t key_is_ptr, uint16_t key_offset)
{
    if (root == nullptr) {
        root = static_cast<radix_root *>(malloc(sizeof(radix_root), M_RNODE, M_NOWAIT));
        if (root == nullptr)
            return nullptr;
    }
    *root = {};
    root->rr_key_is_ptr = key_is_ptr;
    root->rr_key_offset = key_offset;
    return root;
}

void radix_delete_root(radix_root *root)
{
    if (root->rr_top != nullptr)
        panic("radix_delete_root not free");
    radix_mem_free(root);
    free(root, M_RNODE);
}

int radix_mem_alloc(radix_root *root, int flags)
{
    if (root->rr_spare_plain == nullptr) {
        root->rr_spare_plain =
            static_cast<radix_inode *>(malloc(offsetof(radix_inode, ri_attached), M_RNODE, flags));
        if (root->rr_spare_plain == nullptr)
            return ENOMEM;
    }
    if (root->rr_spare_attach == nullptr) {
        root->rr_spare_attach =
            static_cast<radix_inode *>(malloc(sizeof(radix_inode), M_RNODE, flags));
        if (root->rr_spare_attach == nullptr)
            return ENOMEM;
    }
    return 0;
}

void radix_mem_free(radix_root *root)
{
    free(root->rr_spare_plain, M_RNODE);
    free(root->rr_spare_attach, M_RNODE);
    root->rr_spare_plain = nullptr;
    root->rr_spare_attach = nullptr;
}

radix_inode *radix_noattach_get(radix_root *root)
{
    radix_inode *x = root->rr_spare_plain;
    if (x != nullptr) {
        root->rr_spare_plain = nullptr;
    } else {
        x = static_cast<radix_inode *>(
            malloc(offsetof(radix_inode, ri_attached), M_RNODE, M_NOWAIT));
        if (x == nullptr)
            return nullptr;
    }
    x->ri_parent = nullptr;
    x->ri_left = x->ri_right = nullptr;
    x->ri_bit = 0;
    x->ri_flags = 0;
    return x;
}

radix_inode *radix_attach_get(radix_root *root)
{
    radix_inode *x = root->rr_spare_attach;
    if (x != nullptr) {
        root->rr_spare_attach = nullptr;
    } else {
        x = static_cast<radix_inode *>(malloc(sizeof(radix_inode), M_RNODE, M_NOWAIT));
        if (x == nullptr)
            return nullptr;
    }
    *x = {};
    x->ri_flags = RNF_ATTACHING;
    return x;
}

void radix_node_init(radix_node *leaf, uint16_t len, uint16_t inst)
{
    leaf->rn_len = len;
    leaf->rn_inst = inst;
    leaf->rn_next = nullptr;
    leaf->rn_parent = nullptr;
}

int radix_add(radix_root *r, radix_node *l)
{
    l->rn_next = nullptr;
    if (r->rr_top == nullptr) {
        r->rr_top = l;
        l->rn_parent = nullptr;
        r->rr_leaves = 1;
        return 0;
    }
    const uint8_t *k = key_of(r, l);
    unsigned n = l->rn_len;
    radix_inode *last;
    radix_node *q = candidate(r, k, n, &last);
    radix_inode *p = q->rn_parent;
    const uint8_t *qk = key_of(r, q);
    unsigned m = n < q->rn_len ? n : q->rn_len;
    unsigned d = first_diff(k, qk, m);
    if (d < m) {
        // The keys part at d: a plain node tests d, above the highest ancestor testing more.
        radix_inode *x = radix_noattach_get(r);
        if (x == nullptr)
            return ENOMEM;
        x->ri_bit = static_cast<uint16_t>(d);
        int s = kbit(k, d);
        if (p == nullptr || p->ri_bit < d) {
            replace_member(r, p, q, x, false);
            x->ri_parent = p;
            set_side_chain(x, 1 - s, q);
            set_chain_parent(q, x);
        } else {
            radix_inode *a = p;
            while (a->ri_parent != nullptr && a->ri_parent->ri_bit > d) {
                a = a->ri_parent;
            }
            radix_inode *g = a->ri_parent;
            replace_member(r, g, a, x, false);
            x->ri_parent = g;
            set_side_inode(x, 1 - s, a);
        }
        set_side_chain(x, s, l);
        l->rn_parent = x;
        r->rr_inner++;
    } else if (n == q->rn_len) {
        // The same prefix: the chain keeps ascending instances.
        if (l->rn_inst == q->rn_inst)
            return EEXIST;
        if (l->rn_inst < q->rn_inst) {
            l->rn_next = q;
            if (p == nullptr) {
                r->rr_top = l;
            } else if (has_attached(p) && p->ri_attached == q) {
                p->ri_attached = l;
                for (int s = 0; s < 2; s++) {
                    if (is_empty(p, s))
                        link(p, s) = l;
                }
            } else {
                link(p, side_of(p, q)) = l;
            }
        } else {
            radix_node *prev = q;
            while (prev->rn_next != nullptr && prev->rn_next->rn_inst < l->rn_inst) {
                prev = prev->rn_next;
            }
            if (prev->rn_next != nullptr && prev->rn_next->rn_inst == l->rn_inst)
                return EEXIST;
            l->rn_next = prev->rn_next;
            prev->rn_next = l;
        }
        l->rn_parent = p;
    } else if (n < q->rn_len) {
        // The new prefix is a prefix of q's: it is attached at its own length.
        radix_inode *x = radix_attach_get(r);
        if (x == nullptr)
            return ENOMEM;
        x->ri_bit = static_cast<uint16_t>(n);
        x->ri_attached = l;
        x->ri_flags |= RNF_ATTACHED;
        int sq = kbit(qk, n);
        if (p == nullptr || p->ri_bit < n) {
            replace_member(r, p, q, x, false);
            x->ri_parent = p;
            set_side_chain(x, sq, q);
            set_chain_parent(q, x);
            set_side_empty(x, 1 - sq);
            l->rn_parent = x;
            r->rr_inner++;
            r->rr_attaching++;
        } else {
            radix_inode *h = p;
            while (h->ri_parent != nullptr && h->ri_parent->ri_bit >= n) {
                h = h->ri_parent;
            }
            if (h->ri_bit == n && (h->ri_flags & RNF_ATTACHING)) {
                // An attaching node that lost its chain takes the new one.
                free(x, M_RNODE);
                h->ri_attached = l;
                h->ri_flags |= RNF_ATTACHED;
                l->rn_parent = h;
            } else if (h->ri_bit == n) {
                x->ri_left = h->ri_left;
                x->ri_right = h->ri_right;
                x->ri_flags = static_cast<uint16_t>(x->ri_flags | (h->ri_flags & MEMBERS));
                radix_inode *g = h->ri_parent;
                replace_member(r, g, h, x, false);
                x->ri_parent = g;
                adopt_children(x);
                free(h, M_RNODE);
                r->rr_attaching++;
            } else {
                radix_inode *g = h->ri_parent;
                replace_member(r, g, h, x, false);
                x->ri_parent = g;
                set_side_inode(x, sq, h);
                set_side_empty(x, 1 - sq);
                l->rn_parent = x;
                r->rr_inner++;
                r->rr_attaching++;
            }
        }
    } else {
        // q's prefix is a prefix of the new one.
        int s = kbit(k, q->rn_len);
        if (p != nullptr && has_attached(p) && p->ri_attached == q) {
            set_side_chain(p, s, l);
            l->rn_parent = p;
        } else {
            radix_inode *x = radix_attach_get(r);
            if (x == nullptr)
                return ENOMEM;
            x->ri_bit = q->rn_len;
            x->ri_attached = q;
            x->ri_flags |= RNF_ATTACHED;
            replace_member(r, p, q, x, false);
            x->ri_parent = p;
            set_chain_parent(q, x);
            set_side_chain(x, s, l);
            set_side_empty(x, 1 - s);
            l->rn_parent = x;
            r->rr_inner++;
            r->rr_attaching++;
        }
    }
    r->rr_leaves++;
    return 0;
}

void radix_delete(radix_root *r, radix_node *l)
{
    radix_inode *p = l->rn_parent;
    radix_node *head = head_of(r, l);
    if (head != l || l->rn_next != nullptr) {
        if (head == l) {
            radix_node *h2 = l->rn_next;
            if (p == nullptr) {
                r->rr_top = h2;
            } else if (has_attached(p) && p->ri_attached == l) {
                p->ri_attached = h2;
                for (int s = 0; s < 2; s++) {
                    if (is_empty(p, s))
                        link(p, s) = h2;
                }
            } else {
                link(p, side_of(p, l)) = h2;
            }
        } else {
            radix_node *prev = head;
            while (prev->rn_next != l) {
                prev = prev->rn_next;
            }
            prev->rn_next = l->rn_next;
        }
    } else if (p == nullptr) {
        r->rr_top = nullptr;
    } else if (has_attached(p) && !is_empty(p, 0) && !is_empty(p, 1)) {
        // Three members: one goes.
        if (p->ri_attached == l) {
            radix_inode *x = radix_noattach_get(r);
            if (x == nullptr) {
                p->ri_flags &= static_cast<uint16_t>(~RNF_ATTACHED);
                p->ri_attached = nullptr;
            } else {
                x->ri_bit = p->ri_bit;
                x->ri_left = p->ri_left;
                x->ri_right = p->ri_right;
                x->ri_flags = static_cast<uint16_t>(p->ri_flags & (RNF_LCHAIN | RNF_RCHAIN));
                radix_inode *g = p->ri_parent;
                replace_member(r, g, p, x, false);
                x->ri_parent = g;
                adopt_children(x);
                free(p, M_RNODE);
                r->rr_attaching--;
            }
        } else {
            set_side_empty(p, side_of(p, l));
        }
    } else {
        // Two members: the other one takes the node's place.
        void *member;
        bool member_chain;
        if (has_attached(p) && p->ri_attached == l) {
            int o = is_empty(p, 0) ? 1 : 0;
            member = link(p, o);
            member_chain = is_chain(p, o);
        } else {
            int o = 1 - side_of(p, l);
            if (is_empty(p, o)) {
                member = p->ri_attached;
                member_chain = true;
            } else {
                member = link(p, o);
                member_chain = is_chain(p, o);
            }
        }
        radix_inode *g = p->ri_parent;
        replace_member(r, g, p, member, member_chain);
        if (member_chain) {
            set_chain_parent(chain(member), g);
        } else {
            inode(member)->ri_parent = g;
        }
        release(r, p);
    }
    r->rr_leaves--;
    l->rn_next = nullptr;
    l->rn_parent = nullptr;
}

radix_node *radix_get(radix_root *r, uint16_t len, const void *key)
{
    if (r->rr_top == nullptr)
        return nullptr;
    const auto *k = static_cast<const uint8_t *>(key);
    radix_node *c;
    if (r->rr_inner == 0) {
        c = chain(r->rr_top);
    } else {
        radix_inode *x = inode(r->rr_top);
        for (;;) {
            if (x->ri_bit < len) {
                int s = kbit(k, x->ri_bit);
                if (!is_inode(x, s)) {
                    c = chain(link(x, s));
                    break;
                }
                x = inode(link(x, s));
                continue;
            }
            if (!has_attached(x))
                return nullptr;
            c = x->ri_attached;
            break;
        }
    }
    if (c->rn_len != len || first_diff(k, key_of(r, c), len) != len)
        return nullptr;
    return c;
}

radix_node *radix_get_instance(radix_root *r, uint16_t len, const void *key, uint16_t inst)
{
    radix_node *c = radix_get(r, len, key);
    while (c != nullptr && c->rn_inst < inst) {
        c = c->rn_next;
    }
    return c != nullptr && c->rn_inst == inst ? c : nullptr;
}

radix_node *radix_lookup(radix_root *r, const void *key)
{
    return longest(r, static_cast<const uint8_t *>(key), 0x10000);
}

radix_node *radix_match(radix_root *r, uint16_t len, const void *key)
{
    return longest(r, static_cast<const uint8_t *>(key), len);
}

radix_node *radix_match_instance(radix_root *r, uint16_t len, const void *key, uint16_t inst)
{
    for (radix_node *c = radix_match(r, len, key); c != nullptr; c = shorter(c)) {
        if (radix_node *n = instance_in(c, inst))
            return n;
    }
    return nullptr;
}

radix_node *radix_find_next(radix_root *r, radix_node *l)
{
    if (r->rr_top == nullptr)
        return nullptr;
    if (l == nullptr)
        return r->rr_inner == 0 ? chain(r->rr_top) : first_of(inode(r->rr_top));
    l = head_of(r, l);
    radix_inode *p = l->rn_parent;
    if (p == nullptr)
        return nullptr;
    if (has_attached(p) && p->ri_attached == l) {
        return is_empty(p, 0) ? first_of_side(p, 1) : first_of_side(p, 0);
    }
    if (side_of(p, l) == 0 && !is_empty(p, 1))
        return first_of_side(p, 1);
    return after_subtree(p);
}

radix_node *radix_find_next_instance(radix_root *r, radix_node *l)
{
    if (l != nullptr && l->rn_next != nullptr)
        return l->rn_next;
    return radix_find_next(r, l);
}

radix_node *radix_find_prev(radix_root *r, radix_node *l)
{
    if (r->rr_top == nullptr)
        return nullptr;
    if (l == nullptr)
        return r->rr_inner == 0 ? chain(r->rr_top) : last_of(inode(r->rr_top));
    l = head_of(r, l);
    radix_inode *p = l->rn_parent;
    if (p == nullptr)
        return nullptr;
    if (has_attached(p) && p->ri_attached == l)
        return before_subtree(p);
    if (side_of(p, l) == 1)
        return last_of_side(p, 0);
    if (has_attached(p))
        return p->ri_attached;
    return before_subtree(p);
}

radix_node *radix_find_prev_instance(radix_root *r, radix_node *l)
{
    if (l != nullptr) {
        radix_node *head = head_of(r, l);
        if (head != l) {
            radix_node *prev = head;
            while (prev->rn_next != l) {
                prev = prev->rn_next;
            }
            return prev;
        }
    }
    radix_node *c = radix_find_prev(r, l);
    while (c != nullptr && c->rn_next != nullptr) {
        c = c->rn_next;
    }
    return c;
}

radix_node *radix_getnext(radix_root *r, uint16_t len, const void *key)
{
    return successor(r, static_cast<const uint8_t *>(key), len);
}

radix_node *radix_getnext_instance(radix_root *r, uint16_t len, const void *key, uint16_t inst)
{
    if (radix_node *c = radix_get(r, len, key)) {
        for (radix_node *n = c; n != nullptr; n = n->rn_next) {
            if (n->rn_inst > inst)
                return n;
        }
    }
    return radix_getnext(r, len, key);
}

radix_node *radix_find_parent(radix_root *r, radix_node *l)
{
    radix_node *head = head_of(r, l);
    if (head != l)
        return head;
    return shorter(l);
}

radix_node *radix_find_parent_instance(radix_root *r, radix_node *l, uint16_t inst)
{
    radix_node *head = head_of(r, l);
    if (l->rn_inst != inst) {
        if (radix_node *n = instance_in(head, inst))
            return n;
    }
    for (radix_node *c = shorter(head); c != nullptr; c = shorter(c)) {
        if (radix_node *n = instance_in(c, inst))
            return n;
    }
    return nullptr;
}

radix_node *radix_subtree_first(radix_root *r, radix_node *l)
{
    radix_node *head = head_of(r, l);
    radix_inode *p = head->rn_parent;
    if (p == nullptr || !has_attached(p) || p->ri_attached != head)
        return nullptr;
    return is_empty(p, 0) ? first_of_side(p, 1) : first_of_side(p, 0);
}

radix_node *radix_subtree_match(radix_root *r, uint16_t len, const void *key)
{
    const auto *k = static_cast<const uint8_t *>(key);
    radix_node *c = successor(r, k, len);
    return c != nullptr && c->rn_len > len && under(r, c, k, len) ? c : nullptr;
}

radix_node *radix_subtree_next(radix_root *r, radix_node *l, uint16_t len)
{
    radix_node *c = radix_find_next(r, l);
    return c != nullptr && under(r, c, key_of(r, l), len) ? c : nullptr;
}

radix_node *radix_subtree_prune(radix_root *r, radix_node *l, uint16_t len)
{
    radix_node *head = head_of(r, l);
    radix_inode *p = head->rn_parent;
    radix_node *c;
    if (p != nullptr && has_attached(p) && p->ri_attached == head) {
        c = after_subtree(p);
    } else {
        c = radix_find_next(r, head);
    }
    return c != nullptr && under(r, c, key_of(r, l), len) ? c : nullptr;
}

} // namespace torva
