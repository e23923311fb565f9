# Runs mirovex.cli.main (served by the mirovex extension module) as the main program.
import runpy

runpy.run_module("mirovex.cli.main", run_name="__main__", alter_sys=True)
