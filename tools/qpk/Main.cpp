#include <csignal>
#include <iostream>

#include "Commands.h"

int main(int argc, char** argv) {
    // A reader that goes away makes a write fail (EPIPE), reported like any
    // failed write, instead of ending the program without a word.
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);
    return qpk::RunQpk(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
