"""An example declarative MCP server: a tools script for `mirovex run`.

The tools, resources and prompts are plain functions, registered on `mcp`,
the server that `mirovex run` binds before this script runs (it is neither
imported nor defined here). Their descriptions, the descriptions of their
parameters and of the fields of the returned model all come from tools.yaml
beside this file.

    mirovex run examples/weather/tools.py --host 127.0.0.1 --port 8000

serves the MCP endpoint http://127.0.0.1:8000/mcp until it is stopped
(`bash tools/serve.sh` builds the package and runs this).
"""
from pydantic import BaseModel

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

