// The kernel debugger's services for the rest of the kernel: the symbol look-ups.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torva {

// A value or address the debugger computes with.
using db_expr_t = intptr_t;
using db_addr_t = uintptr_t;

// A symbol of one of the debugger's symbol tables (opaque), null when none.
using c_db_sym_t = const void *;
// Search strategies.
enum : int {
    DB_STGY_ANY = 0,
    DB_STGY_XTRN = 1,
    DB_STGY_PROC = 2,
};
using db_strategy_t = int;

// The symbol nearest at or below value over all tables, and the distance from it (all ones when
// there is none).
c_db_sym_t db_search_symbol(db_addr_t value, db_strategy_t strategy, db_expr_t *offp);
// A symbol's name and value; the name is null for a null symbol.
void db_symbol_values(c_db_sym_t sym, const char **namep, db_expr_t *valuep);

} // namespace torva
