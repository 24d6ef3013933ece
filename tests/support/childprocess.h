#pragma once

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>

// A program under test that never outlives the test: if the test dies (an
// assertion, a sanitizer abort), the kernel kills the child too, so nothing is
// left holding the namespace or CTest's output pipe.
class ChildProcess : public QProcess
{
public:
    using QProcess::QProcess;

protected:
    void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
};
