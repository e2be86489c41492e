# -*- coding: utf-8 -*-
# kxiscsi.storage.info: `kxiscsi --json status` as the module's result.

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


class InfoTest(TableTest):
    ROWS = [
        Case('the whole host', args={}, check=False, replies=[Reply(STATUS)], words=['status'],
             expect=dict(changed=False, sessions=[SESSION], stacked=[STACKED], records=[RECORD])),
        Case('one target', args=dict(target=T), check=False, replies=[Reply(STATUS)], words=['status', T],
             expect=dict(changed=False, sessions=[SESSION])),
        Case('check mode reads all the same, without --check', args=dict(iqn=T), check=True,
             replies=[Reply(STATUS)], words=['status', T], expect=dict(changed=False, records=[RECORD])),
        Case('the verdicts, by target', args={}, check=False, replies=[Reply(JUDGED)], words=['status'],
             expect=dict(changed=False, volumes=[VOLUME], verdicts={T: 'degraded'})),
        # An older plug-in judges nothing: no verdict is not "no volume".
        Case('no verdicts from an older plug-in', args={}, check=False, replies=[Reply(STATUS)], words=['status'],
             expect=dict(volumes=None, verdicts=None)),
        Case('nothing there', args={}, check=False,
             replies=[Reply(dict(ok=True, command='status', sessions=[], stacked=[], records=[]))], words=['status'],
             expect=dict(changed=False, sessions=[], stacked=[], records=[])),
        Case('a failure carries the explained error', args={}, check=False,
             replies=[Reply(dict(ok=False, command='status', error=dict(message='cannot read /sys', hint='mount it')),
                            rc=1)],
             words=['status'], expect=dict(failed=True, rc=1, msg='cannot read /sys; next step: mount it',
                                           error=dict(message='cannot read /sys', hint='mount it'))),
    ]

    def test_status(self):
        for row, scope in self.rows(self.ROWS):
            with scope:
                outcome = run_module(info.main, row.args, row.replies, check_mode=row.check)
                self.assertEqual([run.words() for run in outcome.runs], [row.words])
                for key, value in row.expect.items():
                    self.assertEqual(outcome.result.get(key), value, key)

    def test_a_target_read_as_an_option_is_refused(self):
        outcome = run_module(info.main, dict(target='--all'), [])
        self.assertTrue(outcome.failed)
        self.assertEqual(outcome.runs, [])
