"""The bound on how long a program may take to stop, seen from a process
that the test starts and signals."""
import signal
import subprocess
import sys
import textwrap
import time

import pytest

pytest.importorskip("mirovex_runtime_probe")

# The program holds the interpreter in a blocking sleep after the signal, as a
# synchronous tool does: only the bound ends it. A Python-level handler makes
# the interpreter write the signal's number to the wakeup descriptor, as
# uvicorn's handlers do.
PROGRAM = textwrap.dedent(
    """
    import os, select, signal, sys, time
    import mirovex_runtime_probe as probe
    signal.signal(signal.SIGTERM, lambda *a: None)
    probe.bound_stop(1.0)
    probe.pause_watch_before_wait(int(sys.argv[1]))
    time.sleep(0.3)
    os.kill(os.getpid(), signal.SIGTERM)
    # Taken here, by the program, while the watching thread pauses before it
    # waits: the thread must still keep the clock.
    print("seen", probe.stop_seen(), flush=True)
    assert select.select([probe.stop_notice_fd()], [], [], 0)[0]
    time.sleep(20)
    """
)


@pytest.mark.parametrize("pause_ms", [0, 600])
def test_a_stop_taken_by_the_program_still_ends_it_within_the_bound(pause_ms):
    started = time.monotonic()
    proc = subprocess.run([sys.executable, "-c", PROGRAM, str(pause_ms)], capture_output=True, text=True, timeout=15)
    took = time.monotonic() - started
    assert "seen True" in proc.stdout, proc.stderr
    assert proc.returncode == 128 + signal.SIGTERM, proc.stderr
    assert took < 10, took
