// Runs the debugger's show commands the way "show <word>" does: looked up in the show set, then
// called with the address, count and modifier the command line would give.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "sys/ddb/ddb.h"

namespace ktest {

// The command that "show <word>" runs (the first of an exact name), or null.
inline torva::db_command *show_command(const char *word)
{
    torva::db_command *cmd = nullptr;
    int r = torva::db_cmd_search(word, torva::db_show_cmd_begin(), torva::db_show_cmd_end(), &cmd);
    return r == torva::CMD_FOUND || r == torva::CMD_UNIQUE ? cmd : nullptr;
}

// The nth show command (from 0) of exactly that name, or null.
inline torva::db_command *show_command_nth(const char *word, int nth)
{
    for (torva::db_command *const *p = torva::db_show_cmd_begin(); p < torva::db_show_cmd_end();
         p++) {
        if (std::strcmp((*p)->name, word) == 0 && nth-- == 0) {
            return *p;
        }
    }
    return nullptr;
}

inline void run(torva::db_command *cmd, torva::db_expr_t addr, bool have_addr,
                torva::db_expr_t count, const char *modif)
{
    ASSERT_NE(cmd, nullptr);
    cmd->fcn(addr, have_addr, count, modif);
}

// "show <word>[/modif] [addr][, count]".
inline void run_show(const char *word, torva::db_expr_t addr = 0, bool have_addr = false,
                     torva::db_expr_t count = -1, const char *modif = "")
{
    torva::db_command *cmd = show_command(word);
    EXPECT_NE(cmd, nullptr) << "show " << word;
    if (cmd != nullptr) {
        cmd->fcn(addr, have_addr, count, modif);
    }
}

template <class T> torva::db_expr_t addr_of(const T *p)
{
    return reinterpret_cast<torva::db_expr_t>(p);
}

} // namespace ktest
