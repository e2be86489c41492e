# -*- coding: utf-8 -*-
# kxiscsi.storage.info: `kxiscsi --json status` as the module's result, with health's status and
# the doctor's initiator name and findings.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

from kxtest import Case, Reply, TableTest, run_module

from ansible_collections.kxiscsi.storage.plugins.modules import info

T = 'iqn.2026-12.com.example:vol1'
SESSION = dict(sid=1, target=T, portal='192.0.2.10:3260', transport='tcp', state='LOGGED_IN', disks=[])
STACKED = dict(device='/dev/dm-0', kind='multipath', name='mpatha', path='/dev/mapper/mpatha',
               on=['/dev/sdb', '/dev/sdc'], held_by=[], mounts=['/srv/vol1'], swap=False)
RECORD = dict(target=T, portal='192.0.2.10:3260', tpgt=1, startup='manual')
STATUS = dict(ok=True, command='status', sessions=[SESSION], stacked=[STACKED], records=[RECORD])
VOLUME = dict(target=T, verdict='degraded', why='1 of 2 paths carries no I/O: /dev/sdc', paths=[], maps=[])
JUDGED = dict(STATUS, volumes=[VOLUME])
NAME = 'iqn.1994-05.com.redhat:5c1b2d3e4f5a'
FINDING = dict(check='fstab', verdict='critical', subject='/srv/vol1', target=T,
               text='/srv/vol1 (/etc/fstab line 12) has no _netdev', hint='add _netdev,nofail ...',
               hint_id='doctor-fstab-netdev', module_hint='add _netdev,nofail ...')
HEALTH_OK = Reply(dict(ok=True, command='health', status='OK', summary='1 healthy', volumes=[]))
HEALTH_DEGRADED = Reply(dict(ok=True, command='health', status='WARNING', summary='1 degraded (%s)' % T, volumes=[]),
                        rc=1)
DOCTOR_OK = Reply(dict(ok=True, command='doctor', status='OK', summary='5 ok', initiator_name=NAME,
                       initiator_names=[NAME], findings=[]))
DOCTOR_CRITICAL = Reply(dict(ok=True, command='doctor', status='CRITICAL', summary='1 critical (fstab)',
                             initiator_name=NAME, initiator_names=[NAME], findings=[FINDING]), rc=2)
# What an older kxiscsi or plug-in answers: a command it does not know (a usage error, no command
# in the reply), a plug-in without the function (exit 3).
NO_COMMAND = Reply(dict(ok=False, command=None, error=dict(message='unknown command doctor')), rc=2)
NO_FUNCTION = Reply(dict(ok=False, command='doctor', status='UNKNOWN',
                         error=dict(message='the plug-in has no KxExamineHost')), rc=3)


ALL = [['status'], ['health'], ['doctor']]
ONE = [['status', T], ['health', T], ['doctor', T]]


class InfoTest(TableTest):
    ROWS = [
        Case('the whole host', args={}, check=False, replies=[Reply(STATUS), HEALTH_OK, DOCTOR_OK], words=ALL,
             expect=dict(changed=False, sessions=[SESSION], stacked=[STACKED], records=[RECORD],
                         health=dict(status='OK', summary='1 healthy'), initiator_name=NAME,
                         initiator_names=[NAME], doctor='OK', findings=[])),
        Case('one target', args=dict(target=T), check=False, replies=[Reply(STATUS), HEALTH_OK, DOCTOR_OK],
             words=ONE, expect=dict(changed=False, sessions=[SESSION])),
        Case('check mode reads all the same, without --check', args=dict(iqn=T), check=True,
             replies=[Reply(STATUS), HEALTH_OK, DOCTOR_OK], words=ONE, expect=dict(changed=False, records=[RECORD])),
        Case('the verdicts, by target', args={}, check=False, replies=[Reply(JUDGED), HEALTH_DEGRADED, DOCTOR_OK],
             words=ALL, expect=dict(changed=False, volumes=[VOLUME], verdicts={T: 'degraded'})),
        # health's WARNING and the doctor's CRITICAL exit 1 and 2: answers, not failures.
        Case('a degraded volume and a critical finding are what it returns', args={}, check=False,
             replies=[Reply(JUDGED), HEALTH_DEGRADED, DOCTOR_CRITICAL], words=ALL,
             expect=dict(failed=None, changed=False, health=dict(status='WARNING', summary='1 degraded (%s)' % T),
                         doctor='CRITICAL', findings=[FINDING])),
        # An older plug-in judges nothing: no verdict is not "no volume", no finding not "all well".
        Case('no verdicts, health or findings from an older plug-in', args={}, check=False,
             replies=[Reply(STATUS), Reply(dict(ok=False, command='health', status='UNKNOWN'), rc=3), NO_FUNCTION],
             words=ALL, expect=dict(failed=None, volumes=None, verdicts=None, health=None, initiator_name=None,
                                    findings=None, doctor=None)),
        Case('a kxiscsi without doctor', args={}, check=False, replies=[Reply(STATUS), HEALTH_OK, NO_COMMAND],
             words=ALL, expect=dict(failed=None, health=dict(status='OK', summary='1 healthy'), findings=None)),
        Case('nothing there', args={}, check=False,
             replies=[Reply(dict(ok=True, command='status', sessions=[], stacked=[], records=[])), HEALTH_OK,
                      DOCTOR_OK],
             words=ALL, expect=dict(changed=False, sessions=[], stacked=[], records=[])),
        Case('a failure carries the explained error; nothing more is asked', args={}, check=False,
             replies=[Reply(dict(ok=False, command='status', error=dict(message='cannot read /sys', hint='mount it')),
                            rc=1)],
             words=[['status']], expect=dict(failed=True, rc=1, msg='cannot read /sys; next step: mount it',
                                             error=dict(message='cannot read /sys', hint='mount it'))),
    ]

    def test_status(self):
        for row, scope in self.rows(self.ROWS):
            with scope:
                outcome = run_module(info.main, row.args, row.replies, check_mode=row.check)
                self.assertEqual([run.words() for run in outcome.runs], row.words)
                for key, value in row.expect.items():
                    self.assertEqual(outcome.result.get(key), value, key)

    def test_a_target_read_as_an_option_is_refused(self):
        outcome = run_module(info.main, dict(target='--all'), [])
        self.assertTrue(outcome.failed)
        self.assertEqual(outcome.runs, [])
