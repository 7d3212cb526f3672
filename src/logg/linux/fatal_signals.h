#pragma once

namespace logg {

// Makes each fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) first
// write, with write(2) alone, the lines that the crash target
// (AsyncLogHandler::makeCrashTarget) has queued but not yet delivered and then
// a line that names the signal, to the target's crash output; the signal then
// ends the process as it would have (a core dump where one is taken). Once per
// process; later calls do nothing.
void writeQueuedLinesOnFatalSignals();

}  // namespace logg
