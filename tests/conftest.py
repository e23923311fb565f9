import os
import sys

# The tests import their helpers from this directory; mirovex itself comes
# from the installed build, never from the source tree.
sys.path.insert(0, os.path.dirname(__file__))


def pytest_configure(config):
    """The tests start their children as a terminal would: every signal at its
    default disposition and none blocked, whatever the runner that started
    pytest set (a shell without job control starts background jobs with SIGINT
    and SIGQUIT ignored; nohup ignores SIGHUP). Children inherit both. Python
    ignores SIGPIPE and SIGXFSZ itself and puts them back in its children."""
    import signal

    own = {getattr(signal, name) for name in ("SIGPIPE", "SIGXFZ", "SIGXFSZ") if hasattr(signal, name)}
    for signum in signal.valid_signals():
        if signum in own or signum in (signal.SIGKILL, signal.SIGSTOP):
            continue
        try:
            if signal.getsignal(signum) == signal.SIG_IGN:
                signal.signal(signum, signal.default_int_handler if signum == signal.SIGINT else signal.SIG_DFL)
        except (OSError, ValueError):
            continue
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
