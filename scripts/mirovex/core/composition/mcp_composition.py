# Runs mirovex.core.composition.mcp_composition (served by the mirovex extension module) as the main program.
import runpy

runpy.run_module("mirovex.core.composition.mcp_composition", run_name="__main__", alter_sys=True)
