# Runs mirovex.cli.proxy_openapi2mcp_serve (served by the mirovex extension module) as the main program.
import runpy

runpy.run_module("mirovex.cli.proxy_openapi2mcp_serve", run_name="__main__", alter_sys=True)
