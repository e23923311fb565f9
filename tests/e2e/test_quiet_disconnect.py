"""A client that connects, calls a tool and goes away leaves no traceback in
the server's log."""
from __future__ import annotations

import textwrap

from fastmcp import Client

from cli_support import serving
from hosting_support import wait_until

TOOLS_SCRIPT = textwrap.dedent('''\
    @mcp.tool
    def add(a: int, b: int) -> int:
        return a + b
''')

DESCRIPTIONS = textwrap.dedent('''\
    server:
      name: Quiet Server
    tools:
      add:
        description: Adds two whole numbers.
''')


async def test_disconnecting_clients_leave_no_traceback(tmp_path):
    (tmp_path / "tools.py").write_text(TOOLS_SCRIPT, encoding="utf-8")
    (tmp_path / "tools.yaml").write_text(DESCRIPTIONS, encoding="utf-8")
    with serving(["run", "tools.py", "--host", "127.0.0.1"], tmp_path) as s:
        for sessions in (1, 2):
            async with Client(s.url("/mcp"), timeout=60) as client:
                assert (await client.call_tool("add", {"a": 2, "b": 3})).data == 5
            # The session is closed once the server has answered the client's
            # DELETE; the second session also lets the server finish the
            # clean-up of the first.
            assert wait_until(lambda: s.output().count('"DELETE /mcp HTTP/1.1" 200') == sessions)
        assert s.output().count('"POST /mcp HTTP/1.1" 200') >= 4
        log = s.errors()
        assert "Traceback" not in log
        assert "ClosedResourceError" not in log
