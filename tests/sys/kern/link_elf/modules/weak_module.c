/* A relocatable module whose only outside reference is a weak symbol. */
extern int optional_hook __attribute__((weak));

int *weak_ref(void)
{
    return &optional_hook;
}
