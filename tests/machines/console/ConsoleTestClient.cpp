// The program's console mode without the window code around it: what a console window runs.
#include "machines/console/ConsoleClient.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (const auto status = tovra::machines::consoleMode(argc, argv)) return *status;
    std::fputs("console mode not selected\n", stderr);
    return 64;
}
