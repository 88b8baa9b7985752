// Runs a host program to its end and collects what it wrote and how it ended.
#pragma once

#include <string>
#include <vector>

namespace usrtest
{

struct run_result {
    std::string out;     // standard output
    std::string err;     // standard error
    bool exited = false; // ended by exit (else by a signal)
    int status = -1;     // the exit status, or the signal number
    std::string failure; // non-empty when the program could not be started
};

// Runs argv[0] with the arguments, standard input from /dev/null, no core file.
run_result run(const std::vector<std::string> &argv);

} // namespace usrtest
