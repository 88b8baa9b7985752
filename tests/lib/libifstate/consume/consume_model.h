// The chain model of tests/lib/libifstate/ifstate_model.h with consumption: clients open (with
// or without the catch-up replay), read their records in chain order and close, releasing what
// only they kept.
#pragma once

#include <utility>
#include <vector>

#include "tests/lib/libifstate/ifstate_model.h"

namespace ifsmodel {

struct consuming_chain : chain {
    void open(int cl, uint32_t type, uint64_t interests, bool resync)
    {
        client c;
        c.type = type;
        c.interests = interests;
        clients[cl] = c;
        if (!resync) {
            return;
        }
        // Every live object the client wants is replayed as an add; it starts at the first.
        for (int rec : order) {
            record &r = records.at(rec);
            if (((interests >> r.type) & 1) == 0 || !r.object) {
                continue;
            }
            r.marks[cl] = ADD;
            if (!clients[cl].position) {
                clients[cl].position = rec;
                r.holds++;
            }
        }
    }

    // Up to `limit` deliveries (record, message operation), each followed by moving on.
    std::vector<std::pair<int, int>> consume(int cl, size_t limit)
    {
        std::vector<std::pair<int, int>> out;
        while (out.size() < limit) {
            client &c = clients.at(cl);
            if (!c.position) {
                break;
            }
            int p = *c.position;
            const record &r = records.at(p);
            int o = ops(p, cl);
            if (((c.interests >> r.type) & 1) != 0 && o != 0) {
                out.emplace_back(p, message_op(o));
            }
            records.at(p).marks.erase(cl);
            step_past(cl);
        }
        return out;
    }

    // The client moves to the tail clearing its marks, then every mark it has left is cleared.
    void close(int cl)
    {
        while (clients.at(cl).position) {
            records.at(*clients.at(cl).position).marks.erase(cl);
            step_past(cl);
        }
        for (int rec : std::vector<int>(order.begin(), order.end())) {
            if (records.count(rec) != 0) {
                records.at(rec).marks.erase(cl);
                try_release(rec);
            }
        }
        clients.erase(cl);
    }
};

} // namespace ifsmodel
