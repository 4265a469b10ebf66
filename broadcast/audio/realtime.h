#pragma once
// Real-time scheduling for the threads of the air path, where the desktop grants it: with
// rights of our own (RLIMIT_RTPRIO, or CAP_SYS_NICE), SCHED_FIFO directly; otherwise by
// asking rtkit over the system bus (org.freedesktop.RealtimeKit1), as the sound servers do,
// for SCHED_FIFO or failing that a higher priority (a lower nice value). Nothing granted is
// no failure: the thread runs on as it was.
//
// A request may take a while (a bus call, bounded by a short time-out): make it from a thread
// that nothing waits for, never from the GUI thread or from the audio thread itself. The
// outcome is logged at info when it differs from the last one logged.
#include <sys/types.h>

namespace realtime {

enum class Grant {
    None,         // nothing: no rights, no rtkit, or it refused
    HighPriority, // a lower nice value
    Realtime,     // SCHED_FIFO
};

// The calling thread's kernel id.
pid_t threadId();

// Asks for thread tid of process pid (ours when 0) to run SCHED_FIFO (reset on fork) at a low
// real-time priority; what names it in the log ("capture thread", "encoder process").
Grant raise(pid_t tid, const char* what, pid_t pid = 0);

} // namespace realtime
