# Runs mirovex.core.openapi.openapi2mcp (served by the mirovex extension module) as the main program.
import runpy

runpy.run_module("mirovex.core.openapi.openapi2mcp", run_name="__main__", alter_sys=True)
