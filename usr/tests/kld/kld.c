/*
 * Loads, lists, looks into and unloads a kernel module through the kld calls, printing one line
 * per step:
 *
 *   kld FILE MODULE SYMBOL
 *
 * loads FILE, expects it to provide MODULE and to define SYMBOL. Numbers are printed in
 * hexadecimal; a failing call prints "error N" with its errno value.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

struct kld_file_stat {
    int version;
    char name[1024];
    int refs;
    int id;
    unsigned address;
    unsigned size;
    char pathname[1024];
};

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

int modfind(const char *name);
int kldload(const char *file);
int kldunload(int fileid);
int kldfind(const char *file);
int kldnext(int fileid);
int kldstat(int fileid, struct kld_file_stat *stat);
int kldfirstmod(int fileid);
int kldsym(int fileid, int cmd, void *data);

struct line {
    char text[1200];
    size_t len;
};

static void put(struct line *l, const char *s)
{
    size_t n = strlen(s);

    if (n > sizeof(l->text) - l->len)
        n = sizeof(l->text) - l->len;
    memcpy(l->text + l->len, s, n);
    l->len += n;
}

static void put_hex(struct line *l, unsigned v)
{
    char digits[9];

    for (int i = 7; i >= 0; i--) {
        digits[i] = "0123456789abcdef"[v & 15];
        v >>= 4;
    }
    digits[8] = '\0';
    put(l, digits);
}

/* "NAME VALUE" for a call that succeeded, "NAME error N" for one that failed. */
static void result(const char *name, int value)
{
    struct line l = {.len = 0};

    put(&l, name);
    if (value == -1) {
        put(&l, " error ");
        put_hex(&l, (unsigned)errno);
    } else {
        put(&l, " ");
        put_hex(&l, (unsigned)value);
    }
    put(&l, "\n");
    write(1, l.text, l.len);
}

static struct kld_file_stat st;

static void stat_line(int id)
{
    struct line l = {.len = 0};

    memset(&st, 0, sizeof(st));
    st.version = sizeof(st);
    if (kldstat(id, &st) == -1) {
        result("kldstat", -1);
        return;
    }
    put(&l, "kldstat name=");
    put(&l, st.name);
    put(&l, " refs=");
    put_hex(&l, (unsigned)st.refs);
    put(&l, " id=");
    put_hex(&l, (unsigned)st.id);
    put(&l, " address=");
    put_hex(&l, st.address);
    put(&l, " size=");
    put_hex(&l, st.size);
    put(&l, " path=");
    put(&l, st.pathname);
    put(&l, "\n");
    write(1, l.text, l.len);
}

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    const char *file = argv[1];
    const char *module = argv[2];
    const char *symbol = argv[3];

    int kernel = kldnext(0);
    result("kldnext(0)", kernel);
    stat_line(kernel);

    int id = kldload(file);
    result("kldload", id);
    if (id == -1)
        return 1;
    result("kldload again", kldload(file));
    result("kldfind", kldfind(file));
    result("kldnext(kernel) is the module", kldnext(kernel) == id);
    stat_line(id);

    struct kld_sym_lookup look = {.version = sizeof(look), .symname = symbol};
    if (kldsym(0, 1, &look) == -1) {
        result("kldsym", -1);
    } else {
        struct line l = {.len = 0};
        put(&l, "kldsym value=");
        put_hex(&l, look.symvalue);
        put(&l, " size=");
        put_hex(&l, look.symsize);
        put(&l, "\n");
        write(1, l.text, l.len);
    }
    look.symname = "no_such_symbol_anywhere";
    result("kldsym missing", kldsym(0, 1, &look));

    int modid = modfind(module);
    result("modfind", modid > 0);
    result("kldfirstmod is the module", kldfirstmod(id) == modid);

    result("kldunload kernel", kldunload(kernel));
    result("kldunload", kldunload(id));
    result("modfind after", modfind(module));
    result("kldstat after", kldstat(id, &st));
    return 0;
}
