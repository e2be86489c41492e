# -*- coding: utf-8 -*-
# The unit tests under plain unittest, for a Python without pytest: the managed hosts' 2.7 and
# 3.6. Each test_*.py below this folder is loaded by its name (the names are unique), as pytest
# loads them. Exit status 0 when all passed; skips do not fail.
#
#   python tests/unit/run.py [-v]

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import sys
import unittest

# Python 2 would write its .pyc files beside Ansible's module_utils, which the system owns.
sys.dont_write_bytecode = True

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    sys.path.insert(0, HERE)
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    for folder, dirs, files in sorted(os.walk(HERE)):
        dirs.sort()
        for name in sorted(files):
            if name.startswith('test_') and name.endswith('.py'):
                if folder not in sys.path:
                    sys.path.insert(1, folder)
                suite.addTests(loader.loadTestsFromName(name[:-3]))
    verbosity = 2 if '-v' in sys.argv[1:] else 1
    result = unittest.TextTestRunner(verbosity=verbosity).run(suite)
    failed = len(result.failures) + len(result.errors)
    skipped = len(result.skipped)
    print('Python %d.%d: %d passed, %d failed, %d skipped' % (
        sys.version_info[0], sys.version_info[1], result.testsRun - failed - skipped, failed, skipped))
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == '__main__':
    sys.exit(main())
