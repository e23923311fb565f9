"""The example declarative server, served over HTTP on 127.0.0.1 by the
package's `run` command in a real child process as the main job serves it,
queried by fastmcp's client and by the mcp SDK's own streamable-HTTP client;
and a YAMLMCP served in-process whose tool a manager re-describes while a
client is connected."""
import json
import os
import subprocess
import sys
import textwrap

import pytest
from fastmcp import Client
from mcp import ClientSession
from mcp.client.streamable_http import streamablehttp_client

from mirovex import MCPManager, YAMLMCP
from support import child_process, free_port, serve_asgi, wait_for_port

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "weather", "tools.py")
MIROVEX = os.path.join(os.path.dirname(sys.executable), "mirovex")


@pytest.fixture(scope="module")
def example_url(tmp_path_factory):
    port = free_port()
    env = dict(os.environ)
    env.pop("YAML_MCP_PATH", None)
    # As tools/serve.sh serves it, from another directory.
    env["MCP_YML_PATH"] = os.path.join(os.path.dirname(os.path.abspath(EXAMPLE)), "tools.yaml")
    args = [MIROVEX, "run", os.path.abspath(EXAMPLE), "--host", "127.0.0.1", "--port", str(port)]
    with child_process(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       cwd=tmp_path_factory.mktemp("elsewhere")) as proc:
        wait_for_port(port, timeout=60, proc=proc)
        yield f"http://127.0.0.1:{port}/mcp"
        assert proc.poll() is None, "the example server ended while the tests ran"


def check_tools(tools):
    by_name = {t.name: t for t in tools}
    assert sorted(by_name) == ["forecast", "to_fahrenheit"]
    forecast = by_name["forecast"]
    assert forecast.description == "Forecast for a city over the next days."
    props = forecast.inputSchema["properties"]
    # city has no default in the code, so it stays required.
    assert props["city"] == {"description": "Name of the city, for example Oslo.", "type": "string"}
    assert forecast.inputSchema["required"] == ["city"]
    assert props["days"] == {"default": 3, "description": "How many days to forecast (1 to 5).",
                             "type": "integer"}
    out = forecast.outputSchema["properties"]
    assert out["city"]["description"] == "The city of the forecast."
    assert out["outlook"]["description"] == "One line per day, in order."
    assert set(forecast.outputSchema["required"]) == {"city", "days", "outlook"}
    convert = by_name["to_fahrenheit"]
    assert convert.inputSchema["properties"]["celsius"] == {"description": "Temperature in degrees Celsius.",
                                                            "type": "number"}
    assert convert.inputSchema["required"] == ["celsius"]


async def test_fastmcp_client(example_url):
    async with Client(example_url) as client:
        assert client.initialize_result.serverInfo.name == "Weather Desk"
        assert client.initialize_result.instructions == "Answers questions about the weather of a few cities."
        check_tools(await client.list_tools())

        result = await client.call_tool("forecast", {"city": "Oslo", "days": 2})
        assert result.structured_content == {"city": "Oslo", "days": 2, "outlook": ["snow", "cloudy"]}
        result = await client.call_tool("to_fahrenheit", {"celsius": 100})
        assert result.data == 212.0
        failed = await client.call_tool("forecast", {"city": "Atlantis"}, raise_on_error=False)
        assert failed.is_error and "unknown city: Atlantis" in failed.content[0].text
        # A required argument left out is a validation error; the function is not called.
        for name, arguments, missing in [("forecast", {"days": 2}, "city"), ("to_fahrenheit", {}, "celsius")]:
            failed = await client.call_tool(name, arguments, raise_on_error=False)
            text = failed.content[0].text
            assert failed.is_error and missing in text and "Missing required argument" in text
            assert "unknown city" not in text and "NoneType" not in text

        resources = {str(r.uri): r for r in await client.list_resources()}
        assert sorted(resources) == ["data://cities", "data://station-note"]
        assert resources["data://cities"].description == "The cities that the desk knows, one per line."
        assert resources["data://station-note"].description == "A note from the weather station."
        (contents,) = await client.read_resource("data://cities")
        assert contents.text == "Oslo\nLisbon\nNairobi"

        (prompt,) = await client.list_prompts()
        assert prompt.name == "weather_report"
        assert prompt.description == "Asks for a short weather report for a city."
        assert [a.name for a in prompt.arguments] == ["city"]
        rendered = await client.get_prompt("weather_report", {"city": "Lisbon"})
        assert rendered.messages[0].content.text == (
            "Write a short weather report for Lisbon, using the forecast tool.")


async def test_mcp_sdk_client(example_url):
    async with streamablehttp_client(example_url) as (read, write, _):
        async with ClientSession(read, write) as session:
            init = await session.initialize()
            assert init.serverInfo.name == "Weather Desk"
            check_tools((await session.list_tools()).tools)

            missing = await session.call_tool("forecast", {})
            assert missing.isError and "city" in missing.content[0].text
            assert "unknown city" not in missing.content[0].text

            result = await session.call_tool("forecast", {"city": "Nairobi"})
            assert not result.isError
            assert result.structuredContent == {"city": "Nairobi", "days": 3, "outlook": ["warm", "rain", "warm"]}
            assert json.loads(result.content[0].text) == result.structuredContent

            read_result = await session.read_resource("data://station-note")
            assert read_result.contents[0].text == "Readings are taken every hour."
            listed = (await session.list_resources()).resources
            assert {str(r.uri) for r in listed} == {"data://cities", "data://station-note"}

            prompts = (await session.list_prompts()).prompts
            assert [p.description for p in prompts] == ["Asks for a short weather report for a city."]
            prompt = await session.get_prompt("weather_report", {"city": "Oslo"})
            assert "Oslo" in prompt.messages[0].content.text


async def test_manager_redescribes_a_yaml_server_tool_live(tmp_path):
    descriptions = tmp_path / "descriptions.yaml"
    descriptions.write_text(textwrap.dedent("""
        server: {name: Live}
        tools:
          multiply:
            description: Multiplies two numbers.
            parameters: {a: first factor, b: second factor}
    """), encoding="utf-8")
    server = YAMLMCP(yaml_path=str(descriptions))

    @server.tool
    def multiply(a: int, b: int = 2) -> int:
        return a * b

    manager = MCPManager(mcp=server)
    with serve_asgi(server.http_app(path="/mcp")) as base:
        async with Client(f"{base}/mcp") as client:
            (tool,) = await client.list_tools()
            assert tool.description == "Multiplies two numbers."
            assert tool.inputSchema["properties"]["a"]["description"] == "first factor"
            await manager.change_tool("multiply", new_description="Product of a and b.")
            (info,) = await manager.inspect_tools()
            (tool,) = await client.list_tools()
            assert info.description == tool.description == "Product of a and b."
            assert tool.inputSchema["properties"]["b"] == {"default": 2, "description": "second factor",
                                                           "type": "integer"}
            assert (await client.call_tool("multiply", {"a": 6, "b": 7})).data == 42
