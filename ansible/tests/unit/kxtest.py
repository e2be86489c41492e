# -*- coding: utf-8 -*-
# What the collection's unit tests share: the import tree of the collection (and of Ansible's
# module_utils, for a Python that has no Ansible, as a managed host's), a module run against a
# scripted stand-in for kxiscsi, and the search for secrets in everything a run let out.
#
# Runs under pytest (Debian's python3) and under plain unittest (Python 2.7 and 3.6).

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import atexit
import json
import os
import shutil
import stat
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.dirname(os.path.dirname(HERE))

# Secrets no run may let out: a quote, a blank, a backslash and text that is not ASCII, so that a
# secret quoted or escaped on its way out is still found.
SENTINEL_CHAP = u'kx-SENTINEL-chap "one" \\ \u00e9'
SENTINEL_IN = u'kx-SENTINEL-mutual two'
SENTINEL_DISCOVERY = u'kx-SENTINEL-discovery-3'
SENTINELS = (SENTINEL_CHAP, SENTINEL_IN, SENTINEL_DISCOVERY)

KXISCSI = '/opt/kx/bin/kxiscsi'


def _install_tree():
    """Puts the collection where `import ansible_collections.kxiscsi.storage` finds it, as the
    module's payload lays it out on a managed host. Python 2 needs an __init__.py in each
    package; Python 3 takes the folders as namespace packages, which join any other portion of
    ansible_collections on the path. A Python without Ansible gets an `ansible` package that holds
    only module_utils (KX_ANSIBLE_MODULE_UTILS, the folder of the installed ansible-core's)."""
    root = tempfile.mkdtemp(prefix='kxiscsi-units-')
    atexit.register(shutil.rmtree, root, True)
    storage = os.path.join(root, 'ansible_collections', 'kxiscsi', 'storage')
    shutil.copytree(os.path.join(COLLECTION, 'plugins'), os.path.join(storage, 'plugins'))
    if sys.version_info[0] == 2:
        for folder, dirs, files in os.walk(os.path.join(root, 'ansible_collections')):
            if '__init__.py' not in files:
                open(os.path.join(folder, '__init__.py'), 'w').close()
    try:
        import ansible.module_utils.basic  # noqa: F401 pylint: disable=unused-import
    except ImportError:
        utils = os.environ.get('KX_ANSIBLE_MODULE_UTILS')
        if not utils or not os.path.isdir(utils):
            raise unittest.SkipTest('this Python has no Ansible and KX_ANSIBLE_MODULE_UTILS names no module_utils')
        os.mkdir(os.path.join(root, 'ansible'))
        open(os.path.join(root, 'ansible', '__init__.py'), 'w').close()
        os.symlink(utils, os.path.join(root, 'ansible', 'module_utils'))
    sys.path.insert(0, root)
    return root


# Where the collection is installed for the tests: a module run in a process of its own finds it
# (and Ansible's module_utils) here.
INSTALL_ROOT = _install_tree()

from ansible.module_utils import basic  # noqa: E402
from ansible.module_utils.common.text.converters import to_bytes, to_text  # noqa: E402

try:
    from StringIO import StringIO  # Python 2: print writes native (byte) strings
except ImportError:
    from io import StringIO


class Reply(object):
    """What the stand-in kxiscsi answers to one run."""

    def __init__(self, reply=None, rc=0, stdout=None, stderr=''):
        self.rc = rc
        self.stdout = stdout if stdout is not None else (json.dumps(reply) if reply is not None else '')
        self.stderr = stderr


class HandedSecret(object):
    """A secret handed to kxiscsi as a file: where, what it held, and whether it was a pipe that
    the run was to inherit (kwargs' pass_fds) rather than a file on the disk."""

    def __init__(self, path, pass_fds):
        self.path = path
        self.fd = None
        self.pipe = False
        self.passed = False
        if path.startswith('/dev/fd/'):
            self.fd = int(path[len('/dev/fd/'):])
            self.pipe = stat.S_ISFIFO(os.fstat(self.fd).st_mode)
            self.passed = self.fd in (pass_fds or ())
            chunks = []
            while self.pipe:
                chunk = os.read(self.fd, 4096)
                if not chunk:
                    break
                chunks.append(chunk)
            self.content = to_text(b''.join(chunks))
        else:
            with open(path, 'rb') as f:
                self.content = to_text(f.read())


class Run(object):
    """One run of the stand-in: its argv, the data on its stdin, its environment update, and each
    secret it was handed as a file (flag -> HandedSecret), as it was while it ran."""

    def __init__(self, argv, kwargs):
        self.argv = [to_text(word) for word in argv]
        self.data = kwargs.get('data')
        self.environ_update = kwargs.get('environ_update') or {}
        self.files = {}
        for word in self.argv:
            flag, sep, path = word.partition('=')
            if sep and flag.endswith('-file'):
                self.files[flag] = HandedSecret(path, kwargs.get('pass_fds'))

    def words(self):
        """The argv after the program and --json, each secret file's path made FILE."""
        words = []
        for word in self.argv[2:]:
            flag, sep, path = word.partition('=')
            words.append(flag + '=FILE' if sep and flag in self.files else word)
        return words


def fd_open(fd):
    try:
        os.fstat(fd)
    except OSError:
        return False
    return True


class Outcome(object):
    """A module run: what it printed (parsed), what it handed exit_json or fail_json before
    Ansible masked it, the stand-in's runs, and the module's log lines."""

    def __init__(self):
        self.printed = ''
        self.result = None
        self.raw = None
        self.runs = []
        self.logs = []
        self.raised = None

    @property
    def failed(self):
        return bool(self.result.get('failed'))

    def leaks(self, secrets=SENTINELS, raw=True):
        """Where any of `secrets` got out: argv, environment, log lines, the printed result and,
        with `raw`, what the module handed Ansible before its masking."""
        places = []
        for run in self.runs:
            places.append(('argv', u' '.join(run.argv)))
            places.append(('environment', to_text(json.dumps(run.environ_update))))
        places.extend(('log', to_text(line)) for line in self.logs)
        places.append(('printed result', to_text(self.printed)))
        if raw:
            places.append(('result before masking', to_text(json.dumps(self.raw, default=str, ensure_ascii=False))))
        found = []
        for where, text in places:
            for secret in secrets:
                if secret in text or to_text(json.dumps(secret))[1:-1] in text:
                    found.append(where)
        return found


def run_module(main, args, replies=(), check_mode=False, diff=False, installed=True, raises=None):
    """Runs a module's main() with `args` against the stand-in answering `replies` in turn.
    `raises`: an exception the stand-in raises on its first run instead of answering; the outcome
    then has it as `raised` and no result."""
    outcome = Outcome()
    queue = list(replies)
    module_args = dict(args)
    if installed and 'executable' not in module_args:
        module_args['executable'] = KXISCSI
    module_args.update(_ansible_check_mode=check_mode, _ansible_diff=diff)
    saved = {}

    def run_command(self, argv, **kwargs):
        run = Run(argv, kwargs)
        outcome.runs.append(run)
        if raises is not None:
            raise raises
        if not queue:
            raise AssertionError('kxiscsi run with no reply scripted: %r' % run.argv)
        reply = queue.pop(0)
        return reply.rc, reply.stdout, reply.stderr

    def log(self, msg, log_args=None):
        outcome.logs.append(msg)

    def keep(name):
        original = getattr(basic.AnsibleModule, name)

        def wrapper(self, *a, **kw):
            if outcome.raw is None:
                outcome.raw = dict(kw)
                if a:
                    outcome.raw['msg'] = a[0]
            return original(self, *a, **kw)
        return wrapper

    replaced = dict(run_command=run_command, log=log, exit_json=keep('exit_json'), fail_json=keep('fail_json'))
    if not installed:
        replaced['get_bin_path'] = lambda self, arg, required=False, opt_dirs=None: None
    for name, value in replaced.items():
        saved[name] = basic.AnsibleModule.__dict__[name]
        setattr(basic.AnsibleModule, name, value)
    saved_args = basic._ANSIBLE_ARGS
    basic._ANSIBLE_ARGS = to_bytes(json.dumps(dict(ANSIBLE_MODULE_ARGS=module_args)))
    saved_stdout = sys.stdout
    sys.stdout = StringIO()
    try:
        try:
            main()
        except SystemExit:
            pass
        except Exception as e:  # pylint: disable=broad-except
            if raises is None or e is not raises:
                raise
            outcome.raised = e
        outcome.printed = sys.stdout.getvalue()
    finally:
        sys.stdout = saved_stdout
        basic._ANSIBLE_ARGS = saved_args
        for name, value in saved.items():
            setattr(basic.AnsibleModule, name, value)
    if queue:
        raise AssertionError('%d scripted replies left over' % len(queue))
    if outcome.raised is not None:
        return outcome
    lines = [line for line in to_text(outcome.printed).splitlines() if line.strip()]
    if not lines:
        raise AssertionError('the module printed nothing')
    outcome.result = json.loads(lines[-1])
    return outcome


class Case(object):
    """A row of a table: its name and its fields."""

    def __init__(self, name, **fields):
        self.name = name
        self.__dict__.update(fields)


class TableTest(unittest.TestCase):
    """A test that runs table rows, each named in what a failure says."""

    def rows(self, rows):
        for row in rows:
            yield row, _Row(self, row.name)


class _Row(object):
    def __init__(self, test, name):
        self.test = test
        self.name = name

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is not None and issubclass(kind, AssertionError):
            raise AssertionError('[%s] %s' % (self.name, value))
        return False
