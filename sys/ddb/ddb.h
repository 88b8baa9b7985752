// The kernel debugger's services for the rest of the kernel: its output (db_printf and the
// pager), the show commands that subsystems register, and the symbol look-ups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "sys/sys/kformat.h"
#include "sys/sys/linker_set.h"

namespace torva {

// A value or address the debugger computes with.
using db_expr_t = intptr_t;
using db_addr_t = uintptr_t;

// ---- output ----------------------------------------------------------------------------------

// The output settings: radix of numbers (16), the width of a line (79), tab stops (8) and the
// pager's page length (20).
extern int db_radix;
extern int db_max_width;
extern int db_tab_stop_width;
extern int db_lines_per_page;
// Set: every character goes through the kernel printf even while the debugger runs.
extern int db_use_printf;

namespace kfmt_detail {
int db_printf(const char *fmt, ...);
} // namespace kfmt_detail

// The debugger's printf: the kernel printf conversions, numbers of %r in db_radix, written
// through db_putchar.
template <class... A> inline int db_printf(kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    return kfmt_detail::db_printf(fmt.get(), args...);
}
// Writes one character. While the debugger runs (and db_use_printf is 0) blanks and tabs are
// held back until a visible character follows them on the line; otherwise the character goes to
// the kernel printf.
void db_putchar(int c);
// The column of the next character.
int db_print_position();
// Starts a new line when the column has reached db_max_width.
void db_end_line();

// Paging: after lines newlines, callout(arg) is called (once; it re-arms the pager itself).
// A null callout or lines -1 turns paging off. The line count starts again.
using db_page_calloutfcn_t = void (*)(void *arg);
void db_setup_paging(db_page_calloutfcn_t callout, void *arg, int lines);
// The standard pager: prints "--More--" and reads a key: e, j or newline one more line, d half a
// page, f or blank a page, q, Q, x or X sets the int that arg points to (when arg is not null).
void db_simple_pager(void *arg);

// ---- commands --------------------------------------------------------------------------------

// A command's routine: address, whether an address was given, count (-1 when none), modifier.
using db_cmdfcn_t = void (*)(db_expr_t addr, bool have_addr, db_expr_t count, const char *modif);

enum : int {
    CS_OWN = 0x1,     // the command reads its own arguments
    CS_MORE = 0x2,    // the standard arguments may be followed by further words
    CS_SET_DOT = 0x100, // after the command, dot moves
};

struct db_command {
    const char *name;
    db_cmdfcn_t fcn;
    int flag;
    db_command *more; // a table of further command words, or null
};

// Registers a command of the main set (DB_COMMAND) or of the show set (DB_SHOW_COMMAND), and
// defines its routine:
//
//   DB_SHOW_COMMAND(malloc, db_show_malloc_cmd)
//   {
//       db_printf(...);
//   }
#define DB_SET_COMMAND(set, name, func, flags)                                                     \
    static void func(::torva::db_expr_t addr, bool have_addr, ::torva::db_expr_t count,            \
                     const char *modif);                                                           \
    static constinit ::torva::db_command func##_cmd = {#name, func, flags, nullptr};               \
    DATA_SET(set, func##_cmd);                                                                     \
    static void func([[maybe_unused]] ::torva::db_expr_t addr, [[maybe_unused]] bool have_addr,     \
                     [[maybe_unused]] ::torva::db_expr_t count, [[maybe_unused]] const char *modif)
#define DB_COMMAND(name, func) DB_SET_COMMAND(db_cmd_set, name, func, 0)
#define DB_SHOW_COMMAND(name, func) DB_SET_COMMAND(db_show_cmd_set, name, func, 0)

// The result of a command look-up.
enum : int {
    CMD_UNIQUE = 0,    // one command of which the word is a prefix
    CMD_FOUND = 1,     // the exact name
    CMD_NONE = 2,      // nothing matched
    CMD_AMBIGUOUS = 3, // the word is a prefix of two or more names
};
// Looks a word up in the registration set [begin, end): an exact name wins at once, else the one
// name the word is a prefix of. *cmdp is the command for CMD_FOUND and CMD_UNIQUE.
int db_cmd_search(const char *name, db_command *const *begin, db_command *const *end,
                  db_command **cmdp);
// The show set.
db_command *const *db_show_cmd_begin();
db_command *const *db_show_cmd_end();
// Prints every name of the set, each padded to 12 columns, breaking lines at db_max_width.
void db_cmd_list(db_command *const *begin, db_command *const *end);

// ---- symbols ---------------------------------------------------------------------------------

// A symbol of one of the debugger's symbol tables (opaque), null when none.
using c_db_sym_t = const void *;
// Search strategies.
enum : int {
    DB_STGY_ANY = 0,
    DB_STGY_XTRN = 1,
    DB_STGY_PROC = 2,
};
using db_strategy_t = int;

// Offsets at or above this are printed as a plain number by db_printsym (0x10000).
extern db_expr_t db_maxoff;

// The symbol nearest at or below value over all tables, and the distance from it (all ones when
// there is none).
c_db_sym_t db_search_symbol(db_addr_t value, db_strategy_t strategy, db_expr_t *offp);
// A symbol's name and value; the name is null for a null symbol.
void db_symbol_values(c_db_sym_t sym, const char **namep, db_expr_t *valuep);
// Prints an address as symbol+offset, or as a number when no symbol is near enough.
void db_printsym(db_expr_t off, db_strategy_t strategy);

} // namespace torva
