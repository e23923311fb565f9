# Runs mirovex.cli.split_define_mcp_serve (served by the mirovex extension module) as the main program.
import runpy

runpy.run_module("mirovex.cli.split_define_mcp_serve", run_name="__main__", alter_sys=True)
