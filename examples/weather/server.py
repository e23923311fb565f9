"""An example declarative MCP server.

The tools, resources and prompts are plain functions; their descriptions, the
descriptions of their parameters and of the fields of the returned model all
come from descriptions.yaml beside this file.

    python examples/weather/server.py [--host 127.0.0.1] [--port 8000]

serves the MCP endpoint http://127.0.0.1:8000/mcp until it is stopped.
"""
import argparse
import os

from pydantic import BaseModel

from mirovex import YAMLMCP

HERE = os.path.dirname(os.path.abspath(__file__))
mcp = YAMLMCP(yaml_path=os.path.join(HERE, "descriptions.yaml"))

OUTLOOK = {
    "Oslo": ["snow", "cloudy", "clear", "snow", "windy"],
    "Lisbon": ["sunny", "sunny", "showers", "sunny", "cloudy"],
    "Nairobi": ["warm", "rain", "warm", "warm", "rain"],
}


@mcp.model
class Forecast(BaseModel):
    city: str
    days: int
    outlook: list[str]


@mcp.tool
def forecast(city: str, days: int = 3) -> Forecast:
    if city not in OUTLOOK:
        raise ValueError(f"unknown city: {city}")
    days = max(1, min(days, 5))
    return Forecast(city=city, days=days, outlook=OUTLOOK[city][:days])


@mcp.tool
def to_fahrenheit(celsius: float) -> float:
    return celsius * 9 / 5 + 32


@mcp.resource()
def cities() -> str:
    return "\n".join(OUTLOOK)


@mcp.resource("data://station-note")
def station_note() -> str:
    return "Readings are taken every hour."


@mcp.prompt
def weather_report(city: str) -> str:
    return f"Write a short weather report for {city}, using the forecast tool."


def main() -> None:
    parser = argparse.ArgumentParser(description="Serve the example weather MCP server over HTTP.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    args = parser.parse_args()
    mcp.run(transport="http", host=args.host, port=args.port)


if __name__ == "__main__":
    main()
