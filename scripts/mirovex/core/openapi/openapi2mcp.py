import runpy; runpy.run_module("mirovex.core.openapi.openapi2mcp", run_name="__main__", alter_sys=True)
# The line above runs the module mirovex.core.openapi.openapi2mcp, which the mirovex
# extension module serves, as the main program (as `python -m mirovex.core.openapi.openapi2mcp` does).
