// The look-up of a command word in a set, and the listing of a set.
#include <gtest/gtest.h>

#include <string>

#include "sys/ddb/ddb.h"
#include "sys/sys/systm.h"
#include "tests/sys/vm/vm_test_util.h"

namespace torva {
namespace {

void nothing(db_expr_t, bool, db_expr_t, const char *) {}

db_command watch_cmd{"watch", nothing, 0, nullptr};
db_command watchdog_cmd{"watchdog", nothing, 0, nullptr};
db_command write_cmd{"write", nothing, 0, nullptr};
db_command dumpsys_cmd{"dumpsys", nothing, 0, nullptr};
db_command lock_a{"lock", nothing, 0, nullptr};
db_command lock_b{"lock", nothing, 0, nullptr};
db_command *const commands[] = {&watchdog_cmd, &watch_cmd, &write_cmd, &dumpsys_cmd, &lock_a,
                                &lock_b};

TEST(DbCommand, ExactNameWinsThenTheOnePrefixElseNoneOrAmbiguous)
{
    struct search_case {
        const char *word;
        int result;
        db_command *cmd;
    };
    const search_case cases[] = {
        {"watch", CMD_FOUND, &watch_cmd}, // also a prefix of "watchdog", listed first
        {"wat", CMD_AMBIGUOUS, nullptr},  {"watchd", CMD_UNIQUE, &watchdog_cmd},
        {"dumps", CMD_UNIQUE, &dumpsys_cmd}, {"w", CMD_AMBIGUOUS, nullptr},
        {"x", CMD_NONE, nullptr},         {"writer", CMD_NONE, nullptr},
        {"lock", CMD_FOUND, &lock_a},     // two of the name: the first
    };
    for (const search_case &c : cases) {
        db_command *cmd = nullptr;
        EXPECT_EQ(db_cmd_search(c.word, std::begin(commands), std::end(commands), &cmd), c.result)
            << c.word;
        if (c.cmd != nullptr) {
            EXPECT_EQ(cmd, c.cmd) << c.word;
        }
    }
}

TEST(DbCommand, ListPadsNamesToTwelveColumnsAndBreaksAtTheWidth)
{
    vmtest::run(1, [] {
        db_command *const seven[] = {&watch_cmd, &watch_cmd, &watch_cmd, &watch_cmd,
                                     &watch_cmd, &watch_cmd, &write_cmd};
        ktest::console_capture cap;
        kdb_active = 1;
        db_cmd_list(std::begin(seven), std::end(seven));
        db_printf("\n");
        kdb_active = 0;
        std::string row;
        for (int i = 0; i < 6; i++) {
            row += "watch       ";
        }
        EXPECT_EQ(cap.text, row + "write       \n\n") << "the seventh name reaches column 84";
    });
}

} // namespace
} // namespace torva
