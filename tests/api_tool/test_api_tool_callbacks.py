"""Values whose text is made by their own code run while the tool walks the values it gathered.

The request is built from dicts of path values and cookies that the tool walks while that code runs;
the walk behaves as a `for` loop over `dict.items()` does: a value changed meanwhile is seen, a dict
that changes size raises RuntimeError, and nothing is read from a dict after it let go of it.
"""
import gc

import pytest


def holders(obj):
    return [c for c in gc.get_referrers(obj) if type(c) is dict and "__name__" not in c]


class Value:
    """A path value whose text is made by `action` on the dicts that hold it."""

    def __init__(self, text, action):
        self.text, self.action = text, action

    def __str__(self):
        for holder in holders(self):
            self.action(holder)
        return self.text


def set_second(holder):
    if "b" in holder:
        holder["b"] = "changed"


def grow(holder):
    holder["added"] = "x"


@pytest.mark.parametrize("action, path", [
    (lambda holder: None, "/base/A/B"),
    # The second value is read when its turn comes.
    (set_second, "/base/A/changed"),
    (grow, RuntimeError("dictionary changed size during iteration")),
    (dict.clear, RuntimeError("dictionary changed size during iteration")),
])
def test_path_values_that_change_the_values_walked(action, path, make_tool, server):
    tool = make_tool({"parameters": [{"name": "a", "in": "path"}, {"name": "b", "in": "path"}]})
    values = {"a": Value("A", action), "b": "B"}
    if isinstance(path, Exception):
        with pytest.raises(type(path), match=str(path)):
            tool.do_http_request(server.url + "/base/{a}/{b}", "get", {}, values)
        assert server.received == []
    else:
        tool.do_http_request(server.url + "/base/{a}/{b}", "get", {}, values)
        (got,) = server.received
        assert got.path == path


class Name(str):
    """A cookie name whose formatting (in the refusal's message) empties every dict that holds it."""

    def __format__(self, spec):
        for holder in holders(self):
            holder.clear()
        return str.__format__(self, spec)


def test_cookie_check_that_empties_the_cookies_walked(make_tool, server):
    tool = make_tool({"parameters": [{"name": Name("c1"), "in": "cookie"}, {"name": "c2", "in": "cookie"}]})
    with pytest.raises(ValueError, match="Invalid value for cookie c1: ';', ',', CR, LF and NUL are not allowed"):
        tool.do_http_request(server.url + "/", "get", {}, {"c1": "1;x", "c2": "2"})
    assert server.received == []
