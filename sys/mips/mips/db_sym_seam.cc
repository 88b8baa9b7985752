// Temporary body of the debugger's symbol look-ups until the debugger's own lands.
#include "sys/ddb/ddb.h"
#include "sys/sys/linker.h"

namespace torva {

c_db_sym_t db_search_symbol(db_addr_t value, db_strategy_t, db_expr_t *offp)
{
    c_linker_sym_t sym = nullptr;
    long diff = 0;
    if (linker_ddb_search_symbol(reinterpret_cast<char *>(value), &sym, &diff) != 0 ||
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
        *namep = nullptr;
        return;
    }
    *namep = sv.name;
    if (valuep != nullptr) {
        *valuep = reinterpret_cast<db_expr_t>(sv.value);
    }
}

} // namespace torva
