# Runs mirovex.cli.fastapi_mcp_toolmanage_serve (served by the mirovex extension module) as the main program.
import runpy

runpy.run_module("mirovex.cli.fastapi_mcp_toolmanage_serve", run_name="__main__", alter_sys=True)
