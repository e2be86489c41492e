#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: KxISCSI maintainers

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: volume
short_description: Attach or detach an iSCSI volume through kxiscsi
version_added: "1.0.0"
description:
  - Attaches an iSCSI target's volume to the managed host (discovery where the host has no node
    record of it, logon, and a wait until its disks and multipath map are there) or detaches it
    (everything built on its disks taken away, then the logoff), by running C(kxiscsi --json attach)
    or C(kxiscsi --json detach) there. The module never runs C(iscsiadm) itself, so kxiscsi's host
    lock, quoting, secret handling, explained errors and safe detach hold for every host of a play.
  - A target that is attached already, or detached already, is no change; so is a second run
    with the same options.
  - A detach is refused, naming the device and what holds it, while a disk of the target or
    anything built on it is mounted, an active swap area or open; I(force) goes on regardless.
  - Secrets (the CHAP, mutual CHAP and discovery CHAP passwords) never reach a command line,
    the environment or a file. At most one goes to kxiscsi's standard input, every other one
    into a pipe of its own that kxiscsi reads as the file C(/dev/fd/N) when it starts, so that
    nothing of them is left on the host however the module ends, a killed play included.
  - A run that fails after it changed something (a logon made, then its wait for the disks given
    up) reports C(changed) and its I(actions) all the same.
options:
  portal:
    description:
      - The target portal, C(ADDRESS), C(ADDRESS:PORT) or C([IPV6]:PORT).
    type: str
    required: true
  target:
    description:
      - The target's name (IQN).
    type: str
    required: true
    aliases: [iqn]
  state:
    description:
      - C(attached) logs on (discovering I(portal) first where the host has no node record of the
        target there) and waits until the disks are there.
      - C(detached) takes the target's disks and what is built on them away and logs off.
    type: str
    choices: [attached, detached]
    default: attached
  all_portals:
    description:
      - Through every portal of the target's node records, not only I(portal).
    type: bool
    default: false
  iface:
    description:
      - The iface records to go through (C(iscsiadm -I NAME)); with several, the attach logs on
        through each pair of iface and portal.
      - Not given, iscsiadm's own choice.
    type: list
    elements: str
  chap_user:
    description:
      - The CHAP user name for the logon. Used with C(state=attached) only.
    type: str
  chap_password:
    description:
      - The CHAP password for the logon, one line of text. Used with C(state=attached) only.
    type: str
  chap_user_in:
    description:
      - Mutual CHAP, the target's own account (C(node.session.auth.username_in)). Needs
        I(chap_user). Used with C(state=attached) only.
    type: str
  chap_password_in:
    description:
      - The mutual CHAP password. Used with C(state=attached) only.
    type: str
  discovery_chap_user:
    description:
      - The CHAP user name for the sendtargets discovery of I(portal). Used with
        C(state=attached) only.
    type: str
  discovery_chap_password:
    description:
      - The discovery CHAP password. Used with C(state=attached) only.
    type: str
  startup:
    description:
      - What becomes of C(node.startup) of the records logged on or off through.
      - C(automatic) brings the volume back at boot, C(manual) leaves that to an explicit logon,
        C(keep) leaves the setting as it is.
      - Not given, kxiscsi's default, C(automatic) for an attach and C(manual) for a detach.
    type: str
    choices: [automatic, manual, keep]
  wait:
    description:
      - Seconds without progress after which the attach gives up waiting for the disks and the
        multipath map, or the detach for the disks to go (0 to 3600).
      - Not given, kxiscsi's default of 30 seconds.
    type: int
  delete_record:
    description:
      - After the detach, delete the target's node records too. Used with C(state=detached) only.
    type: bool
    default: false
  force:
    description:
      - Detach even where something uses the disks, and go on past a step that fails. This may
        lose data. Used with C(state=detached) only.
    type: bool
    default: false
  executable:
    description:
      - The kxiscsi program; not given, C(kxiscsi) on the host's PATH.
    type: path
  config:
    description:
      - kxiscsi's configuration file (C(kxiscsi --config)); not given, its own default.
    type: path
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details: Runs C(kxiscsi --check), which changes nothing and says what a real run would change.
  diff_mode:
    support: full
    details: >-
      Shows the target's sessions and node records with C(node.startup) before and after the run,
      and the changes, or in check mode the changes a real run would make.
  platform:
    platforms: posix
notes:
  - The managed host needs the kxiscsi package and runs the module as root (C(become)).
  - The module runs on the managed host's Python 2.7, or 3.6 and later.
requirements:
  - kxiscsi with C(--check) and C("changed") in its JSON
seealso:
  - module: kxiscsi.storage.info
author:
  - KxISCSI maintainers
'''

EXAMPLES = r'''
- name: Attach a volume with CHAP; it comes back at boot
  kxiscsi.storage.volume:
    portal: 192.0.2.10
    target: iqn.2026-12.com.example:vol1
    chap_user: "{{ chap_user }}"
    chap_password: "{{ chap_password }}"
    startup: automatic
  register: vol1

- name: The device to use
  ansible.builtin.debug:
    msg: "{{ vol1.devices[0] }}"

- name: Attach through every portal of the target, with mutual CHAP
  kxiscsi.storage.volume:
    portal: 192.0.2.10
    target: iqn.2026-12.com.example:vol2
    all_portals: true
    chap_user: "{{ chap_user }}"
    chap_password: "{{ chap_password }}"
    chap_user_in: "{{ target_user }}"
    chap_password_in: "{{ target_password }}"
    wait: 60

- name: What an attach would change, without changing anything
  kxiscsi.storage.volume:
    portal: 192.0.2.10
    target: iqn.2026-12.com.example:vol3
  check_mode: true
  register: would

- name: Detach it and delete its node records
  kxiscsi.storage.volume:
    portal: 192.0.2.10
    target: iqn.2026-12.com.example:vol1
    state: detached
    delete_record: true
'''

RETURN = r'''
actions:
  description: Each change made, in order (in check mode, each change a real run would make); of a
    failed run, the changes it made before it failed.
  returned: always, but where kxiscsi did not run or is too old to tell
  type: list
  elements: str
  sample:
    - discover 192.0.2.10:3260
    - log on to iqn.2026-12.com.example:vol1 through 192.0.2.10:3260 (iface default)
    - set node.startup automatic on iqn.2026-12.com.example:vol1 at 192.0.2.10:3260
notes:
  description: What kxiscsi found or did on the way.
  returned: when kxiscsi gave any
  type: list
  elements: str
  sample:
    - target iqn.2026-12.com.example:vol1 is not attached
devices:
  description: The devices the host uses, each multipath map and each disk no map holds.
  returned: success, when I(state=attached)
  type: list
  elements: str
  sample: [/dev/mapper/mpatha]
sessions:
  description: The target's sessions with their disks (in check mode, those there now).
  returned: success, when I(state=attached)
  type: list
  elements: dict
  sample:
    - sid: 3
      target: iqn.2026-12.com.example:vol1
      portal: 192.0.2.10:3260
      transport: tcp
      state: LOGGED_IN
      disks:
        - device: /dev/sdb
          hctl: "5:0:0:1"
          lun: 1
          size_bytes: 17179869184
          state: running
          held_by: [/dev/dm-0]
          mounts: []
          swap: false
maps:
  description: The multipath maps and other devices stacked on the target's disks.
  returned: success, when I(state=attached)
  type: list
  elements: dict
  sample:
    - device: /dev/dm-0
      kind: multipath
      name: mpatha
      path: /dev/mapper/mpatha
      "on": [/dev/sdb, /dev/sdc]
      held_by: []
      mounts: []
      swap: false
records:
  description: The node records logged on through, with C(node.startup) as it now is.
  returned: success, when I(state=attached)
  type: list
  elements: dict
  sample:
    - target: iqn.2026-12.com.example:vol1
      portal: 192.0.2.10:3260
      tpgt: 1
      startup: automatic
removed:
  description: What the detach took away, from the top of the stack down.
  returned: when I(state=detached)
  type: list
  elements: str
  sample: [/dev/mapper/mpatha, /dev/sdb, session 3]
uses:
  description: Why a detach was refused, one entry per device and what uses it.
  returned: when I(state=detached)
  type: list
  elements: dict
  sample:
    - device: /dev/mapper/mpatha
      use: mounted
      by: /srv/vol1
left:
  description: What a failed detach left behind.
  returned: when I(state=detached)
  type: list
  elements: str
  sample: []
error:
  description:
    - kxiscsi's explained error. C(code), C(name) and C(meaning) are there where a tool's exit
      status is the reason; each key is left out when it has nothing.
  returned: failure
  type: dict
  contains:
    message:
      description: What failed.
      type: str
      sample: logon to target iqn.2026-12.com.example:vol1 through portal 192.0.2.10 failed
    code:
      description: iscsiadm's exit status.
      type: int
      sample: 24
    name:
      description: The exit status's name in open-iscsi's table.
      type: str
      sample: ISCSI_ERR_LOGIN_AUTH_FAILED
    meaning:
      description: What the exit status means.
      type: str
      sample: iSCSI login failed due to authorization failure
    hint:
      description: The next step, in kxiscsi's words (its commands and flags).
      type: str
      sample: check the CHAP user name and password (--chap-user, --chap-password-file) against the target's account for this initiator
    hint_id:
      description: The next step's row in kxiscsi's table of next steps; absent where the plug-in names none.
      type: str
      sample: iscsiadm-24
    module_hint:
      description: The next step in the modules' words (their options for kxiscsi's flags), where they differ from hint; the failure's msg uses it.
      type: str
      sample: check the CHAP user name and password (chap_user, chap_password) against the target's account for this initiator
    reason:
      description: The lines that say why, after the message.
      type: list
      elements: str
    log:
      description: The plug-in's failure lines, where they are all there is to say why.
      type: list
      elements: str
rc:
  description: kxiscsi's exit status (1 failed, 2 usage, 3 plug-in unavailable, 128+N signal N).
  returned: failure
  type: int
  sample: 1
cmd:
  description: kxiscsi's command line, which holds no secret.
  returned: failure
  type: list
  elements: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kxiscsi.storage.plugins.module_utils.kxiscsi import (
    COMMON_ARGUMENT_SPEC,
    Runner,
    failure_result,
    secret_problem,
    value_problem,
)

ARGUMENT_SPEC = dict(
    portal=dict(type='str', required=True),
    target=dict(type='str', required=True, aliases=['iqn']),
    state=dict(type='str', default='attached', choices=['attached', 'detached']),
    all_portals=dict(type='bool', default=False),
    iface=dict(type='list', elements='str'),
    chap_user=dict(type='str'),
    chap_password=dict(type='str', no_log=True),
    chap_user_in=dict(type='str'),
    chap_password_in=dict(type='str', no_log=True),
    discovery_chap_user=dict(type='str'),
    discovery_chap_password=dict(type='str', no_log=True),
    startup=dict(type='str', choices=['automatic', 'manual', 'keep']),
    wait=dict(type='int'),
    delete_record=dict(type='bool', default=False),
    force=dict(type='bool', default=False),
)
ARGUMENT_SPEC.update(COMMON_ARGUMENT_SPEC)

MODULE_KWARGS = dict(
    argument_spec=ARGUMENT_SPEC,
    required_together=[
        ['chap_user', 'chap_password'],
        ['chap_user_in', 'chap_password_in'],
        ['discovery_chap_user', 'discovery_chap_password'],
    ],
    required_by=dict(chap_user_in='chap_user'),
    supports_check_mode=True,
)

# The CHAP pairs in the order their passwords are handed over: the first one given goes to
# kxiscsi's standard input, the others into files. (user option, password option, kxiscsi's
# user flag, the stem of its password flags)
CHAP_PAIRS = (
    ('chap_user', 'chap_password', '--chap-user', '--chap-password'),
    ('chap_user_in', 'chap_password_in', '--chap-user-in', '--chap-password-in'),
    ('discovery_chap_user', 'discovery_chap_password', '--discovery-chap-user', '--discovery-chap-password'),
)

# What the reply of each command carries besides ok, changed, actions and notes.
ATTACH_FIELDS = ('devices', 'sessions', 'maps', 'records')
DETACH_FIELDS = ('removed', 'uses', 'left')


def problems(params):
    """What in the options kxiscsi could not be handed, each naming the option, never a secret."""
    found = []
    for name in ('portal', 'target', 'chap_user', 'chap_user_in', 'discovery_chap_user'):
        if params.get(name) is not None:
            found.append(value_problem(name, params[name]))
    for name in params.get('iface') or []:
        found.append(value_problem('iface', name))
    if params['state'] == 'attached':
        for user, password, user_flag, password_flag in CHAP_PAIRS:
            if params.get(password) is not None:
                found.append(secret_problem(password, params[password]))
    return [problem for problem in found if problem]


def command(params, check_mode):
    """kxiscsi's words after its global options for these options (its operands last), the secret
    for its standard input ((flag, secret) or None) and those for files ([(flag, secret)])."""
    attach = params['state'] == 'attached'
    words = ['attach' if attach else 'detach']
    if params['all_portals']:
        words.append('--all-portals')
    for name in params.get('iface') or []:
        words.append('--iface=' + name)
    if params.get('startup'):
        words.append('--startup=' + params['startup'])
    if params.get('wait') is not None:
        words.append('--wait=%d' % params['wait'])
    stdin_secret = None
    file_secrets = []
    if attach:
        for user, password, user_flag, password_flag in CHAP_PAIRS:
            if params.get(user) is None:
                continue
            words.append('%s=%s' % (user_flag, params[user]))
            if stdin_secret is None:
                stdin_secret = (password_flag + '-stdin', params[password])
            else:
                file_secrets.append((password_flag + '-file', params[password]))
    else:
        if params['delete_record']:
            words.append('--delete')
        if params['force']:
            words.append('--force')
    if check_mode:
        words.append('--check')
    return words, stdin_secret, file_secrets


def state_text(answer, target):
    """The target's sessions, their disks and its node records with node.startup, one per line,
    from a reply of `kxiscsi --json status`."""
    if not answer.ok:
        return '(kxiscsi status failed: %s)\n' % failure_result(answer)['msg']
    lines = []
    for session in answer.field('sessions', []):
        if session.get('target') != target:
            continue
        lines.append('session %s through %s, %s' % (session.get('sid'), session.get('portal'), session.get('state')))
        for disk in session.get('disks') or []:
            lines.append('  disk %s (%s)' % (disk.get('device'), disk.get('hctl')))
    for record in answer.field('records', []):
        if record.get('target') != target:
            continue
        startup = record.get('startup') or '-'
        lines.append('node record %s,%s node.startup=%s' % (record.get('portal'), record.get('tpgt'), startup))
    return ''.join(line + '\n' for line in lines)


def actions_text(actions, check_mode):
    if not actions:
        return ''
    head = 'kxiscsi would:' if check_mode else 'kxiscsi did:'
    return head + '\n' + ''.join('  %s\n' % action for action in actions)


def main():
    module = AnsibleModule(**MODULE_KWARGS)
    params = module.params
    found = problems(params)
    if found:
        module.fail_json(msg='; '.join(found))

    runner = Runner(module)
    attach = params['state'] == 'attached'
    fields = ATTACH_FIELDS if attach else DETACH_FIELDS
    target = params['target']

    # The diff of a real run is the target's state read before and after it; check mode has only
    # kxiscsi's word of what it would change.
    before = None
    if module._diff and not module.check_mode:
        before = state_text(runner.run(['status'], [target]), target)

    words, stdin_secret, file_secrets = command(params, module.check_mode)
    answer = runner.run(words, (params['portal'], target), stdin_secret, file_secrets)
    if not answer.ok:
        module.fail_json(**failure_result(answer, fields))
    if not isinstance(answer.reply.get('changed'), bool):
        module.fail_json(msg='kxiscsi %s gave no "changed" in its answer: kxiscsi or its plug-in on this host is '
                             'older than the collection needs (1.2)' % words[0], rc=answer.rc, cmd=answer.argv)

    result = dict(changed=answer.reply['changed'], actions=answer.field('actions', []))
    notes = answer.field('notes')
    if notes:
        result['notes'] = notes
    for name in fields:
        result[name] = answer.field(name, [])

    if module._diff and module.check_mode:
        result['diff'] = dict(prepared=actions_text(result['actions'], True))
    elif module._diff:
        header = 'sessions and node records of %s' % target
        after = state_text(runner.run(['status'], [target]), target) if result['changed'] else before
        result['diff'] = dict(before=before, after=after, before_header=header, after_header=header,
                              prepared=actions_text(result['actions'], False))
    module.exit_json(**result)


if __name__ == '__main__':
    main()
