/* The early boot platform module: its start-up function and a pointer to a kernel symbol (KSYM). */
extern int KSYM;
int *kernel_ref = &KSYM;

void platform_early_bootinit(void)
{
    (*kernel_ref)++;
}
