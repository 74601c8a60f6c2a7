#pragma once

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>

// A peer or program a test starts must not outlive a test that crashed or
// aborted (a sanitizer report): it would keep ctest's output pipe open and
// the run would hang until its time-out.
inline void end_with_this_process(QProcess &process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}
