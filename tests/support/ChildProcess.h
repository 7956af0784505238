#pragma once

#include <QProcess>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace tovra::test {

// A helper the test starts (an image server, an agent, the program under test) gets SIGTERM when
// the test process ends, however it ends: stopped from outside (ctest's time limit), nothing of the
// test's destructors runs, and the helper would serve on for ever. Call before start().
inline void endsWithTheTest(QProcess& process) {
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The test may have ended before the line above took effect.
        if (::getppid() != parent) ::_exit(1);
    });
}

} // namespace tovra::test
