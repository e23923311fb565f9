// How long a program may take to end once it was told to stop.
//
// A server stops on SIGINT or SIGTERM by leaving its event loop: it stops
// listening, cancels the requests that run and returns. A tool that holds the
// process keeps it from getting there: a synchronous tool that sleeps or waits
// in input() holds the event loop's thread, and the interpreter joins a worker
// thread that still runs before it exits. Watched, the first SIGINT, SIGTERM,
// SIGHUP or SIGQUIT that a handler of the interpreter catches starts a clock;
// when it runs out, or at a second such signal, the program ends at once with
// status 128+N for the first signal N.
//
// The signals are seen through the interpreter's wakeup descriptor, to which
// its C-level handler writes the number of every signal it catches, at once,
// whatever the thread that runs Python code is doing. A thread of the runtime
// that never takes the interpreter's lock reads it. A descriptor that was set
// before is served on, and nothing else of the interpreter's signal handling
// changes.
#pragma once

#include "runtime/pch.hpp"

#include <sys/types.h>

namespace mx {

// How long a stop may take, from the first signal: a server's own, and that
// of a command that waits for a child (which ends on its own first, and is
// killed only when it could not). A server's leaves a second for what ends
// after it (the command that started it, an interpreter that ends), so that
// the whole command is gone within 5 s of the signal on a loaded machine.
constexpr double kStopSeconds = 4.0;
constexpr double kChildStopSeconds = 8.0;

// How long a server that stops waits for the requests that are running (tool
// calls, open event streams) before it cancels them. With nothing running it
// does not wait.
constexpr double kGracefulSeconds = 1.0;

// Starts watching, with `seconds` from the first signal to the end. Only the
// main thread watches (others return at once); while watching, a call only
// sets the bound. On Windows it does nothing.
void bound_stop(double seconds);

// True while watching.
bool stop_bound_active();

// Stops watching (main thread only): the wakeup descriptor goes back as it
// was, the watching thread ends and its descriptors are closed, and the
// signals seen so far are forgotten. For a caller that watches for a while
// only (a library call, a script run inside another program), not for the
// rest of the program.
void end_stop_bound();

// True once a stop signal reached a handler of the interpreter while watching.
bool stop_seen();

// A program that waits for a child's process group `pgid`: when the bound
// runs out, that group is killed and the program goes on to report it (see
// forced_stop); it ends by itself only if it has not done so soon after. 0:
// no group any more.
void bound_child_group(long pgid);

// The signal whose bound ran out and killed the child's group, or 0.
int forced_stop();

// True once a SIGINT reached a handler of the interpreter while watching.
bool interrupt_seen();

// A descriptor that becomes readable at the first stop signal while watching
// and stays so (nobody reads it): an event loop can wait for the stop with it
// instead of asking stop_seen() again and again. -1 while not watching. It is
// closed by end_stop_bound().
int stop_notice_fd();

// A descriptor that becomes readable whenever the watching thread (or a
// thread that asked whether a stop came) takes the number of a signal that a
// handler of the interpreter caught, any signal, until forget_signals_seen().
// A thread that waits in a blocking call for something else waits on it too,
// then runs the handlers (PyErr_CheckSignals): a signal that comes just
// before the wait still ends it. Drain it first, then run the handlers, then
// wait. -1 while not watching.
int signal_seen_fd();
void forget_signals_seen();

// SIGHUP and SIGQUIT, where they have their default disposition (main thread
// only), stop the program as SIGTERM does: a server that has taken SIGTERM
// (uvicorn, while it serves) stops in order for them too, then the program
// ends by the signal; before it serves and after, the program ends by the
// signal at once. Either way SIGQUIT leaves no core file. A signal that is
// ignored or has a handler of the program's own stays so.
void take_hangup_and_quit();

// Tests only: makes the watching thread pause this long each time between
// deciding how long to wait and waiting.
void pause_watch_before_wait_for_tests(int milliseconds);

}  // namespace mx
