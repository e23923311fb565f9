# Runs mirovex.cli.mcp_proxy_from_url_serve (served by the mirovex extension module) as the main program.
import runpy

runpy.run_module("mirovex.cli.mcp_proxy_from_url_serve", run_name="__main__", alter_sys=True)
