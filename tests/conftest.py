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
    ignores SIGPIPE and SIGXFSZ itself and puts them back in its children.
    An ignored SIGHUP gets a handler that does nothing: pytest itself still
    outlives the terminal, as nohup meant, and children, which do not inherit
    handlers, start with the default."""
    import signal

    def outlive_hangup(signum, frame):
        pass

    own = {getattr(signal, name) for name in ("SIGPIPE", "SIGXFSZ") if hasattr(signal, name)}
    for signum in signal.valid_signals():
        if signum in own or signum in (signal.SIGKILL, signal.SIGSTOP):
            continue
        try:
            if signal.getsignal(signum) == signal.SIG_IGN:
                handler = {signal.SIGINT: signal.default_int_handler, signal.SIGHUP: outlive_hangup}
                signal.signal(signum, handler.get(signum, signal.SIG_DFL))
        except (OSError, ValueError):
            continue
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
