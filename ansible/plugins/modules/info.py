#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: KxISCSI maintainers

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: info
short_description: The host's iSCSI sessions, volumes, node records, health and doctor's findings
version_added: "1.0.0"
description:
  - Runs C(kxiscsi --json status) on the managed host and returns what it reports as the module's
    result, C(sessions), C(stacked), C(records), and with a plug-in of 1.3 each volume's paths and
    verdict (C(volumes), C(verdicts)). Changes nothing.
  - Then C(kxiscsi --json health) for the monitoring status of the host's volumes (C(health)),
    and C(kxiscsi --json doctor) for the initiator's name (C(initiator_name)) and what the
    doctor finds on the host and each volume (C(findings), C(doctor)). Where kxiscsi or its
    plug-in has no such command, those keys are left out; a health or doctor that finds something
    wrong does not fail the module, it is what they return.
options:
  target:
    description:
      - Only the sessions and node records of this target (IQN).
    type: str
    aliases: [iqn]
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
    details: The module changes nothing; it runs as it does otherwise.
  diff_mode:
    support: none
  platform:
    platforms: posix
notes:
  - The managed host needs the kxiscsi package, and the module needs root (C(become)) as the
    other does. The sessions and their disks come from sysfs, but open-iscsi's iscsiadm takes
    its node database's lock even to list the node records (it makes the lock's directory and
    file), which a user who is not root cannot. Without root the module fails; its result holds
    the sessions kxiscsi read, and no records.
  - The module runs on the managed host's Python 2.7, or 3.6 and later.
seealso:
  - module: kxiscsi.storage.volume
author:
  - KxISCSI maintainers
'''

EXAMPLES = r'''
- name: Every session and node record of the host
  kxiscsi.storage.info:
  register: iscsi

- name: The devices of every session's disks
  ansible.builtin.debug:
    msg: "{{ iscsi.sessions | map(attribute='disks') | flatten | map(attribute='device') | list }}"

- name: The node records of one target, and their node.startup
  kxiscsi.storage.info:
    target: iqn.2026-12.com.example:vol1
  register: vol1

- name: The target must come back at boot
  ansible.builtin.assert:
    that: vol1.records | selectattr('startup', 'ne', 'automatic') | list | length == 0

- name: No finding of the doctor is critical
  ansible.builtin.assert:
    that: iscsi.findings | selectattr('verdict', 'eq', 'critical') | list | length == 0
    fail_msg: "{{ iscsi.findings | selectattr('verdict', 'eq', 'critical') | map(attribute='text') | join('; ') }}"

- name: Every path of the volume carries I/O
  ansible.builtin.assert:
    that: vol1.verdicts[vol1_iqn] == 'healthy'
    fail_msg: "{{ vol1.volumes | map(attribute='why') | join('; ') }}"
  vars:
    vol1_iqn: iqn.2026-12.com.example:vol1
'''

RETURN = r'''
sessions:
  description: Every iSCSI session (only those of I(target) when it is given) with its disks.
  returned: success, and on a failure where kxiscsi read some (a part it could not read is left out)
  type: list
  elements: dict
  contains:
    sid:
      description: The session's number.
      type: int
    target:
      description: The target's name.
      type: str
    portal:
      description: The portal, C(ADDRESS:PORT) or C([IPV6]:PORT).
      type: str
    transport:
      description: The transport, C(tcp) or C(iser).
      type: str
    state:
      description: The session's state, C(LOGGED_IN) while it works.
      type: str
    disks:
      description: The session's disks, each with C(device), C(hctl), C(lun), C(size_bytes),
        C(state), C(held_by), C(mounts) and C(swap).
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
stacked:
  description: The partitions, multipath maps, partition maps and LVM volumes built on the disks,
    with what holds them and where they are mounted.
  returned: success, and on a failure where kxiscsi read some
  type: list
  elements: dict
  sample:
    - device: /dev/dm-0
      kind: multipath
      name: mpatha
      path: /dev/mapper/mpatha
      "on": [/dev/sdb, /dev/sdc]
      held_by: []
      mounts: [/srv/vol1]
      swap: false
records:
  description: The node records with their C(node.startup), C(iface) and C(conn_startup)
    (C(node.conn[0].startup), which the boot's logon takes as well; null where kxiscsi's plug-in
    is older than 1.3).
  returned: success
  type: list
  elements: dict
  sample:
    - target: iqn.2026-12.com.example:vol1
      portal: 192.0.2.10:3260
      tpgt: 1
      startup: automatic
      iface: default
      conn_startup: automatic
volumes:
  description: Each volume (a target with a session) judged by its paths, each a disk through one
    session. C(verdict) is C(healthy) (every path carries I/O), C(degraded) (some path does not),
    C(failed) (none does) or C(unknown) (the target presents no disk); C(why) says which paths do
    not and why; C(paths) (device, hctl, sid, portal, iface, session_state, disk_state, map,
    map_state, active) and C(maps) (name, device, path, active_paths, failed_paths, queueing).
  returned: success, where kxiscsi's plug-in is of 1.3 or later
  type: list
  elements: dict
  sample:
    - target: iqn.2026-12.com.example:vol1
      verdict: degraded
      why: "1 of 2 paths carries no I/O: /dev/sdc (session 4 FAILED, disk blocked)"
      paths:
        - device: /dev/sdb
          hctl: "5:0:0:1"
          sid: 3
          portal: 192.0.2.10:3260
          iface: default
          session_state: LOGGED_IN
          disk_state: running
          map: mpatha
          map_state: active
          active: true
      maps:
        - name: mpatha
          device: /dev/dm-0
          path: /dev/mapper/mpatha
          active_paths: 1
          failed_paths: 1
          queueing: false
verdicts:
  description: Each volume's verdict by its target, as C(volumes) has it.
  returned: success, where kxiscsi's plug-in is of 1.3 or later
  type: dict
  sample:
    iqn.2026-12.com.example:vol1: degraded
health:
  description: C(kxiscsi health)'s judgement of the volumes (only I(target)'s when it is given) as a
    monitoring check, C(status) (C(OK), C(WARNING), C(CRITICAL), C(UNKNOWN)) and C(summary); a
    target given that has no session is C(CRITICAL).
  returned: success, where kxiscsi has health (a plug-in of 1.3)
  type: dict
  sample:
    status: WARNING
    summary: 1 degraded (iqn.2026-12.com.example:vol1)
initiator_name:
  description: The name iscsid logs on with, the first InitiatorName of
    C(/etc/iscsi/initiatorname.iscsi); null where the file sets none. No two hosts may share it.
  returned: success, where kxiscsi has doctor
  type: str
  sample: iqn.1994-05.com.redhat:5c1b2d3e4f5a
initiator_names:
  description: Every InitiatorName the file sets, in its order (iscsid takes the first).
  returned: success, where kxiscsi has doctor
  type: list
  elements: str
doctor:
  description: The doctor's status over its findings, as C(health) words it (C(OK), C(WARNING),
    C(CRITICAL); C(UNKNOWN) where it could not examine the whole).
  returned: success, where kxiscsi has doctor
  type: str
  sample: WARNING
findings:
  description: What the doctor found on the host and each volume, each with C(check) (C(iscsid),
    C(iscsid-boot), C(boot-login), C(initiator-name), C(fstab), C(startup), C(multipath),
    C(timeout)), C(verdict) (C(ok), C(warning), C(critical)), C(subject), C(target) (null for the
    host's), C(text), and the next step C(hint), C(hint_id) and C(module_hint) (null where nothing
    is to be done).
  returned: success, where kxiscsi has doctor
  type: list
  elements: dict
  sample:
    - check: fstab
      verdict: critical
      subject: /srv/vol1
      target: iqn.2026-12.com.example:vol1
      text: /srv/vol1 (/etc/fstab line 12) has no _netdev
      hint: add _netdev,nofail to the options on line 12 of /etc/fstab (/srv/vol1), then systemctl daemon-reload
      hint_id: doctor-fstab-netdev
      module_hint: add _netdev,nofail to the options on line 12 of /etc/fstab (/srv/vol1), then systemctl daemon-reload
notes:
  description: What kxiscsi found on the way.
  returned: when kxiscsi gave any
  type: list
  elements: str
error:
  description: kxiscsi's explained error (message, and where there is one, code, name, meaning,
    hint, reason, log).
  returned: failure
  type: dict
rc:
  description: kxiscsi's exit status.
  returned: failure
  type: int
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kxiscsi.storage.plugins.module_utils.kxiscsi import (
    COMMON_ARGUMENT_SPEC,
    Runner,
    failure_result,
    value_problem,
)

ARGUMENT_SPEC = dict(
    target=dict(type='str', aliases=['iqn']),
)
ARGUMENT_SPEC.update(COMMON_ARGUMENT_SPEC)

MODULE_KWARGS = dict(
    argument_spec=ARGUMENT_SPEC,
    supports_check_mode=True,
)

FIELDS = ('sessions', 'stacked', 'records')
# Given by a plug-in of 1.3 only: absent is not "no volume".
JUDGED = ('volumes',)
# health and doctor exit as monitoring checks: 1 WARNING and 2 CRITICAL are answers, not failures.
MONITORING_ANSWERS = (0, 1, 2)


def judgement(runner, command, operands):
    """The reply of `kxiscsi --json COMMAND` where it judged, else None (a kxiscsi without the
    command, a plug-in without its function, a run that could not tell)."""
    answer = runner.run([command], operands)
    reply = answer.reply
    if answer.rc not in MONITORING_ANSWERS or not isinstance(reply, dict) or reply.get('command') != command:
        return None
    return reply


def main():
    module = AnsibleModule(**MODULE_KWARGS)
    target = module.params.get('target')
    operands = []
    if target is not None:
        problem = value_problem('target', target)
        if problem:
            module.fail_json(msg=problem)
        operands.append(target)
    answer = Runner(module).run(['status'], operands)
    if not answer.ok:
        module.fail_json(**failure_result(answer, FIELDS + JUDGED))
    result = dict(changed=False)
    for name in FIELDS:
        result[name] = answer.field(name, [])
    volumes = answer.field('volumes')
    if isinstance(volumes, list):
        result['volumes'] = volumes
        result['verdicts'] = dict((volume.get('target'), volume.get('verdict')) for volume in volumes
                                  if isinstance(volume, dict))
    notes = answer.field('notes') or []
    runner = Runner(module)
    health = judgement(runner, 'health', operands)
    if health is not None:
        result['health'] = dict(status=health.get('status'), summary=health.get('summary'))
    doctor = judgement(runner, 'doctor', operands)
    if doctor is not None:
        result['initiator_name'] = doctor.get('initiator_name')
        result['initiator_names'] = doctor.get('initiator_names') or []
        result['doctor'] = doctor.get('status')
        result['findings'] = doctor.get('findings') or []
        notes = notes + [note for note in doctor.get('notes') or [] if note not in notes]
    if notes:
        result['notes'] = notes
    module.exit_json(**result)


if __name__ == '__main__':
    main()
