# -*- coding: utf-8 -*-
# kxiscsi.storage.volume: its options as kxiscsi's command line and secrets, kxiscsi's JSON as
# the module's result, check and diff mode, and no secret anywhere it could get out.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from kxtest import (
    INSTALL_ROOT, KXISCSI, SENTINEL_CHAP, SENTINEL_DISCOVERY, SENTINEL_IN, SENTINELS, Case, Reply, TableTest, fd_open,
    run_module,
)

from ansible_collections.kxiscsi.storage.plugins.modules import volume

P = '192.0.2.10'
T = 'iqn.2026-12.com.example:vol1'
BASE = dict(portal=P, target=T)


def args(**more):
    given = dict(BASE)
    given.update(more)
    return given


CHAP = dict(chap_user='lab user', chap_password=SENTINEL_CHAP)
MUTUAL = dict(chap_user_in='target-side', chap_password_in=SENTINEL_IN)
DISCOVERY = dict(discovery_chap_user='disc', discovery_chap_password=SENTINEL_DISCOVERY)

SESSION = dict(sid=3, target=T, portal='192.0.2.10:3260', transport='tcp', state='LOGGED_IN',
               disks=[dict(device='/dev/sdb', hctl='5:0:0:1', lun=1, size_bytes=16777216, state='running',
                           held_by=[], mounts=[], swap=False)])
RECORD = dict(target=T, portal='192.0.2.10:3260', tpgt=1, startup='automatic')
ACTIONS = ['discover 192.0.2.10:3260', 'log on to %s through 192.0.2.10:3260 (iface default)' % T,
           'set node.startup automatic on %s at 192.0.2.10:3260' % T]


def attached(changed=True, actions=None, **more):
    reply = dict(ok=True, command='attach', changed=changed, actions=ACTIONS if actions is None else actions,
                 devices=['/dev/sdb'], sessions=[SESSION], maps=[], records=[RECORD])
    reply.update(more)
    return Reply(reply)


def detached(changed=True, **more):
    reply = dict(ok=True, command='detach', changed=changed, actions=['log off session 3'],
                 removed=['/dev/sdb', 'session 3'], uses=[], left=[])
    reply.update(more)
    return Reply(reply)


def status(sessions=(), records=()):
    return Reply(dict(ok=True, command='status', sessions=list(sessions), stacked=[], records=list(records)))


def failed(rc, error, **more):
    reply = dict(ok=False, command='attach', error=error)
    reply.update(more)
    return Reply(reply, rc=rc)


def with_chap(*pairs):
    given = args()
    for pair in pairs:
        given.update(pair)
    return given


class CommandLineTest(TableTest):
    """Options -> kxiscsi's words, its standard input and the files it is handed."""

    ROWS = [
        Case('plain attach', args=args(), check=False,
             words=['attach', P, T], stdin=None, files={}),
        Case('every option of attach but CHAP, in kxiscsi = form',
             args=args(all_portals=True, iface=['eth1-a', 'eth2-b'], startup='manual', wait=60), check=False,
             words=['attach', '--all-portals', '--iface=eth1-a', '--iface=eth2-b', '--startup=manual', '--wait=60',
                    P, T], stdin=None, files={}),
        Case('the alias iqn names the target', args=dict(portal=P, iqn=T), check=False,
             words=['attach', P, T], stdin=None, files={}),
        Case('wait 0 is handed over, not dropped as false', args=args(wait=0), check=False,
             words=['attach', '--wait=0', P, T], stdin=None, files={}),
        Case('CHAP: the password on stdin, a user with a blank as one word', args=with_chap(CHAP), check=False,
             words=['attach', '--chap-user=lab user', '--chap-password-stdin', P, T],
             stdin=SENTINEL_CHAP, files={}),
        Case('mutual CHAP: the second password in a file', args=with_chap(CHAP, MUTUAL), check=False,
             words=['attach', '--chap-user=lab user', '--chap-user-in=target-side',
                    '--chap-password-in-file=FILE', '--chap-password-stdin', P, T],
             stdin=SENTINEL_CHAP, files={'--chap-password-in-file': SENTINEL_IN}),
        Case('all three: one on stdin, two in files', args=with_chap(CHAP, MUTUAL, DISCOVERY), check=False,
             words=['attach', '--chap-user=lab user', '--chap-user-in=target-side', '--discovery-chap-user=disc',
                    '--chap-password-in-file=FILE', '--discovery-chap-password-file=FILE',
                    '--chap-password-stdin', P, T],
             stdin=SENTINEL_CHAP,
             files={'--chap-password-in-file': SENTINEL_IN, '--discovery-chap-password-file': SENTINEL_DISCOVERY}),
        Case('discovery CHAP alone goes on stdin', args=with_chap(DISCOVERY), check=False,
             words=['attach', '--discovery-chap-user=disc', '--discovery-chap-password-stdin', P, T],
             stdin=SENTINEL_DISCOVERY, files={}),
        Case('check mode is kxiscsi --check', args=with_chap(CHAP), check=True,
             words=['attach', '--chap-user=lab user', '--check', '--chap-password-stdin', P, T],
             stdin=SENTINEL_CHAP, files={}),
        Case('plain detach', args=args(state='detached'), check=False,
             words=['detach', P, T], stdin=None, files={}),
        Case('every option of detach',
             args=args(state='detached', all_portals=True, iface=['eth1-a'], startup='keep', wait=5,
                       delete_record=True, force=True), check=False,
             words=['detach', '--all-portals', '--iface=eth1-a', '--startup=keep', '--wait=5', '--delete', '--force',
                    P, T], stdin=None, files={}),
        Case('detach hands no secret over, whatever the play gives', args=dict(with_chap(CHAP, MUTUAL), state='detached'),
             check=False, words=['detach', P, T], stdin=None, files={}),
        Case('attach leaves the detach flags out', args=args(delete_record=True, force=True), check=False,
             words=['attach', P, T], stdin=None, files={}),
        Case('check mode of a detach', args=args(state='detached', delete_record=True), check=True,
             words=['detach', '--delete', '--check', P, T], stdin=None, files={}),
    ]

    def test_command_lines(self):
        for row, scope in self.rows(self.ROWS):
            with scope:
                reply = attached() if row.args.get('state', 'attached') == 'attached' else detached()
                outcome = run_module(volume.main, row.args, [reply], check_mode=row.check)
                self.assertFalse(outcome.failed, outcome.result)
                self.assertEqual(len(outcome.runs), 1)
                run = outcome.runs[0]
                self.assertEqual(run.argv[:2], [KXISCSI, '--json'])
                self.assertEqual(run.words(), row.words)
                self.assertEqual(run.data, row.stdin)
                self.assertEqual(sorted(run.files), sorted(row.files))
                for flag, secret in row.files.items():
                    handed = run.files[flag]
                    self.assertEqual(handed.content, secret + u'\n')
                    # A pipe that kxiscsi inherits, never a file on the disk.
                    self.assertTrue(handed.pipe, handed.path)
                    self.assertTrue(handed.passed, 'the pipe is not among pass_fds')
                    self.assertFalse(fd_open(handed.fd), 'the pipe is left open')
                fds = [handed.fd for handed in run.files.values()]
                self.assertEqual(len(set(fds)), len(fds), 'each secret has a pipe of its own')
                self.assertEqual(outcome.leaks(), [])

    def test_config_file_is_a_global_option(self):
        outcome = run_module(volume.main, args(config='/etc/kxiscsi/other.conf'), [attached()])
        self.assertEqual(outcome.runs[0].argv[:3], [KXISCSI, '--json', '--config=/etc/kxiscsi/other.conf'])


class RefusedTest(TableTest):
    """Options that Ansible's argument spec or the module refuses before kxiscsi runs; the
    message names the option, never a secret."""

    ROWS = [
        Case('CHAP user without password', args=args(chap_user='u'),
             message='parameters are required together: chap_user, chap_password'),
        Case('CHAP password without user', args=args(chap_password=SENTINEL_CHAP),
             message='parameters are required together: chap_user, chap_password'),
        Case('mutual CHAP needs CHAP', args=with_chap(MUTUAL),
             message="missing parameter(s) required by 'chap_user_in': chap_user"),
        Case('discovery CHAP pair', args=args(discovery_chap_password=SENTINEL_DISCOVERY),
             message='parameters are required together: discovery_chap_user, discovery_chap_password'),
        Case('a line break would cut the password short',
             args=args(chap_user='u', chap_password=SENTINEL_CHAP + u'\nrest'),
             message='chap_password holds a line break'),
        Case('a carriage return too', args=with_chap(CHAP, dict(chap_user_in='t', chap_password_in=u'a\rb')),
             message='chap_password_in holds a line break'),
        Case('an empty password', args=args(discovery_chap_user='d', discovery_chap_password=u''),
             message='discovery_chap_password is empty'),
        Case('a NUL character', args=args(chap_user='u', chap_password=u'a\x00' + SENTINEL_CHAP),
             message='chap_password holds a NUL character'),
        Case('a portal kxiscsi would read as an option', args=dict(portal='--force', target=T),
             message="portal must not begin with '-'"),
        Case('an iface likewise', args=args(iface=['ok', '-x']), message="iface must not begin with '-'"),
        Case('a state of no meaning', args=args(state='present'), message='value of state must be one of'),
        Case('a startup of no meaning', args=args(startup='onboot'), message='value of startup must be one of'),
        Case('no target', args=dict(portal=P), message='missing required arguments: target'),
        Case('a wait that is no number', args=args(wait='soon'), message='wait'),
    ]

    def test_refused(self):
        for row, scope in self.rows(self.ROWS):
            with scope:
                outcome = run_module(volume.main, row.args, [])
                self.assertTrue(outcome.failed, outcome.result)
                self.assertIn(row.message, outcome.result['msg'])
                self.assertEqual(outcome.runs, [])
                self.assertEqual(outcome.leaks(), [])

    def test_not_installed(self):
        outcome = run_module(volume.main, args(), [], installed=False)
        self.assertTrue(outcome.failed)
        self.assertIn('kxiscsi is not installed on this host', outcome.result['msg'])


AUTH_ERROR = dict(
    message='logon to target %s through portal 192.0.2.10 failed' % T, code=24,
    name='ISCSI_ERR_LOGIN_AUTH_FAILED', meaning='iSCSI login failed due to authorization failure',
    reason=['iscsiadm exit status 24 (ISCSI_ERR_LOGIN_AUTH_FAILED): iSCSI login failed due to authorization failure'],
    hint='check the CHAP user name and password (--chap-user, --chap-password-file) against the target\'s account',
    hint_id='iscsiadm-24',
    module_hint='check the CHAP user name and password (chap_user, chap_password) against the target\'s account')
REFUSED_ERROR = dict(message='detach of target %s refused: /dev/sdb is mounted on /srv/vol1' % T,
                     hint='unmount it first, or --force goes on regardless', hint_id='detach-unmount',
                     module_hint='unmount it first, or force goes on regardless')


class ResultTest(TableTest):
    """kxiscsi's JSON -> the module's result."""

    ROWS = [
        Case('an attach that changed', args=args(), check=False, replies=[attached()],
             expect=dict(changed=True, actions=ACTIONS, devices=['/dev/sdb'], sessions=[SESSION], maps=[],
                         records=[RECORD]), absent=['notes', 'removed']),
        Case('attached already: no change, the note kept', args=args(), check=False,
             replies=[attached(changed=False, actions=[], notes=['already logged on'])],
             expect=dict(changed=False, actions=[], notes=['already logged on'])),
        Case('check mode reports what would change', args=args(), check=True,
             replies=[attached(check=True, sessions=[], devices=[], records=[])],
             expect=dict(changed=True, actions=ACTIONS, sessions=[], devices=[])),
        Case('a detach that changed', args=args(state='detached'), check=False, replies=[detached()],
             expect=dict(changed=True, removed=['/dev/sdb', 'session 3'], uses=[], left=[]), absent=['devices']),
        Case('detached already', args=args(state='detached'), check=False,
             replies=[detached(changed=False, actions=[], removed=[], notes=['target is not attached'])],
             expect=dict(changed=False, removed=[], notes=['target is not attached'])),
        Case('fields kxiscsi leaves out are empty lists', args=args(), check=False,
             replies=[Reply(dict(ok=True, command='attach', changed=False))],
             expect=dict(changed=False, actions=[], devices=[], sessions=[], maps=[], records=[])),
        Case('CHAP refused: the explained error whole, in one line for the play', args=with_chap(CHAP), check=False,
             replies=[failed(1, AUTH_ERROR)],
             expect=dict(failed=True, rc=1, error=AUTH_ERROR,
                         msg='; '.join([AUTH_ERROR['message']] + AUTH_ERROR['reason']) +
                         '; next step: check the CHAP user name and password (chap_user, chap_password) '
                         'against the target\'s account')),
        Case('a refused detach names what uses the disks', args=args(state='detached'), check=False,
             replies=[Reply(dict(ok=False, command='detach', error=REFUSED_ERROR, removed=[], left=[],
                                 uses=[dict(device='/dev/sdb', use='mounted', by='/srv/vol1')]), rc=1)],
             expect=dict(failed=True, rc=1, error=REFUSED_ERROR,
                         uses=[dict(device='/dev/sdb', use='mounted', by='/srv/vol1')],
                         msg=REFUSED_ERROR['message'] + '; next step: unmount it first, or force goes on regardless')),
        Case('the plug-in\'s failure lines are part of the message', args=args(), check=False,
             replies=[failed(1, dict(message='attach failed', log=['/sbin/iscsiadm not found!!']))],
             expect=dict(failed=True, msg='attach failed; /sbin/iscsiadm not found!!')),
        Case('a usage error', args=args(), check=False,
             replies=[failed(2, dict(message='--wait: 4000 is outside 0..3600'))],
             expect=dict(failed=True, rc=2, msg='--wait: 4000 is outside 0..3600')),
        Case('the plug-in cannot be loaded', args=args(), check=False,
             replies=[failed(3, dict(message='this system is not supported'))],
             expect=dict(failed=True, rc=3, msg='this system is not supported')),
        Case('no JSON: the first line of stderr, without kxiscsi:', args=args(), check=False,
             replies=[Reply(rc=1, stdout='', stderr='kxiscsi: cannot load the plug-in\nkxiscsi: more\n')],
             expect=dict(failed=True, rc=1, msg='cannot load the plug-in',
                         stderr='kxiscsi: cannot load the plug-in\nkxiscsi: more\n'), absent=['error']),
        Case('stopped by a signal with nothing said', args=args(), check=False, replies=[Reply(rc=143, stdout='')],
             expect=dict(failed=True, rc=143, msg='kxiscsi was stopped by signal 15')),
        Case('a stopped run keeps its steps', args=args(), check=False,
             replies=[failed(143, dict(message='attach did not end'), signal='SIGTERM', steps=['/sbin/iscsiadm -m node: exited 0'])],
             expect=dict(failed=True, signal='SIGTERM', steps=['/sbin/iscsiadm -m node: exited 0'])),
        # Regression: a failed attach's "changed": true and its actions were lost, and the play
        # reported changed: false for what the run had changed.
        Case('a failed attach that changed says so', args=with_chap(CHAP), check=False,
             replies=[failed(1, AUTH_ERROR, changed=True, actions=ACTIONS[:2], devices=[], sessions=[], maps=[])],
             expect=dict(failed=True, changed=True, actions=ACTIONS[:2], rc=1)),
        Case('a failed detach that changed says so', args=args(state='detached'), check=False,
             replies=[Reply(dict(ok=False, command='detach', changed=True, actions=['log off session 3'],
                                 error=dict(message='session 3 is still there'), removed=['/dev/sdb'], uses=[],
                                 left=['session 3']), rc=1)],
             expect=dict(failed=True, changed=True, actions=['log off session 3'], removed=['/dev/sdb'],
                         left=['session 3'])),
        Case('a failure that changed nothing says so', args=args(), check=False,
             replies=[failed(1, AUTH_ERROR, changed=False, actions=[])],
             expect=dict(failed=True, changed=False, actions=[])),
        Case('exit 0 that says not ok is a failure', args=args(), check=False,
             replies=[Reply(dict(ok=False, command='attach', error=dict(message='odd')), rc=0)],
             expect=dict(failed=True, msg='odd')),
        Case('exit 0 and no JSON is a failure', args=args(), check=False, replies=[Reply(rc=0, stdout='devices\n')],
             expect=dict(failed=True, msg='kxiscsi printed no JSON object')),
        Case('a kxiscsi without "changed" is too old for the collection', args=args(), check=False,
             replies=[Reply(dict(ok=True, command='attach', devices=['/dev/sdb']))],
             expect=dict(failed=True), message='older than the collection needs (1.2)'),
    ]

    def test_results(self):
        for row, scope in self.rows(self.ROWS):
            with scope:
                outcome = run_module(volume.main, row.args, row.replies, check_mode=row.check)
                for key, value in row.expect.items():
                    self.assertEqual(outcome.result.get(key), value, key)
                if not row.expect.get('failed'):
                    self.assertFalse(outcome.failed, outcome.result)
                for key in getattr(row, 'absent', []):
                    self.assertNotIn(key, outcome.result)
                if getattr(row, 'message', None):
                    self.assertIn(row.message, outcome.result['msg'])
                self.assertEqual(outcome.leaks(), [])

    def test_a_secret_that_kxiscsi_let_out_is_masked_by_ansible(self):
        # kxiscsi never says a secret; were one to, Ansible's no_log values still keep it out of
        # the result the play sees.
        error = dict(message='logon failed for password %s' % SENTINEL_CHAP)
        outcome = run_module(volume.main, with_chap(CHAP), [failed(1, error)])
        self.assertTrue(outcome.failed)
        self.assertEqual(outcome.leaks(raw=False), [])
        self.assertIn('********', outcome.result['msg'])

    def test_the_pipes_close_whatever_the_run_does(self):
        class Boom(Exception):
            pass
        raised = run_module(volume.main, with_chap(CHAP, MUTUAL, DISCOVERY), raises=Boom())
        refused = run_module(volume.main, with_chap(CHAP, MUTUAL, DISCOVERY), [failed(1, AUTH_ERROR)])
        self.assertIsInstance(raised.raised, Boom)
        for outcome in (raised, refused):
            files = outcome.runs[0].files.values()
            self.assertEqual(len(files), 2)
            for handed in files:
                self.assertTrue(handed.pipe)
                self.assertFalse(fd_open(handed.fd), 'the pipe is left open')


class DiffTest(TableTest):
    """Diff mode: the target's state before and after a real run, what kxiscsi did or would do."""

    def test_real_run_shows_state_before_and_after(self):
        outcome = run_module(volume.main, args(), [status(), attached(), status([SESSION], [RECORD])], diff=True)
        self.assertEqual([r.words() for r in outcome.runs], [['status', T], ['attach', P, T], ['status', T]])
        diff = outcome.result['diff']
        self.assertEqual(diff['before'], '')
        self.assertEqual(diff['after'], ('session 3 through 192.0.2.10:3260, LOGGED_IN\n'
                                         '  disk /dev/sdb (5:0:0:1)\n'
                                         'node record 192.0.2.10:3260,1 node.startup=automatic\n'))
        self.assertEqual(diff['prepared'], 'kxiscsi did:\n' + ''.join('  %s\n' % a for a in ACTIONS))

    def test_detach_shows_the_session_go_and_the_startup_change(self):
        before = status([SESSION], [RECORD])
        after = status([], [dict(RECORD, startup='manual')])
        outcome = run_module(volume.main, args(state='detached'), [before, detached(), after], diff=True)
        diff = outcome.result['diff']
        self.assertIn('session 3 through', diff['before'])
        self.assertEqual(diff['after'], 'node record 192.0.2.10:3260,1 node.startup=manual\n')

    def test_other_targets_are_not_in_the_diff(self):
        other = dict(SESSION, target='iqn.2026-12.com.example:other', sid=4)
        outcome = run_module(volume.main, args(), [status([other], [dict(RECORD, target=other['target'])]),
                                                   attached(changed=False, actions=[])], diff=True)
        self.assertEqual(outcome.result['diff']['before'], '')

    def test_no_change_reads_the_state_once(self):
        outcome = run_module(volume.main, args(), [status([SESSION], [RECORD]), attached(changed=False, actions=[])],
                             diff=True)
        diff = outcome.result['diff']
        self.assertEqual(len(outcome.runs), 2)
        self.assertEqual(diff['before'], diff['after'])
        self.assertEqual(diff['prepared'], '')

    def test_check_mode_shows_what_a_real_run_would_do_and_runs_only_the_check(self):
        outcome = run_module(volume.main, args(), [attached(check=True)], check_mode=True, diff=True)
        self.assertEqual([r.words() for r in outcome.runs], [['attach', '--check', P, T]])
        self.assertEqual(outcome.result['diff'], dict(prepared='kxiscsi would:\n' + ''.join('  %s\n' % a for a in ACTIONS)))

    def test_a_status_that_fails_says_so_in_the_diff(self):
        broken = failed(1, dict(message='cannot read sysfs'))
        outcome = run_module(volume.main, args(), [broken, attached(), broken], diff=True)
        self.assertFalse(outcome.failed)
        self.assertEqual(outcome.result['diff']['before'], '(kxiscsi status failed: cannot read sysfs)\n')

    def test_no_diff_asked_no_status_run(self):
        outcome = run_module(volume.main, args(), [attached()])
        self.assertEqual(len(outcome.runs), 1)
        self.assertNotIn('diff', outcome.result)


# A stand-in for kxiscsi that a killed module leaves running: it reads its secrets as kxiscsi does
# (the files it is named, its standard input), says what it read and its pid in the file
# $KXTEST_MARKER, and then works until it is killed.
STAND_IN = r'''
import json, os, sys, time
read = {}
for word in sys.argv[1:]:
    flag, sep, path = word.partition('=')
    if sep and flag.endswith('-file'):
        with open(path, 'rb') as f:
            read[flag] = f.read().decode('utf-8')
    if word.endswith('-stdin'):
        read[word] = sys.stdin.readline()
marker = os.environ['KXTEST_MARKER']
with open(marker + '.part', 'w') as f:
    json.dump(dict(pid=os.getpid(), read=read), f)
os.rename(marker + '.part', marker)
time.sleep(120)
'''


class KilledTest(TableTest):
    """A module killed while kxiscsi runs (a play stopped) leaves no secret on the disk: the secrets
    it hands kxiscsi live in pipes, never in files, at any moment of the run."""

    ROWS = [Case('SIGTERM', signal=signal.SIGTERM), Case('SIGINT', signal=signal.SIGINT),
            Case('SIGHUP', signal=signal.SIGHUP)]

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='kxiscsi-killed-')
        self.tmp = os.path.join(self.work, 'tmp')
        os.mkdir(self.tmp)
        self.stand_in = os.path.join(self.work, 'kxiscsi')
        with open(self.stand_in, 'w') as f:
            f.write('#!%s\n%s' % (sys.executable, STAND_IN))
        os.chmod(self.stand_in, 0o755)

    def tearDown(self):
        shutil.rmtree(self.work, True)

    def secrets_on_disk(self):
        """Every file under the module's TMPDIR and the work folder that holds a secret."""
        found = []
        for folder, dirs, files in os.walk(self.work):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, 'rb') as f:
                    text = f.read().decode('utf-8', 'replace')
                if path.endswith('marker'):
                    continue  # the stand-in's own account of what it read
                found.extend(path for secret in SENTINELS if secret in text)
        return found

    def test_a_killed_module_leaves_no_secret(self):
        for row, scope in self.rows(self.ROWS):
            with scope:
                marker = os.path.join(self.work, 'marker')
                if os.path.exists(marker):
                    os.unlink(marker)
                module_args = dict(portal=P, target=T, executable=self.stand_in)
                for pair in (CHAP, MUTUAL, DISCOVERY):
                    module_args.update(pair)
                env = dict(os.environ, PYTHONPATH=INSTALL_ROOT, TMPDIR=self.tmp, KXTEST_MARKER=marker)
                code = 'from ansible_collections.kxiscsi.storage.plugins.modules import volume; volume.main()'
                # The module's output into a file: the stand-in it leaves behind may hold a copy.
                output = os.path.join(self.work, 'output')
                with open(output, 'wb') as out:
                    # The arguments on its standard input, as Ansible hands them over: in no file.
                    module = subprocess.Popen([sys.executable, '-c', code], env=env, cwd=self.work,
                                              stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
                module.stdin.write(json.dumps(dict(ANSIBLE_MODULE_ARGS=module_args)).encode('utf-8'))
                module.stdin.close()
                stand_in = None
                try:
                    deadline = time.time() + 30
                    while not os.path.exists(marker) and module.poll() is None and time.time() < deadline:
                        time.sleep(0.05)
                    with open(output, 'rb') as f:
                        self.assertTrue(os.path.exists(marker), 'the stand-in never ran: %r' % f.read())
                    with open(marker) as f:
                        said = json.load(f)
                    stand_in = said['pid']
                    # kxiscsi got every secret, and while it runs none is in a file.
                    self.assertEqual(said['read'], {
                        '--chap-password-stdin': SENTINEL_CHAP + u'\n',
                        '--chap-password-in-file': SENTINEL_IN + u'\n',
                        '--discovery-chap-password-file': SENTINEL_DISCOVERY + u'\n'})
                    self.assertEqual(self.secrets_on_disk(), [])
                    module.send_signal(row.signal)
                    module.wait()
                    self.assertNotEqual(module.returncode, 0)
                    self.assertEqual(self.secrets_on_disk(), [])
                    self.assertEqual(os.listdir(self.tmp), [])
                finally:
                    if module.poll() is None:
                        module.kill()
                        module.wait()
                    if stand_in is not None:
                        try:
                            os.kill(stand_in, signal.SIGKILL)
                        except OSError:
                            pass
