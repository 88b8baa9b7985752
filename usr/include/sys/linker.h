/* The kernel's loaded files: the kld calls and their records. */
#ifndef _SYS_LINKER_H_
#define _SYS_LINKER_H_

#ifdef __cplusplus
extern "C" {
#endif

/* 2068 bytes (or 1044, without the path name); version holds the size the caller gives. */
struct kld_file_stat {
    int version;
    char name[1024];
    int refs;
    int id;
    unsigned address;
    unsigned size;
    char pathname[1024];
};

/* 32 bytes; version must be 32. The value is a 64-bit number whose high word is 0. */
struct kld_sym_lookup {
    int version;
    int pad0;
    int symname_hi;
    const char *symname;
    unsigned symvalue_hi;
    unsigned symvalue;
    unsigned symsize;
    int pad1;
};

/* kldsym's one command: look a symbol up. */
#define KLDSYM_LOOKUP 1

int kldload(const char *file);
int kldunload(int fileid);
int kldunloadf(int fileid, int flags);
int kldfind(const char *file);
int kldnext(int fileid);
int kldstat(int fileid, struct kld_file_stat *stat);
int kldfirstmod(int fileid);
int kldsym(int fileid, int cmd, void *data);

#ifdef __cplusplus
}
#endif

#endif
