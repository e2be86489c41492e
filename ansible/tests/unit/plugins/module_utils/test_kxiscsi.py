# -*- coding: utf-8 -*-
# The shared runner's readers: kxiscsi's JSON out of its stdout, the failure's one line, the
# secrets it refuses to hand over.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import unittest

from kxtest import Case, TableTest

from ansible_collections.kxiscsi.storage.plugins.module_utils.kxiscsi import (
    Answer, failure_message, parse_reply, secret_problem,
)


class ParseReplyTest(TableTest):
    ROWS = [
        Case('one object', stdout='{"ok": true, "command": "status"}\n', expect={'ok': True, 'command': 'status'}),
        Case('blank lines around it', stdout='\n\n{"ok": false}\n\n', expect={'ok': False}),
        Case('a stray line before the object', stdout='CHAP password: {"ok": true}\n', expect=None),
        Case('the object on its own line after another', stdout='noise\n{"ok": true}\n', expect={'ok': True}),
        Case('nothing', stdout='', expect=None),
        Case('not JSON', stdout='/dev/sdb\n', expect=None),
        Case('JSON that is no object', stdout='[1, 2]\n', expect=None),
    ]

    def test_parse(self):
        for row, scope in self.rows(self.ROWS):
            with scope:
                self.assertEqual(parse_reply(row.stdout), row.expect)


class FailureMessageTest(TableTest):
    ROWS = [
        Case('message alone', rc=1, stdout='{"ok": false, "error": {"message": "m"}}', stderr='', expect='m'),
        Case('message, reason, log and hint in that order', rc=1,
             stdout='{"ok": false, "error": {"message": "m", "reason": ["r1", "r2"], "log": ["l"], "hint": "h"}}',
             stderr='', expect='m; r1; r2; l; next step: h'),
        Case('no JSON: stderr\'s first line', rc=2, stdout='', stderr='\nkxiscsi: usage: x\nmore', expect='usage: x'),
        Case('no JSON, no stderr', rc=1, stdout='', stderr='', expect='kxiscsi exited with status 1'),
        Case('a signal', rc=130, stdout='', stderr='', expect='kxiscsi was stopped by signal 2'),
        Case('an error that is no object', rc=1, stdout='{"ok": false, "error": "x"}', stderr='e',
             expect='e'),
        Case('the next step in the modules\' words where kxiscsi gives them', rc=1,
             stdout='{"ok": false, "error": {"message": "m", "hint": "check them (--chap-user); a longer --wait may do", '
                    '"hint_id": "x", "module_hint": "check them (chap_user); a longer wait may do"}}',
             stderr='', expect='m; next step: check them (chap_user); a longer wait may do'),
        Case('regression: kxiscsi\'s words are not reworded (a flag of a hint without module words stays)', rc=1,
             stdout='{"ok": false, "error": {"message": "m", "hint": "run kxiscsi status -v --verbose; --wait"}}',
             stderr='', expect='m; next step: run kxiscsi status -v --verbose; --wait'),
    ]

    def test_message(self):
        for row, scope in self.rows(self.ROWS):
            with scope:
                self.assertEqual(failure_message(Answer(['kxiscsi'], row.rc, row.stdout, row.stderr)), row.expect)


class SecretProblemTest(TableTest):
    ROWS = [
        Case('plain', value=u'pa ss"word', expect=None),
        Case('not ASCII', value=u'p\u00e4ss', expect=None),
        Case('bytes', value=b'pass', expect=None),
        Case('empty', value=u'', expect='chap_password is empty'),
        Case('LF', value=u'a\nb', expect='chap_password holds a line break; kxiscsi takes a secret of one line'),
        Case('CR at the end', value=u'ab\r', expect='chap_password holds a line break; kxiscsi takes a secret of one line'),
        Case('NUL', value=u'a\x00b', expect='chap_password holds a NUL character'),
    ]

    def test_problem(self):
        for row, scope in self.rows(self.ROWS):
            with scope:
                self.assertEqual(secret_problem('chap_password', row.value), row.expect)


if __name__ == '__main__':
    unittest.main()
