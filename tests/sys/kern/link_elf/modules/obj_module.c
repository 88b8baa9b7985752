/* A relocatable module: calls into the kernel and into itself, pointers between its sections and
 * to kernel data, a section that needs more than its natural alignment, a linker set, and a set
 * the kernel linker reads as host records. */
extern void *preload_search_by_name(const char *name) __attribute__((long_call));
extern int bootverbose;

static int local_data[4] = {1, 2, 3, 4};
int *ptrs[3] = {&local_data[1], &bootverbose, 0};
static long long counter __attribute__((aligned(64)));
static const char greeting[] = "hello, kernel";

static __attribute__((noinline)) int helper(int x)
{
    return x * 3 + local_data[x & 3];
}

int module_func(int x)
{
    counter++;
    ptrs[2] = preload_search_by_name(greeting + x);
    return helper(x) + bootverbose + greeting[x & 7];
}

static void *set_first __attribute__((section("set_test_set"), used)) = &local_data;
static void *set_second __attribute__((section("set_test_set"), used)) = &ptrs;
static void *sysinit_entry __attribute__((section("set_sysinit_set"), used)) = &ptrs;

/* A constructor: the kernel hands it over when the module is linked. */
void module_ctor(void)
{
    counter = 0;
}
static void (*ctor_entry)(void) __attribute__((section(".ctors"), used)) = module_ctor;
