#include <cstdio>
#include <cstdlib>

#include "app/startup.hpp"

int main(int argc, char** argv) {
    int status = pw::run(argc, argv);
    // Services keep running on their threads until the very end: leave without tearing
    // down objects they may still use.
    std::fflush(nullptr);
    std::_Exit(status);
}
