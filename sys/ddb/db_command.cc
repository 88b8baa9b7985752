// The debugger's command sets: the commands other subsystems register (db_cmd_set) and the words
// after "show" (db_show_cmd_set), with the look-up of a command word and the listing of a set.
#include "sys/ddb/ddb.h"

SET_DECLARE(db_cmd_set, torva::db_command);
SET_DECLARE(db_show_cmd_set, torva::db_command);

namespace torva {

int db_cmd_search(const char *name, db_command *const *begin, db_command *const *end,
                  db_command **cmdp)
{
    int result = CMD_NONE;
    for (db_command *const *p = begin; p < end; p++) {
        db_command *cmd = *p;
        const char *lp = name;
        const char *rp = cmd->name;
        while (*lp != '\0' && *lp == *rp) {
            lp++;
            rp++;
        }
        if (*lp != '\0') {
            continue; // the word is not a prefix of this name
        }
        if (*rp == '\0') {
            *cmdp = cmd;
            return CMD_FOUND;
        }
        if (result == CMD_NONE) {
            *cmdp = cmd;
            result = CMD_UNIQUE;
        } else {
            result = CMD_AMBIGUOUS;
        }
    }
    return result;
}

db_command *const *db_show_cmd_begin()
{
    return SET_BEGIN(db_show_cmd_set);
}

db_command *const *db_show_cmd_end()
{
    return SET_LIMIT(db_show_cmd_set);
}

void db_cmd_list(db_command *const *begin, db_command *const *end)
{
    for (db_command *const *p = begin; p < end; p++) {
        db_printf("%-12s", (*p)->name);
        db_end_line();
    }
}

} // namespace torva
