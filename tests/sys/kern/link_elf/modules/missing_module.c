/* A relocatable module that references kernel symbols the kernel does not export. */
extern int not_exported_counter;
int *missing_ref = &not_exported_counter;
