// The programs built for both systems, in their Linux variant under qemu-mips: each prints what
// its table row expects and exits with status 0. The same rows are what the runs through this
// system's kernel must print.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dual_programs.h"
#include "subprocess.h"

using namespace usrtest;

namespace
{

TEST(DualPrograms, RunUnderQemuAsExpected)
{
    ASSERT_FALSE(std::string(TORVA_QEMU_MIPS).empty())
        << "qemu-mips was not found when the build was configured: install qemu-user "
           "(tools/bootstrap.sh) and configure again";
    for (const dual_program &p : dual_programs()) {
        SCOPED_TRACE(p.name);
        std::vector<std::string> argv = {TORVA_QEMU_MIPS, TORVA_USR_LINUX_DIR "/" + p.name};
        argv.insert(argv.end(), p.linux_.begin(), p.linux_.end());
        run_result r = run(argv);
        ASSERT_TRUE(r.failure.empty()) << r.failure;
        EXPECT_TRUE(r.exited && r.status == 0) << "status " << r.status << "; stderr: " << r.err;
        EXPECT_EQ(r.out, p.expected);
    }
}

} // namespace
