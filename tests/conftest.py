import os
import sys

# The tests import their helpers from this directory; mirovex itself comes
# from the installed build, never from the source tree.
sys.path.insert(0, os.path.dirname(__file__))
