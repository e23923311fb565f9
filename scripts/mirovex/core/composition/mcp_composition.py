import runpy; runpy.run_module("mirovex.core.composition.mcp_composition", run_name="__main__", alter_sys=True)
# The line above runs the module mirovex.core.composition.mcp_composition, which the mirovex
# extension module serves, as the main program (as `python -m mirovex.core.composition.mcp_composition` does).
