# -*- coding: utf-8 -*-
# Copyright: KxISCSI maintainers
# What the collection's modules share: running `kxiscsi --json` on the managed host, handing it
# the secrets without a command line, and reading its one JSON object into a module result.
#
# Runs on the managed host's Python: 2.7, and 3.6 or later.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import shutil
import tempfile

from ansible.module_utils.common.text.converters import to_bytes, to_text

# kxiscsi's exit statuses.
EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_UNAVAILABLE = 3
EXIT_SIGNAL = 128

# The options every module of the collection takes besides its own.
COMMON_ARGUMENT_SPEC = dict(
    executable=dict(type='path'),
    config=dict(type='path'),
)


def secret_problem(option, value):
    """Why `value` cannot be handed to kxiscsi as the secret of `option`, or None.

    kxiscsi reads a secret as the first line of its standard input or of a file: a line break
    would cut it there without a word, and a NUL byte cannot be part of it. The text names the
    option, never the value.
    """
    text = to_text(value, errors='surrogate_or_strict')
    if text == u'':
        return '%s is empty' % option
    if u'\n' in text or u'\r' in text:
        return '%s holds a line break; kxiscsi takes a secret of one line' % option
    if u'\0' in text:
        return '%s holds a NUL character' % option
    return None


def value_problem(option, value):
    """Why `value` cannot stand as an operand of kxiscsi's command line, or None.

    An operand that begins with '-' would be read as an option; no portal, target name or iface
    name does.
    """
    if to_text(value).startswith(u'-'):
        return "%s must not begin with '-'" % option
    return None


def write_secret(path, secret):
    """Writes `secret` and a line break into a new file at `path` that only its owner can read."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, 'O_NOFOLLOW', 0) | getattr(os, 'O_CLOEXEC', 0)
    fd = os.open(path, flags, 0o600)
    try:
        data = to_bytes(secret, errors='surrogate_or_strict') + b'\n'
        while data:
            written = os.write(fd, data)
            data = data[written:]
    finally:
        os.close(fd)


def parse_reply(stdout):
    """kxiscsi's one JSON object from its standard output, or None where it printed none."""
    text = to_text(stdout, errors='surrogate_or_replace').strip()
    if not text:
        return None
    candidates = [text] + [line for line in reversed(text.splitlines()) if line.strip().startswith('{')]
    for candidate in candidates:
        try:
            reply = json.loads(candidate)
        except ValueError:
            continue
        if isinstance(reply, dict):
            return reply
    return None


class Answer(object):
    """One run of kxiscsi: its command line (secret-free), exit status, output and reply."""

    def __init__(self, argv, rc, stdout, stderr):
        self.argv = argv
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        self.reply = parse_reply(stdout)

    @property
    def ok(self):
        return self.rc == EXIT_OK and self.reply is not None and self.reply.get('ok') is True

    def field(self, name, default=None):
        if self.reply is None:
            return default
        value = self.reply.get(name)
        return default if value is None else value


def failure_message(answer):
    """One line for the play's output: kxiscsi's message, its reason and the next step, in the
    modules' words where kxiscsi gives them (`module_hint`: its flags named as the modules'
    options), else in kxiscsi's."""
    error = answer.field('error', {})
    if not isinstance(error, dict):
        error = {}
    message = error.get('message')
    if not message:
        lines = [line for line in to_text(answer.stderr).splitlines() if line.strip()]
        if answer.reply is None and answer.rc == EXIT_OK:
            message = 'kxiscsi printed no JSON object'
        elif lines:
            message = lines[0]
            if message.startswith('kxiscsi: '):
                message = message[len('kxiscsi: '):]
        elif answer.rc >= EXIT_SIGNAL:
            message = 'kxiscsi was stopped by signal %d' % (answer.rc - EXIT_SIGNAL)
        else:
            message = 'kxiscsi exited with status %d' % answer.rc
    parts = [message]
    for line in error.get('reason') or []:
        parts.append(line)
    for line in error.get('log') or []:
        parts.append(line)
    text = '; '.join(parts)
    hint = error.get('module_hint') or error.get('hint')
    if hint:
        text += '; next step: ' + hint
    return text


def failure_result(answer, fields=()):
    """What fail_json gets for a run that failed: the message, kxiscsi's explained error as it
    gave it (message, code, name, meaning, hint, hint_id, module_hint, reason, log), the exit
    status, the command, and
    what the reply carries besides (`fields`, the notes, the steps)."""
    result = dict(msg=failure_message(answer), rc=answer.rc, cmd=answer.argv)
    error = answer.field('error')
    if isinstance(error, dict):
        result['error'] = error
    for name in tuple(fields) + ('notes', 'steps', 'state', 'signal'):
        value = answer.field(name)
        if value is not None:
            result[name] = value
    if answer.reply is None and answer.stderr:
        result['stderr'] = answer.stderr
    return result


class Runner(object):
    """Runs `kxiscsi --json` for a module.

    Secrets never reach a command line or the environment: at most one goes to kxiscsi's
    standard input, every other one into a file of mode 0600 in a folder of mode 0700 that is
    removed when the run has ended, whatever happened.
    """

    def __init__(self, module):
        self.module = module
        executable = module.params.get('executable')
        if not executable:
            executable = module.get_bin_path('kxiscsi', required=False)
        if not executable:
            module.fail_json(msg='kxiscsi is not installed on this host (package kxiscsi), '
                                 'or not on its PATH: install it, or name it with the option executable')
        self.executable = executable

    def command(self, words):
        argv = [self.executable, '--json']
        if self.module.params.get('config'):
            argv.append('--config=' + self.module.params['config'])
        return argv + list(words)

    def run(self, words, operands=(), stdin_secret=None, file_secrets=()):
        """Runs kxiscsi with `words` after its global options, then the secrets' flags, then
        `operands`, and returns an Answer.

        stdin_secret: (flag, secret) or None: the flag goes onto the command line, the secret to
        the standard input. file_secrets: [(flag, secret)]: each secret into a file of its own,
        handed over as flag=PATH.
        """
        words = list(words)
        data = None
        folder = None
        try:
            if file_secrets:
                try:
                    folder = tempfile.mkdtemp(prefix='kxiscsi-')
                    os.chmod(folder, 0o700)
                    for flag, secret in file_secrets:
                        path = os.path.join(folder, flag.lstrip('-'))
                        write_secret(path, secret)
                        words.append('%s=%s' % (flag, path))
                except (IOError, OSError) as e:
                    self.module.fail_json(msg='cannot hand the secrets to kxiscsi in files: %s' % to_text(e.strerror))
            if stdin_secret is not None:
                words.append(stdin_secret[0])
                data = to_text(stdin_secret[1], errors='surrogate_or_strict')
            argv = self.command(words + list(operands))
            # data=None leaves kxiscsi's standard input as it is; it reads none unless told to.
            rc, stdout, stderr = self.module.run_command(argv, data=data, binary_data=False)
        finally:
            if folder is not None:
                shutil.rmtree(folder, ignore_errors=True)
        return Answer(argv, rc, stdout, stderr)
