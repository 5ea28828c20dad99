/* SPDX-License-Identifier: BSD-3-Clause */
// detsimSignals.h - SIGINT and SIGTERM in detsim: the first lets the
// exposure under way finish and be saved, the second abandons it.
#ifndef DETSIMSIGNALS_H
#define DETSIMSIGNALS_H

#include <thread>

#include "detsimHost.h"
#include "detsimLib.h"

namespace detsim {

// Until blockInterrupts: SIGINT and SIGTERM end detsim at once with a line
// that says so (nothing is under way then that could be finished or saved;
// a configuration still being read, from a FIFO say, is abandoned). The
// signal mask is left as it was inherited.
void endOnEarlyInterrupts();

// Blocks SIGINT and SIGTERM in the calling thread and in the threads it
// starts from now on: only the thread of Interrupts takes them. Call before
// any other thread is started.
void blockInterrupts();

// The thread that takes the interrupts while it exists. The first says what
// happens and ends the reading of commands (a blocked read of standard
// input included); the second aborts the exposure under way and removes the
// temporary files of images being written; a third ends detsim at once.
class Interrupts {
public:
    Interrupts(Host &host, const Library &lib);
    ~Interrupts();
    Interrupts(const Interrupts &) = delete;
    Interrupts &operator=(const Interrupts &) = delete;

private:
    void run();
    Host &host_;
    const Library &lib_;
    std::thread thread_;
};

// Interrupts taken so far (0, 1 or 2) and the last signal's number.
int interrupts();
int interruptSignal();

// True when an interrupt has been taken or is waiting for the interrupt
// thread: no exposure is started then.
bool interrupted();
// The signal of an interrupt taken so far, or of one waiting, which is
// then taken here and said as the interrupt thread says it; 0 when none.
// Call from a thread that blocks them.
int interruptBeforeStart();

// Brackets a read of commands that an interrupt may end: a read blocked
// meanwhile returns as at the end of the input.
void readingCommands(bool reading);
// The signal that wakes a read of commands. It interrupts whatever system
// call it meets, a write to the terminal too (whose text is then lost), so
// a reader that waits in ppoll keeps it blocked everywhere else.
int wakeSignal();

}  // namespace detsim

#endif  // DETSIMSIGNALS_H
