// The registration sets: every declaration macro adds its record to its linker set in declaration
// order, and a walk sees exactly those records. The consumers of the sets (start-up, sysctl,
// malloc, modules) are not linked here: this file defines recording doubles for the routines the
// records name.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/linker_set.h"
#include "sys/sys/malloc.h"
#include "sys/sys/module.h"
#include "sys/sys/sysctl.h"

namespace torva {

std::vector<std::string> calls;

void malloc_init(malloc_type *type) { calls.push_back(std::string("malloc_init ") + type->ks_shortdesc); }
void malloc_uninit(malloc_type *type) { calls.push_back(std::string("malloc_uninit ") + type->ks_shortdesc); }
void module_register_init(const moduledata *data) { calls.push_back(std::string("module ") + data->name); }
void tunable_int_init(const tunable_int *t) { calls.push_back(std::string("tunable ") + t->path); }
void tunable_str_init(const tunable_str *t) { calls.push_back(std::string("tunable_str ") + t->path); }
void kproc_start(const kproc_desc *kp) { calls.push_back(std::string("kproc ") + kp->arg0); }
sysctl_oid_list sysctl__children = {nullptr};

} // namespace torva

using namespace torva;

SET_DECLARE(sysinit_set, sysinit);
SET_DECLARE(sysuninit_set, sysinit);
SET_DECLARE(sysctl_set, sysctl_oid);
SET_DECLARE(modmetadata_set, mod_metadata);
SET_DECLARE(empty_test_set, int);

namespace {

// Plain data sets keep declaration order.
constinit int first_item = 1, second_item = 2, third_item = 3;
DATA_SET(ordered_test_set, first_item);
DATA_SET(ordered_test_set, second_item);
DATA_SET(ordered_test_set, third_item);

int seen_value;
void takes_int(int *p) { seen_value = *p; }
void takes_nothing() { seen_value = -1; }
constinit int forty_two = 42;

SYSINIT(test_takes_int, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, takes_int, &forty_two);
SYSINIT(test_takes_nothing, SI_SUB_VFS, SI_ORDER_ANY, takes_nothing, nullptr);

} // namespace

SET_DECLARE(ordered_test_set, int);

MALLOC_DEFINE(M_TESTREG, "testreg", "registration test memory");

int moddata_handler(module_t, int, void *) { return 0; }
constinit moduledata_t test_mod = {"testmod", moddata_handler, nullptr};
DECLARE_MODULE(testmod, test_mod, SI_SUB_DRIVERS, SI_ORDER_ANY);
MODULE_VERSION(testmod, 3);
MODULE_DEPEND(testmod, othermod, 1, 2, 4);

constinit int32_t test_tunable = 7;
TUNABLE_INT("test.tunable", &test_tunable);
constinit char test_tunable_str[16] = "x";
TUNABLE_STR("test.string", test_tunable_str, sizeof(test_tunable_str));

void test_daemon() {}
constinit kproc_desc test_kp = {"testdaemon", test_daemon, nullptr};
SYSINIT(test_kproc, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, kproc_start, &test_kp);

int test_handler(sysctl_oid *, void *, int32_t, sysctl_req *) { return 0; }
SYSCTL_NODE(, 77, regtest, CTLFLAG_RW, nullptr, "registration test node");
constinit int32_t regtest_value = 5;
SYSCTL_PROC(_regtest, OID_AUTO, proc, CTLTYPE_INT | CTLFLAG_RD, &regtest_value, 0, test_handler,
            "I", "a handler leaf");

namespace {

std::vector<const sysinit *> sysinits()
{
    std::vector<const sysinit *> out;
    sysinit **p;
    SET_FOREACH(p, sysinit_set) { out.push_back(*p); }
    return out;
}

const sysinit *find_sysinit(void (*fn)(const void *), const void *udata)
{
    for (const sysinit *s : sysinits()) {
        if (s->func == fn && s->udata == udata) {
            return s;
        }
    }
    return nullptr;
}

} // namespace

TEST(LinkerSet, WalkSeesEveryEntryInDeclarationOrder)
{
    ASSERT_EQ(SET_COUNT(ordered_test_set), 3u);
    std::vector<int> values;
    int **p;
    SET_FOREACH(p, ordered_test_set) { values.push_back(**p); }
    EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(SET_ITEM(ordered_test_set, 2), &third_item);
}

TEST(LinkerSet, UndeclaredSetIsEmpty)
{
    EXPECT_EQ(SET_COUNT(empty_test_set), 0u);
    int n = 0;
    int **p;
    SET_FOREACH(p, empty_test_set) { n++; }
    EXPECT_EQ(n, 0);
}

TEST(Sysinit, RecordsCarryPhaseOrderAndATypedCall)
{
    // Two of our own, plus the ones the malloc, module, tunable and kproc macros add.
    EXPECT_EQ(SET_COUNT(sysinit_set), 7u);

    const sysinit *s = sysinits()[0];
    EXPECT_EQ(s->subsystem, 0x3100000u);
    EXPECT_EQ(s->order, 0x1000000u);
    seen_value = 0;
    s->func(s->udata);
    EXPECT_EQ(seen_value, 42);

    s = sysinits()[1];
    EXPECT_EQ(s->subsystem, 0x4000000u);
    EXPECT_EQ(s->order, 0xfffffffu);
    s->func(s->udata);
    EXPECT_EQ(seen_value, -1);
}

TEST(Sysinit, DeclarationMacrosAddTheirStartupRecords)
{
    calls.clear();
    for (const sysinit *s : sysinits()) {
        if (s->subsystem == SI_SUB_KMEM || s->subsystem == SI_SUB_TUNABLES ||
            s->udata == &test_mod || s->udata == &test_kp) {
            s->func(s->udata);
        }
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"malloc_init testreg", "module testmod",
                                               "tunable test.tunable", "tunable_str test.string",
                                               "kproc testdaemon"}));

    const sysinit *m = find_sysinit(sysinits()[2]->func, M_TESTREG);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->subsystem, 0x1800000u);

    ASSERT_EQ(SET_COUNT(sysuninit_set), 1u);
    calls.clear();
    sysinit *u = SET_ITEM(sysuninit_set, 0);
    u->func(u->udata);
    EXPECT_EQ(calls, (std::vector<std::string>{"malloc_uninit testreg"}));
}

TEST(MallocType, DefinitionFillsTheRecord)
{
    EXPECT_EQ(M_TESTREG->ks_magic, 0x3454F8E9u);
    EXPECT_STREQ(M_TESTREG->ks_shortdesc, "testreg");
    EXPECT_EQ(M_TESTREG->ks_next, nullptr);
    EXPECT_EQ(M_TESTREG->ks_handle, nullptr);
    EXPECT_EQ(M_TESTREG->ks_bloat_index, -1);
}

TEST(Module, MetadataRecordsDescribeModuleVersionAndDependency)
{
    ASSERT_EQ(SET_COUNT(modmetadata_set), 3u);
    const mod_metadata *md = SET_ITEM(modmetadata_set, 0);
    EXPECT_EQ(md->md_version, 1);
    EXPECT_EQ(md->md_type, MDT_MODULE);
    EXPECT_EQ(md->md_data, &test_mod);
    EXPECT_STREQ(md->md_cval, "testmod");

    md = SET_ITEM(modmetadata_set, 1);
    EXPECT_EQ(md->md_type, MDT_VERSION);
    EXPECT_EQ(static_cast<const mod_version *>(md->md_data)->mv_version, 3);

    md = SET_ITEM(modmetadata_set, 2);
    EXPECT_EQ(md->md_type, MDT_DEPEND);
    EXPECT_STREQ(md->md_cval, "othermod");
    const auto *dep = static_cast<const mod_depend *>(md->md_data);
    EXPECT_EQ(dep->md_ver_minimum, 1);
    EXPECT_EQ(dep->md_ver_preferred, 2);
    EXPECT_EQ(dep->md_ver_maximum, 4);
}

TEST(Sysctl, StaticEntriesLinkToTheirParentsChildList)
{
    ASSERT_EQ(SET_COUNT(sysctl_set), 2u);
    sysctl_oid *node = SET_ITEM(sysctl_set, 0);
    EXPECT_STREQ(node->oid_name, "regtest");
    EXPECT_EQ(node->oid_parent, &sysctl__children);
    EXPECT_EQ(node->oid_number, 77);
    EXPECT_EQ(node->oid_kind, CTLTYPE_NODE | CTLFLAG_RW);
    EXPECT_EQ(node->oid_arg1, &sysctl__regtest_children);
    EXPECT_STREQ(node->oid_fmt, "N");
    EXPECT_EQ(node->oid_handler, nullptr);

    sysctl_oid *leaf = SET_ITEM(sysctl_set, 1);
    EXPECT_STREQ(leaf->oid_name, "proc");
    EXPECT_EQ(leaf->oid_parent, &sysctl__regtest_children);
    EXPECT_EQ(leaf->oid_number, OID_AUTO);
    EXPECT_EQ(leaf->oid_kind, 0x80000002u);
    EXPECT_EQ(leaf->oid_arg1, &regtest_value);
    EXPECT_EQ(leaf->oid_handler, &test_handler);
    EXPECT_STREQ(leaf->oid_descr, "a handler leaf");
    EXPECT_EQ(leaf->oid_refcnt, 0);
}
