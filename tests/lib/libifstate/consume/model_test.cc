// Random runs of publishing, reading, opening (with and without replay) and closing against the
// chain model, in each mask form: every client reads the same records with the same operations
// in the same order, the chain holds the same records, and each record is freed at the same step.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/libifstate/consume/consume_model.h"
#include "lib/libifstate/consume/ifs_fixture.h"

namespace {

using namespace ifstest;

class Model : public ::testing::TestWithParam<form> {};

TEST_P(Model, RandomRunsMatchTheModel)
{
    run(GetParam(), [] {
        for (uint32_t seed : {1u, 2u, 3u}) {
            reset();
            std::mt19937 rng(seed);
            ifsmodel::consuming_chain model;
            static rts_ifstate_client *owners[64];
            std::map<int, test_obj *> live; // objects still holding their records
            std::set<int> open_clients;
            int next_obj = 1;
            int next_client = 0;
            size_t delivered = 0;
            auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
            const uint8_t types[2] = {T_A, T_B};

            for (int step = 0; step < 400; step++) {
                int what = pick(100);
                std::string trace = "seed " + std::to_string(seed) + " step " + std::to_string(step);
                if (what < 25) {
                    uint8_t type = types[pick(2)];
                    int id = next_obj++;
                    model.records[id].type = type;
                    model.publish(id, ifsmodel::ADD);
                    live[id] = add(id, type);
                    trace += " add " + std::to_string(id);
                } else if (what < 40 && !live.empty()) {
                    auto it = live.begin();
                    std::advance(it, pick(static_cast<int>(live.size())));
                    model.publish(it->first, ifsmodel::CHG);
                    change(it->second);
                    trace += " change " + std::to_string(it->first);
                } else if (what < 55 && !live.empty()) {
                    auto it = live.begin();
                    std::advance(it, pick(static_cast<int>(live.size())));
                    model.remove(it->first);
                    remove(it->second);
                    trace += " delete " + std::to_string(it->first);
                    live.erase(it);
                } else if (what < 85 && !open_clients.empty()) {
                    auto it = open_clients.begin();
                    std::advance(it, pick(static_cast<int>(open_clients.size())));
                    size_t limit = static_cast<size_t>(1 + pick(4));
                    seq got = consume(owners[*it], static_cast<int>(limit));
                    seq want = model.consume(*it, limit);
                    EXPECT_EQ(got, want) << trace << " read by client " << *it;
                    delivered += got.size();
                    trace += " read";
                } else if (what < 93 && open_clients.size() < 8 && next_client < 64) {
                    int cl = next_client++;
                    uint32_t type = static_cast<uint32_t>(1 + pick(3));
                    uint64_t interests = pick(3) == 0 ? bit(T_A) : pick(2) == 0 ? bit(T_B) : bit(T_A) | bit(T_B);
                    bool resync = pick(2) == 0;
                    model.open(cl, type, interests, resync);
                    open(&owners[cl], interests, type, resync ? 1 : 0);
                    open_clients.insert(cl);
                    trace += " open " + std::to_string(cl);
                } else if (!open_clients.empty()) {
                    auto it = open_clients.begin();
                    std::advance(it, pick(static_cast<int>(open_clients.size())));
                    model.close(*it);
                    rts_ifstate_client_close(owners[*it]);
                    trace += " close " + std::to_string(*it);
                    open_clients.erase(it);
                }
                ASSERT_EQ(E->freed, model.freed) << trace;
                ASSERT_EQ(chain_ids(), std::vector<int>(model.order.begin(), model.order.end())) << trace;
            }
            // Everyone reads to the end; then closing everyone leaves only live objects.
            for (int cl : open_clients) {
                EXPECT_EQ(consume(owners[cl]), model.consume(cl, 100000)) << "seed " << seed << " client " << cl;
            }
            for (int cl : open_clients) {
                model.close(cl);
                rts_ifstate_client_close(owners[cl]);
            }
            EXPECT_EQ(E->freed, model.freed);
            EXPECT_EQ(chain_ids().size(), live.size());
            // The run did something worth comparing.
            EXPECT_GT(delivered, 40u) << seed;
            EXPECT_GT(model.freed.size(), 20u) << seed;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Forms, Model, ::testing::Values(form::separate, form::inline_bits, form::shared),
                         [](const ::testing::TestParamInfo<form> &i) { return std::string(form_name(i.param)); });

} // namespace
