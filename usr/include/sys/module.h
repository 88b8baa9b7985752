/* The kernel's modules. */
#ifndef _SYS_MODULE_H_
#define _SYS_MODULE_H_

#ifdef __cplusplus
extern "C" {
#endif

#define MAXMODNAME 32

/* 48 bytes; version holds sizeof(struct module_stat) (44, without data, for older callers). */
struct module_stat {
    int version;
    char name[MAXMODNAME];
    int refs;
    int id;
    unsigned int data;
};

/* The id of the module after modid (0: the first), or 0 after the last. */
int modnext(int modid);
/* The id of the next module of the same file. */
int modfnext(int modid);
int modstat(int modid, struct module_stat *stat);
/* The id of the module named name. */
int modfind(const char *name);

#ifdef __cplusplus
}
#endif

#endif
