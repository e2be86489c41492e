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


def secret_pipe(secret):
    """A pipe that holds `secret` and a line break, its writing end closed: the reading end, for
    kxiscsi to read as the file /dev/fd/N.

    The secret lives in the kernel's pipe buffer only, until kxiscsi reads it (right after it
    starts) or the last process that holds the reading end is gone, however that ends: no file
    of it is left on the disk when the module is killed. A secret is a line of at most 1023
    bytes, far below a pipe's buffer, so the write never waits.
    """
    read_end, write_end = os.pipe()
    try:
        data = to_bytes(secret, errors='surrogate_or_strict') + b'\n'
        while data:
            written = os.write(write_end, data)
            data = data[written:]
    except OSError:
        os.close(read_end)
        raise
    finally:
        os.close(write_end)
    return read_end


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
    status, the command, what the run changed before it failed (`changed` and `actions`, where
    kxiscsi tells), and what the reply carries besides (`fields`, the notes, the steps)."""
    result = dict(msg=failure_message(answer), rc=answer.rc, cmd=answer.argv)
    # What a failed run changed before it failed is a change all the same: the play must hear of it.
    if isinstance(answer.field('changed'), bool):
        result['changed'] = answer.field('changed')
        result['actions'] = answer.field('actions', [])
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

    Secrets never reach a command line, the environment or a file: at most one goes to
    kxiscsi's standard input, every other one into a pipe of its own whose reading end kxiscsi
    is handed as the file /dev/fd/N.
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
        the standard input. file_secrets: [(flag, secret)]: each secret into a pipe of its own,
        handed over as flag=/dev/fd/N (secret_pipe).
        """
        words = list(words)
        data = None
        pipes = []
        try:
            try:
                for flag, secret in file_secrets:
                    pipes.append(secret_pipe(secret))
                    words.append('%s=/dev/fd/%d' % (flag, pipes[-1]))
            except (IOError, OSError) as e:
                self.module.fail_json(msg='cannot hand the secrets to kxiscsi: %s' % to_text(e.strerror))
            if stdin_secret is not None:
                words.append(stdin_secret[0])
                data = to_text(stdin_secret[1], errors='surrogate_or_strict')
            argv = self.command(words + list(operands))
            # data=None leaves kxiscsi's standard input as it is; it reads none unless told to.
            rc, stdout, stderr = self.module.run_command(argv, data=data, binary_data=False, pass_fds=pipes)
        finally:
            for fd in pipes:
                os.close(fd)
        return Answer(argv, rc, stdout, stderr)
