"""The runtime layer as the outside libraries see it: functions, coroutines,
async context managers and classes made in C++."""
import asyncio
import enum
import functools
import gc
import inspect
import subprocess
import sys
import textwrap
import typing
import weakref

import pytest

try:
    import mirovex_runtime_probe as probe
except ImportError as missing:
    raise ImportError(
        "the runtime probe extension mirovex_runtime_probe is not installed: build mirovex with "
        "-Ccmake.define.MIROVEX_BUILD_PROBE=ON (tools/dev-venv.sh and tools/test.sh do)"
    ) from missing


@pytest.fixture
def add():
    return probe.make_add({"__name__": "probe_mod"})


def test_function_metadata(add):
    assert inspect.isfunction(add)
    assert (add.__name__, add.__qualname__, add.__module__) == ("add", "Calc.add", "probe_mod")
    assert add.__doc__ == "Add two numbers."
    assert str(inspect.signature(add)) == "(x: int, y: int = 2) -> int"
    assert typing.get_type_hints(add) == {"x": int, "y": int, "return": int}
    assert add.__globals__["__name__"] == "probe_mod"


def test_function_calls_and_errors(add):
    assert add(1) == 3
    assert add(1, y=5) == 6
    with pytest.raises(TypeError, match=r"^Calc\.add\(\) missing 1 required positional argument: 'x'$"):
        add()
    with pytest.raises(TypeError):
        add(1, "a")  # int + str raised inside C++, surfaced as Python's TypeError


# Python functions whose parameter lists the builder copies; each returns what a call binds.
def make_request(method, url, **kwargs):
    return locals()


def nothing():
    return locals()


def one(x):
    return locals()


def three(a, b, c):
    return locals()


def defaults(x, y=2, z=3):
    return locals()


def keyword_only(a, *, k, m=1, n):
    return locals()


def positional_only(a, b, /, c):
    return locals()


def positional_only_and_keywords(a, /, **kw):
    return locals()


def rest(a, *more, k=0):
    return locals()


class Calc:
    def add(self, x, y=2):
        return locals()


@pytest.mark.parametrize("like, args, kwargs", [
    (make_request, ("GET", "http://h/"), {"method": "POST"}),
    (make_request, ("GET",), {"url": "u", "method": "POST"}),
    (make_request, ("GET", "u"), {"timeout": 3}),
    (nothing, (1,), {}),
    (nothing, (), {"x": 1}),
    (one, (), {}),
    (one, (1, 2), {}),
    (one, (1,), {"x": 2}),
    (one, (), {"y": 1}),
    (one, (), {"\udc80": 1}),
    (one, (1, 2), {"y": 1}),
    (three, (), {}),
    (three, (1,), {}),
    (three, (), {"b": 1}),
    (defaults, (1, 2, 3, 4), {}),
    (defaults, (), {"y": 1}),
    (defaults, (1,), {"z": 5}),
    (keyword_only, (1,), {}),
    (keyword_only, (1,), {"k": 2}),
    (keyword_only, (1, 2), {"k": 2}),
    (keyword_only, (1, 2), {"k": 2, "n": 3}),
    (keyword_only, (), {"k": 2, "n": 3}),
    (keyword_only, (1,), {"k": 2, "n": 3}),
    (positional_only, (), {"a": 1, "b": 2, "c": 3}),
    (positional_only, (1,), {"b": 2, "c": 3}),
    (positional_only, (1, 2, 3), {"d": 4}),
    (positional_only_and_keywords, (1,), {"a": 2}),
    (positional_only_and_keywords, (), {"a": 2}),
    (rest, (1, 2, 3), {"k": 4}),
    (rest, (), {"k": 1}),
    (rest, (1,), {"a": 2}),
    (Calc.add, (None, 1, 2, 3), {}),
    (Calc.add, (None,), {}),
    (Calc.add, (), {}),
    (Calc.add, (None, 1), {"self": 2}),
])
def test_calls_bind_and_fail_as_python_functions_do(like, args, kwargs):
    """A function the builder makes binds a call as the Python function of the same parameter list and
    name does, and a call that does not bind fails with the interpreter's own message for that function."""
    def outcome(fn):
        try:
            return fn(*args, **kwargs)
        except TypeError as e:
            return f"TypeError: {e}"

    made = probe.make_like(like)
    assert made.__qualname__ == like.__qualname__
    assert outcome(made) == outcome(like)


def test_wraps_pydantic_and_fastmcp_see_the_signature(add):
    @functools.wraps(add)
    def wrapper(*args, **kwargs):
        return add(*args, **kwargs)

    assert str(inspect.signature(wrapper)) == "(x: int, y: int = 2) -> int"
    assert wrapper.__doc__ == "Add two numbers."

    from pydantic import TypeAdapter

    schema = TypeAdapter(add).json_schema()
    assert schema["required"] == ["x"]
    assert schema["properties"]["y"]["default"] == 2

    import fastmcp

    server = fastmcp.FastMCP("probe")
    tool = server.tool(add)
    assert tool.name == "add" and tool.description == "Add two numbers."
    assert tool.parameters["properties"] == {
        "x": {"type": "integer"},
        "y": {"default": 2, "type": "integer"},
    }


def test_coroutine_function_is_genuine():
    fn = probe.make_wait_then()
    assert inspect.iscoroutinefunction(fn)
    assert str(inspect.signature(fn)) == "(awaitable, n: int = 0)"


async def test_awaits_futures_and_coroutines():
    wait_then = probe.make_wait_then()
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    loop.call_later(0.01, fut.set_result, 5)
    assert await wait_then(fut, 3) == 8

    async def ten():
        await asyncio.sleep(0.001)
        return 10

    assert await wait_then(ten(), n=1) == 11
    # Many suspensions, then a nested C++ coroutine.
    assert await probe.make_chain()(200) == 200


async def test_exceptions_cross_both_ways():
    async def boom():
        raise KeyError("k")

    log = []
    with pytest.raises(KeyError):
        await probe.make_guarded()(boom(), log)
    assert log == ["KeyError"]  # seen inside the C++ coroutine first

    async def asks():
        return "raise"

    with pytest.raises(ValueError, match="asked to raise"):
        await probe.make_wait_then()(asks())


async def test_cancellation_reaches_the_innermost_awaitable():
    log = []
    inner_cancelled = asyncio.Event()

    async def inner():
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            inner_cancelled.set()
            raise

    task = asyncio.ensure_future(probe.make_guarded()(inner(), log))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert inner_cancelled.is_set()
    assert log == ["CancelledError"]


async def test_tuple_results_arrive_unchanged():
    async def pair():
        return (1, 2)

    # A tuple returned through StopIteration must not be unpacked as arguments.
    assert await probe.make_guarded()(pair(), []) == (1, 2)


def test_close_unstarted_and_suspended():
    wait_then = probe.make_wait_then()
    sleeper = asyncio.sleep(0)
    wait_then(sleeper, 1).close()  # never started
    sleeper.close()

    loop = asyncio.new_event_loop()
    try:
        fut = loop.create_future()
        coro = wait_then(fut, 1)
        assert coro.send(None) is fut  # the future goes out to the loop unchanged
        coro.close()
        with pytest.raises(RuntimeError):
            coro.send(None)
    finally:
        loop.close()


class Log(list):
    """A list that can be referenced weakly."""


def test_close_destroys_the_frame_and_closes_what_it_awaits():
    # close() closes the awaited coroutine (GeneratorExit reaches it) and then
    # destroys the C++ frame: nothing is raised inside the frame, so its
    # handler never runs, and everything the frame held is released.
    loop = asyncio.new_event_loop()
    try:
        fut = loop.create_future()
        inner_events = []

        async def inner():
            try:
                await fut
            except GeneratorExit:
                inner_events.append("GeneratorExit")
                raise

        log = Log()
        log_ref = weakref.ref(log)
        coro = probe.make_guarded()(inner(), log)
        assert coro.send(None) is fut
        del log
        assert log_ref() is not None  # held by the suspended frame
        coro.close()
        assert inner_events == ["GeneratorExit"]
        assert log_ref() is None  # the frame is gone, its handler did not log
        with pytest.raises(RuntimeError):
            coro.send(None)
    finally:
        loop.close()


def test_dropped_pending_coroutine_is_collected():
    # task -> C++ coroutine -> awaited future -> its done callback -> task:
    # a cycle that only the collector can free.
    loop = asyncio.new_event_loop()
    reports = []
    loop.set_exception_handler(lambda _loop, context: reports.append(context["message"]))
    futures = []

    def make_future():
        fut = loop.create_future()
        futures.append(weakref.ref(fut))
        return fut

    try:
        coro = probe.make_wait_on()(make_future)
        assert gc.is_tracked(coro)
        coro_ref = weakref.ref(coro)
        task = loop.create_task(coro)
        loop.run_until_complete(asyncio.sleep(0))  # the task now waits on the future
        assert not task.done() and len(futures) == 1 and futures[0]() is not None
        del coro, task
        gc.collect()
        assert coro_ref() is None
        assert futures[0]() is None
        assert reports == ["Task was destroyed but it is pending!"]
    finally:
        loop.close()


async def test_async_context_manager():
    log = []
    async with probe.make_acm(log) as resource:
        log.append(resource)
    assert log == ["enter", "resource", ("exit", None)]

    log.clear()
    with pytest.raises(RuntimeError):
        async with probe.make_acm(log):
            raise RuntimeError("inside")
    assert log == ["enter", ("exit", "RuntimeError")]


def test_run_sync_runs_any_awaitable():
    async def seven():
        return 7

    assert probe.run_sync(seven()) == 7
    assert probe.run_sync(probe.make_wait_then()(seven(), 1)) == 8


def test_pydantic_model_made_in_cpp():
    Item = probe.make_model()
    import pydantic

    assert issubclass(Item, pydantic.BaseModel)
    assert (Item.__name__, Item.__module__) == ("Item", "probe_mod")
    item = Item(name="  a  ")
    assert item.name == "a" and item.count == 0  # the field validator ran
    assert Item.model_json_schema()["properties"]["name"]["description"] == "the name"
    with pytest.raises(pydantic.ValidationError):
        Item(count=1)


def test_str_enum_made_in_cpp():
    Colour = probe.make_enum()
    assert issubclass(Colour, str) and issubclass(Colour, enum.Enum)
    assert [c.value for c in Colour] == ["red", "green"]
    assert Colour("red") is Colour.RED and Colour.RED == "red"
    with pytest.raises(ValueError):
        Colour("blue")


LATE_CALL = textwrap.dedent("""
    import codecs, os, sys
    import mirovex_runtime_probe as probe

    add = probe.make_add({"__name__": "late"})

    class Late:
        # Only the interpreter's last collection finds it: the codec registry
        # that holds its search function is dropped after the modules.
        def __init__(self):
            self.me, self.add = self, add
            self.write, self.exc_info, self.repr = os.write, sys.exc_info, repr

        def search(self, name):
            return None

        def __del__(self):
            try:
                said = self.repr(self.add(1, 2))
            except:  # noqa: E722 - the builtins are gone by now
                said = self.repr(self.exc_info()[1])
            self.write(1, said.encode())

    codecs.register(Late().search)
""")


def test_functions_run_in_finalisers_at_the_interpreter_end():
    # What the runtime makes once for the process outlives the interpreter's
    # own state: a finaliser of its last collection still calls a function.
    done = subprocess.run([sys.executable, "-c", LATE_CALL], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "3"), done.stdout + done.stderr


# ---------------------------------------------------------------- bounded log records

def cut(text: str) -> str:
    """Text from outside as a log line shows it: at most 1000 characters."""
    return text if len(text) <= 1000 else f"{text[:1000]}... ({len(text)} characters)"


def bounded_record(msg, args=(), exc_info=None):
    import logging

    record = logging.LogRecord("probe", logging.ERROR, __file__, 1, msg, args, exc_info)
    probe.bound_log_record(record)
    return record


@pytest.mark.parametrize("msg, args, shown", [
    ("x" * 1000, (), "x" * 1000),
    ("x" * 1001, (), cut("x" * 1001)),
    ("tool %r", ("n" * 2000,), cut("tool " + repr("n" * 2000))),
    ("%(name)s", ({"name": "a" * 3000},), cut("a" * 3000)),
    (ValueError("v" * 2000), (), cut("v" * 2000)),
], ids=["at-bound", "message", "argument", "mapping", "object"])
def test_log_messages_are_cut_at_the_bound(msg, args, shown):
    assert bounded_record(msg, args).getMessage() == shown


def raised(long_in_cause: bool, explicit: bool):
    """The exc_info of a ValueError raised while a KeyError was handled (from
    it when `explicit`); the long text is the KeyError's or the ValueError's."""
    inner, outer = ("k" * 3000, "short") if long_in_cause else ("short", "v" * 3000)
    try:
        try:
            raise KeyError(inner)
        except KeyError as e:
            if explicit:
                raise ValueError(outer) from e
            raise ValueError(outer)
    except ValueError:
        return sys.exc_info()


@pytest.mark.parametrize("long_in_cause", [True, False], ids=["cause", "raised"])
@pytest.mark.parametrize("explicit", [True, False], ids=["from", "during"])
def test_a_long_exception_text_makes_a_plain_traceback_with_that_text_cut(long_in_cause, explicit):
    import logging
    import traceback

    info = raised(long_in_cause, explicit)
    record = bounded_record("failed", (), info)
    # Python's own report, with the one long line cut.
    whole = "".join(traceback.format_exception(*info)).rstrip("\n")
    (long_line,) = [line for line in whole.splitlines() if len(line) > 1000]
    assert record.exc_info is None and record.exc_text == whole.replace(long_line, cut(long_line))
    assert logging.Formatter().format(record) == "failed\n" + record.exc_text


def test_a_record_within_the_bound_is_left_as_made():
    try:
        raise KeyError("short")
    except KeyError:
        info = sys.exc_info()
    args = ("text",)
    record = bounded_record("short %s", args, info)
    assert record.msg == "short %s" and record.args is args and record.exc_info is info
    assert record.exc_text is None
    # A message that cannot be formatted is the handler's to report, as ever.
    record = bounded_record("%d" + "x" * 2000, ("text",))
    assert record.args == ("text",)
    with pytest.raises(TypeError):
        record.getMessage()
