// A model of the ifstate chain in standard containers, the oracle of the chain tests: the chain
// order, per record and client the pending operation set under the cancellation rules, client
// positions and holds, child references, and when a record is freed. Records and clients are
// named by small integers chosen by the test; the test drives the kernel and the model with the
// same steps and compares.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace ifsmodel {

inline constexpr int ADD = 0x1, CHG = 0x2, DEL = 0x4;

struct client {
    uint32_t slot = 0;
    uint32_t type = 0;      // client type 0-3
    uint64_t interests = 0; // object types
    uint32_t flags = 0;     // client flags (0x0004 / 0x0200: sees deletes of unconsumed adds)
    std::optional<int> position; // record the client stands on, or none (at the tail)
};

struct record {
    uint8_t type = 0;
    uint16_t flags = 0;            // 0x0008 / 0x0020: peers of type 2 / 1 see add+delete as delete
    std::map<int, int> marks;      // client id -> raw add/change/delete bits
    int holds = 0;                 // client references (positions)
    int children = 0;              // child references
    bool object = true;            // the object still points at the record
    bool queued = false;
    std::optional<int> parent;     // the enclosing record whose child count this record raised
};

// What a client is told for its raw bits on a record (the operation set of the marks).
inline int effective_ops(const client &c, const record &r, int bits)
{
    if ((bits & ADD) != 0 && (bits & DEL) != 0) {
        if ((c.flags & (0x0004 | 0x0200)) != 0) {
            return DEL;
        }
        if (c.type == 2) {
            return (r.flags & 0x0008) != 0 ? DEL : 0;
        }
        if (c.type == 1) {
            return (r.flags & 0x0020) != 0 ? DEL : 0;
        }
        return 0;
    }
    return bits;
}

// The message operation of an operation set: 3 delete, else 1 add, else 2 change, else 0.
inline int message_op(int ops)
{
    if ((ops & DEL) != 0) {
        return 3;
    }
    if ((ops & ADD) != 0) {
        return 1;
    }
    if ((ops & CHG) != 0) {
        return 2;
    }
    return 0;
}

struct chain {
    std::list<int> order;            // queued records, head first
    std::map<int, record> records;   // live records
    std::map<int, client> clients;   // open clients
    std::vector<int> freed;          // records freed, in order

    int ops(int rec, int cl) const
    {
        const record &r = records.at(rec);
        auto it = r.marks.find(cl);
        return it == r.marks.end() ? 0 : effective_ops(clients.at(cl), r, it->second);
    }

    void unlink(int rec)
    {
        order.remove(rec);
        records.at(rec).queued = false;
    }

    // Publishes operation bit `op` (ADD, CHG, DEL) of a record at the tail for the clients whose
    // type is in client_types and whose interests hold the record's type. Idle clients that want
    // the type are positioned on it (unless their marks cancel).
    void publish(int rec, int op, uint32_t client_types = 0xf)
    {
        dequeue(rec);
        enqueue(rec, op, client_types);
    }

    // Takes a record out of the chain; every client standing on it moves on.
    void dequeue(int rec)
    {
        record &r = records.at(rec);
        if (r.queued) {
            for (auto &[id, c] : clients) {
                if (c.position == rec) {
                    step_past(id);
                }
            }
            unlink(rec);
        }
    }

    void enqueue(int rec, int op, uint32_t client_types)
    {
        record &r = records.at(rec);
        order.push_back(rec);
        r.queued = true;
        for (auto &[id, c] : clients) {
            bool wanted = ((c.interests >> r.type) & 1) != 0;
            if (!wanted) {
                continue;
            }
            if (((client_types >> c.type) & 1) != 0) {
                r.marks[id] |= op;
                if (effective_ops(c, r, r.marks[id]) == 0) {
                    r.marks.erase(id);
                    continue;
                }
            }
            if (!c.position) {
                c.position = rec;
                r.holds++;
            }
        }
    }

    // The record's delete: the object lets go (detach) and the record is published as deleted;
    // it is freed at once when nothing keeps it.
    void remove(int rec, bool detach = true, uint32_t client_types = 0xf)
    {
        dequeue(rec);
        record &r = records.at(rec);
        if (r.parent) {
            records.at(*r.parent).children++;
        }
        if (detach) {
            r.object = false;
        }
        enqueue(rec, DEL, client_types);
        try_release(rec);
    }

    bool releasable(int rec) const
    {
        const record &r = records.at(rec);
        if (r.object || r.holds != 0 || r.children != 0) {
            return false;
        }
        for (const auto &[id, bits] : r.marks) {
            if ((bits & DEL) != 0) {
                return false;
            }
        }
        return true;
    }

    void try_release(int rec)
    {
        if (records.count(rec) == 0 || !releasable(rec)) {
            return;
        }
        std::optional<int> parent = records.at(rec).parent;
        if (records.at(rec).queued) {
            unlink(rec);
        }
        records.erase(rec);
        freed.push_back(rec);
        if (parent && records.count(*parent) != 0) {
            records.at(*parent).children--;
            try_release(*parent);
        }
    }

    // Moves a client past its position: onto the next queued record it wants, clearing its marks
    // on records it passes over; the hold moves with it.
    void step_past(int cl)
    {
        client &c = clients.at(cl);
        if (!c.position) {
            return;
        }
        int from = *c.position;
        auto it = std::find(order.begin(), order.end(), from);
        std::optional<int> next;
        for (++it; it != order.end(); ++it) {
            const record &r = records.at(*it);
            if (((c.interests >> r.type) & 1) != 0) {
                next = *it;
                break;
            }
            records.at(*it).marks.erase(cl);
        }
        c.position = next;
        if (next) {
            records.at(*next).holds++;
        }
        records.at(from).holds--;
        try_release(from);
    }
};

} // namespace ifsmodel
