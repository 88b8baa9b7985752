// The patricia algorithms, written once for the short-key and the long-key node. Internal to the
// patricia module.
#pragma once

#include <cstdint>

#include "sys/net/patricia.h"

namespace torva::patricia_detail {

template <class Node, class Root, class Code> struct tree {
    static const uint8_t *key_of(const Root *r, const Node *n)
    {
        const auto *after = reinterpret_cast<const uint8_t *>(n + 1);
        if (r->key_is_ptr) {
            const uint8_t *p;
            __builtin_memcpy(&p, after, sizeof(p));
            return p + r->key_offset;
        }
        return after + r->key_offset;
    }

    static Code code_of(uint32_t bytes)
    {
        return bytes == 0 ? 0 : static_cast<Code>(((bytes - 1) << 8) | 0xff);
    }

    static bool bit_set(const uint8_t *key, Code b)
    {
        return (key[b >> 8] & (0xff ^ (b & 0xff))) != 0;
    }

    // Which way a search for key (length code k) goes at a node testing bit b.
    static bool go_right(const uint8_t *key, Code k, Code b) { return b < k && bit_set(key, b); }

    // The first bit at which a and b differ within the length code k, or k when none does.
    static Code first_diff(const uint8_t *a, const uint8_t *b, Code k)
    {
        if (k == 0)
            return 0;
        uint32_t last = k >> 8;
        for (uint32_t n = 0; n <= last; n++) {
            if (a[n] != b[n]) {
                return static_cast<Code>((n << 8) | (0xff ^ bit_hi_bit_table[a[n] ^ b[n]]));
            }
        }
        return k;
    }

    static Node *descend(const Root *r, const uint8_t *key, Code k)
    {
        Node *x = r->root;
        Code prev = 0;
        while (x->bit > prev) {
            prev = x->bit;
            x = go_right(key, k, x->bit) ? x->right : x->left;
        }
        return x;
    }

    static Node *first_from(Node *x, Code prev)
    {
        while (x->bit > prev) {
            prev = x->bit;
            x = x->left;
        }
        return x;
    }

    static Node *last_from(Node *x, Code prev)
    {
        while (x->bit > prev) {
            prev = x->bit;
            x = x->right;
        }
        return x;
    }

    static Root *root_init(Root *r, uint8_t is_ptr, uint16_t bytes, uint8_t offset, Root *fresh)
    {
        if (r == nullptr)
            r = fresh;
        if (r == nullptr)
            return nullptr;
        r->root = nullptr;
        r->key_bytes = bytes;
        r->key_offset = offset;
        r->key_is_ptr = is_ptr ? 1 : 0;
        return r;
    }

    static void node_init(Node *n, uint32_t bytes)
    {
        n->length = code_of(bytes);
        n->bit = 0;
        n->left = nullptr;
        n->right = nullptr;
    }

    static int add(Root *r, Node *n)
    {
        if (n->length == 0)
            n->length = code_of(r->key_bytes);
        if (r->root == nullptr) {
            n->bit = 0;
            n->left = n->right = n;
            r->root = n;
            return 1;
        }
        const uint8_t *key = key_of(r, n);
        Node *e = descend(r, key, n->length);
        Code k = n->length < e->length ? n->length : e->length;
        Code d = first_diff(key, key_of(r, e), k);
        if (d >= k)
            return 0;
        Node **link = &r->root;
        Node *x = *link;
        Code prev = 0;
        while (x->bit > prev && x->bit < d) {
            prev = x->bit;
            link = go_right(key, n->length, x->bit) ? &x->right : &x->left;
            x = *link;
        }
        n->bit = d;
        if (bit_set(key, d)) {
            n->left = x;
            n->right = n;
        } else {
            n->right = x;
            n->left = n;
        }
        *link = n;
        return 1;
    }

    static int remove(Root *r, Node *n)
    {
        Node *top = r->root;
        if (top == nullptr)
            return 0;
        if (top->bit == 0) {
            if (top != n)
                return 0;
            r->root = nullptr;
            n->bit = 0;
            n->left = n->right = nullptr;
            return 1;
        }
        const uint8_t *key = key_of(r, n);
        Node **link_n = nullptr;
        Node *p = nullptr;
        Node **link_p = nullptr;
        bool right = false;
        Node **link = &r->root;
        Node *x = *link;
        Code prev = 0;
        while (x->bit > prev) {
            if (x == n)
                link_n = link;
            p = x;
            link_p = link;
            prev = x->bit;
            right = go_right(key, n->length, x->bit);
            link = right ? &x->right : &x->left;
            x = *link;
        }
        if (x != n)
            return 0;
        *link_p = right ? p->left : p->right;
        if (link_n == nullptr) {
            p->bit = 0;
            p->left = p->right = p;
        } else if (p != n) {
            p->bit = n->bit;
            p->left = n->left;
            p->right = n->right;
            *link_n = p;
        }
        n->bit = 0;
        n->left = n->right = nullptr;
        return 1;
    }

    static Node *get(Root *r, uint32_t bytes, const void *key)
    {
        if (r->root == nullptr)
            return nullptr;
        Code k = code_of(bytes != 0 ? bytes : r->key_bytes);
        if (k == 0)
            return nullptr;
        const auto *kb = static_cast<const uint8_t *>(key);
        Node *e = descend(r, kb, k);
        if (e->length != k)
            return nullptr;
        return __builtin_memcmp(kb, key_of(r, e), (k >> 8) + 1u) == 0 ? e : nullptr;
    }

    static Node *getnext(Root *r, uint32_t bytes, const void *key, bool incl)
    {
        if (r->root == nullptr)
            return nullptr;
        Code k = code_of(bytes);
        const auto *kb = static_cast<const uint8_t *>(key);
        Node *a = nullptr, *b = nullptr;
        Node *x = r->root;
        Code prev = 0;
        while (x->bit > prev) {
            prev = x->bit;
            if (go_right(kb, k, x->bit)) {
                b = x;
                x = x->right;
            } else {
                a = x;
                x = x->left;
            }
        }
        Node *e = x;
        Code m = k < e->length ? k : e->length;
        Code d = first_diff(kb, key_of(r, e), m);
        if (d >= m) {
            if (k < e->length)
                return e;
            if (incl && k == e->length)
                return e;
            return a != nullptr ? first_from(a->right, a->bit) : nullptr;
        }
        if (bit_set(kb, d)) {
            if (a == nullptr)
                return nullptr;
            if (a->bit <= d)
                return first_from(a->right, a->bit);
            Node *a2 = nullptr;
            x = r->root;
            prev = 0;
            while (x->bit > prev && x->bit < d) {
                prev = x->bit;
                if (go_right(kb, k, x->bit)) {
                    x = x->right;
                } else {
                    a2 = x;
                    x = x->left;
                }
            }
            return a2 != nullptr ? first_from(a2->right, a2->bit) : nullptr;
        }
        if (b == nullptr || b->bit < d)
            return e;
        x = r->root;
        prev = 0;
        while (x->bit > prev && x->bit < d) {
            prev = x->bit;
            x = go_right(kb, k, x->bit) ? x->right : x->left;
        }
        return first_from(x, prev);
    }

    static Node *find_next(Root *r, Node *n)
    {
        if (r->root == nullptr)
            return nullptr;
        if (n == nullptr)
            return first_from(r->root, 0);
        const uint8_t *key = key_of(r, n);
        Node *a = nullptr;
        Node *x = r->root;
        Code prev = 0;
        while (x->bit > prev) {
            prev = x->bit;
            if (go_right(key, n->length, x->bit)) {
                x = x->right;
            } else {
                a = x;
                x = x->left;
            }
        }
        return a != nullptr ? first_from(a->right, a->bit) : nullptr;
    }

    static Node *find_prev(Root *r, Node *n)
    {
        if (r->root == nullptr)
            return nullptr;
        if (n == nullptr)
            return last_from(r->root, 0);
        const uint8_t *key = key_of(r, n);
        Node *a = nullptr;
        Node *x = r->root;
        Code prev = 0;
        while (x->bit > prev) {
            prev = x->bit;
            if (go_right(key, n->length, x->bit)) {
                a = x;
                x = x->right;
            } else {
                x = x->left;
            }
        }
        return a != nullptr ? last_from(a->left, a->bit) : nullptr;
    }
};

} // namespace torva::patricia_detail
