import runpy; runpy.run_module("mirovex.cli.proxy_openapi2mcp_serve", run_name="__main__", alter_sys=True)
# The line above runs the module mirovex.cli.proxy_openapi2mcp_serve, which the mirovex
# extension module serves, as the main program (as `python -m mirovex.cli.proxy_openapi2mcp_serve` does).
