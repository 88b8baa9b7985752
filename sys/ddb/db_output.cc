// The debugger's output: db_printf formats with the kernel's printf engine in the debugger's
// radix and writes through db_putchar, which, while the debugger runs, holds blanks and tabs back
// until something visible follows them on the line and counts lines for the pager.
#include <cstdarg>

#include "hw/cpu.h"
#include "sys/ddb/ddb.h"
#include "sys/sys/cons.h"
#include "sys/sys/systm.h"

namespace torva {

constinit int db_radix = 16;
constinit int db_max_width = 79;
constinit int db_tab_stop_width = 8;
constinit int db_lines_per_page = 20;
constinit int db_use_printf = 0;

namespace {

constinit int db_output_position = 0; // the column of the next character
constinit int db_last_non_space = 0;  // the column after the last character really sent
constinit db_page_calloutfcn_t db_page_callout = nullptr;
constinit void *db_page_callout_arg = nullptr;
constinit int db_maxlines = -1; // lines per page, -1 for none
constinit int db_newlines = 0;  // lines since the last page

constexpr int BELL = 7;

int next_tab(int col)
{
    return ((col / db_tab_stop_width) + 1) * db_tab_stop_width;
}

// Sends the blanks held back, never a tab character.
void db_force_whitespace()
{
    int last_print = db_last_non_space;
    while (last_print < db_output_position) {
        int next = next_tab(last_print);
        if (next <= db_output_position) {
            while (last_print < next) {
                cnputc(' ');
                last_print++;
            }
        } else {
            cnputc(' ');
            last_print++;
        }
    }
    db_last_non_space = db_output_position;
}

// The console poll between lines: no character of the console stops the output here (only the
// pager does).
void db_check_interrupt() {}

void db_count_line()
{
    if (db_maxlines > 0 && db_page_callout != nullptr) {
        db_newlines++;
        if (db_newlines >= db_maxlines) {
            db_maxlines = -1;
            db_page_callout(db_page_callout_arg);
        }
    }
}

void db_putchar_fn(int c, void *)
{
    db_putchar(c);
}

} // namespace

void db_putchar(int c)
{
    if (kdb_active == 0 || db_use_printf != 0) {
        printf("%c", c);
        if (c == '\r' || c == '\n') {
            db_check_interrupt();
        }
        if (c == '\n' && kdb_active != 0) {
            db_count_line();
        }
        return;
    }
    if (c > ' ' && c <= '~') {
        db_force_whitespace();
        cnputc(c);
        db_output_position++;
        db_last_non_space = db_output_position;
    } else if (c == '\n' || c == '\r') {
        db_force_whitespace();
        cnputc(c);
        db_output_position = 0;
        db_last_non_space = 0;
        db_check_interrupt();
        if (c == '\n') {
            db_count_line();
        }
    } else if (c == '\t') {
        db_output_position = next_tab(db_output_position);
    } else if (c == ' ') {
        db_output_position++;
    } else if (c == BELL) {
        cnputc(c);
    }
}

int db_print_position()
{
    return db_output_position;
}

void db_end_line()
{
    if (db_output_position >= db_max_width) {
        db_printf("\n");
    }
}

void db_setup_paging(db_page_calloutfcn_t callout, void *arg, int lines)
{
    db_page_callout = callout;
    db_page_callout_arg = arg;
    db_maxlines = callout == nullptr ? -1 : lines;
    db_newlines = 0;
}

void db_simple_pager(void *arg)
{
    db_printf("--More--\r");
    for (;;) {
        int c = cncheckc();
        if (c < 0) {
            hw::spin_wait();
            continue;
        }
        int lines = 0;
        switch (c) {
        case 'e':
        case 'j':
        case '\n':
            lines = 1;
            break;
        case 'd':
            lines = db_lines_per_page / 2;
            break;
        case 'f':
        case ' ':
            lines = db_lines_per_page;
            break;
        case 'q':
        case 'Q':
        case 'x':
        case 'X':
            if (arg == nullptr) {
                continue;
            }
            *static_cast<int *>(arg) = 1;
            break;
        default:
            continue;
        }
        if (lines > 0) {
            db_setup_paging(db_simple_pager, arg, lines);
        }
        break;
    }
    db_printf("        \r");
}

namespace kfmt_detail {

int db_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = kvprintf(fmt, db_putchar_fn, nullptr, db_radix, ap);
    va_end(ap);
    return n;
}

} // namespace kfmt_detail

} // namespace torva
