# -*- coding: utf-8 -*-
# pytest's way into the unit tests: kxtest, which every test imports first, sits here.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
