// Call-stack records and their printing with symbol names.
#include "sys/sys/stack.h"

#include "sys/sys/linker.h"
#include "sys/sys/sbuf.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_STACK, "stack", "Stack Traces");

namespace {

// The function holding pc and pc's offset into it; "Unknown func" and 0 without a named symbol.
const char *stack_symbol(uint32_t pc, uint32_t *offset)
{
    char *p = linker_kva_ptr(pc);
    c_linker_sym_t sym = nullptr;
    long diff = 0;
    linker_symval_t values = {};
    if (p == nullptr || linker_ddb_search_symbol(p, &sym, &diff) != 0 ||
        linker_ddb_symbol_values(sym, &values) != 0 || values.name == nullptr ||
        values.name[0] == '\0') {
        *offset = 0;
        return "Unknown func";
    }
    *offset = static_cast<uint32_t>(diff);
    return values.name;
}

void *pc_ptr(uint32_t pc)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(pc));
}

} // namespace

stack *stack_create()
{
    return static_cast<stack *>(malloc(sizeof(stack), M_STACK, M_WAITOK | M_ZERO));
}

void stack_destroy(stack *st)
{
    free(st, M_STACK);
}

void stack_zero(stack *st)
{
    __builtin_memset(st, 0, sizeof(*st));
}

int stack_put(stack *st, uint32_t pc)
{
    if (st->depth < 0 || st->depth >= STACK_MAX) {
        return -1;
    }
    st->pcs[st->depth++] = pc;
    return 0;
}

void stack_copy(const stack *src, stack *dst)
{
    __builtin_memcpy(dst, src, sizeof(*dst));
}

void stack_print(const stack *st)
{
    for (int i = 0; i < st->depth && i < STACK_MAX; i++) {
        uint32_t offset = 0;
        const char *name = stack_symbol(st->pcs[i], &offset);
        printf("#%d %p at %s+%#lx\n", i, pc_ptr(st->pcs[i]), name, offset);
    }
}

void stack_sbuf_print(sbuf *sb, const stack *st)
{
    for (int i = 0; i < st->depth && i < STACK_MAX; i++) {
        uint32_t offset = 0;
        const char *name = stack_symbol(st->pcs[i], &offset);
        sbuf_printf(sb, "#%d %p at %s+%#lx\n", i, pc_ptr(st->pcs[i]), name, offset);
    }
}

} // namespace torva
