import runpy; runpy.run_module("mirovex.cli.main", run_name="__main__", alter_sys=True)
# The line above runs the module mirovex.cli.main, which the mirovex
# extension module serves, as the main program (as `python -m mirovex.cli.main` does).
