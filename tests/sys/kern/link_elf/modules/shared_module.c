/* A shared-object module: a function, calls to the kernel through its global offset table, a
 * reference to kernel data, and set bounds given at link time. */
extern int bootverbose;
extern int kernel_func(int);

static int table[4] = {1, 2, 3, 4};

int module_entry(int x)
{
    return kernel_func(x) + bootverbose + table[x & 3];
}
