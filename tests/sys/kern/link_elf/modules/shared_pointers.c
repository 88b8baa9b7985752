/* A shared-object module with pointers in its data: the cross linker relocates them with
 * R_MIPS_REL32 entries. */
extern int bootverbose;
static int value = 7;
int *pointers[2] = {&value, &bootverbose};
