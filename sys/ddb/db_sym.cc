// The debugger's symbol look-ups. Its one symbol table, "kld", asks the kernel linker, which
// knows the kernel itself and every loaded file. An address in the kernel image's range of kernel
// addresses (how stacks and records show image addresses) is looked up at its host address.
#include "hw/image.h"
#include "sys/ddb/ddb.h"
#include "sys/sys/linker.h"
#include "sys/sys/systm.h"

namespace torva {

constinit db_expr_t db_maxoff = 0x10000;

namespace {

// Values this close to 0 are printed as numbers, never as a symbol.
constexpr db_expr_t DB_SMALL_VALUE_MIN = -0x400001;
constexpr db_expr_t DB_SMALL_VALUE_MAX = 0x400001;

// The host address to look up for value.
db_addr_t host_address(db_addr_t value)
{
    if (value >= hw::IMAGE_KVA_BASE && value < hw::image_kva_end() &&
        !hw::in_image(reinterpret_cast<const void *>(value))) {
        return reinterpret_cast<db_addr_t>(hw::image_ptr(static_cast<uint32_t>(value)));
    }
    return value;
}

} // namespace

c_db_sym_t db_search_symbol(db_addr_t value, db_strategy_t strategy, db_expr_t *offp)
{
    (void)strategy;
    c_linker_sym_t sym = nullptr;
    long diff = 0;
    if (linker_ddb_search_symbol(reinterpret_cast<char *>(host_address(value)), &sym, &diff) != 0 ||
        sym == nullptr) {
        *offp = ~static_cast<db_expr_t>(0);
        return nullptr;
    }
    *offp = static_cast<db_expr_t>(diff);
    return sym;
}

void db_symbol_values(c_db_sym_t sym, const char **namep, db_expr_t *valuep)
{
    linker_symval_t sv{};
    if (sym == nullptr || linker_ddb_symbol_values(sym, &sv) != 0) {
        if (namep != nullptr) {
            *namep = nullptr;
        }
        return;
    }
    if (namep != nullptr) {
        *namep = sv.name;
    }
    if (valuep != nullptr) {
        *valuep = reinterpret_cast<db_expr_t>(sv.value);
    }
}

void db_printsym(db_expr_t off, db_strategy_t strategy)
{
    db_expr_t d = 0;
    c_db_sym_t sym = db_search_symbol(static_cast<db_addr_t>(off), strategy, &d);
    const char *name = nullptr;
    db_expr_t value = off;
    db_symbol_values(sym, &name, &value);
    if (name == nullptr) {
        value = off;
    }
    if (value >= DB_SMALL_VALUE_MIN && value <= DB_SMALL_VALUE_MAX) {
        db_printf("%+#jr", static_cast<intmax_t>(off));
        return;
    }
    if (name == nullptr || d < 0 || d >= db_maxoff) {
        db_printf("%#jr", static_cast<uintmax_t>(off));
        return;
    }
    db_printf("%s", name);
    if (d != 0) {
        db_printf("+%+#jr", static_cast<intmax_t>(d));
    }
}

} // namespace torva
