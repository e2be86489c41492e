# The lab's ansible group, sourced by scenarios.sh: one run of ansible-playbook (connection
# local, the collection kxiscsi.storage as the build installed it) with README's fleet playbook
# as written and the lab's checks after it (fleet-checks.yml): attach with CHAP (changed), attach
# again (not changed), a second target in check mode (changed, and no session, no record), a
# wrong password (the explained error), mutual CHAP, a detach refused while mounted, detach
# (changed), detach again (not changed). Then the whole -vvv output, the ANSIBLE_LOG_PATH file and
# what reached /dev/log are searched for every password. Last README's fleet check: it passes on
# the lab's one host, and fails on an inventory of two hosts that share its initiator name (a
# cloned machine), naming both.

FLEET_TID_A=60
FLEET_TID_B=61
IQN_FLEET_A=iqn.2026-01.lab.kxiscsi:fleet-a
IQN_FLEET_B=iqn.2026-01.lab.kxiscsi:fleet-b
FLEET_USER='fleet user'
FLEET_USER_IN='fleet target'
# The sentinels the search looks for: a quote, blanks, nothing a shell or YAML leaves as it is.
FLEET_PASS_A='kx-fleet-A "chap" 7q'
FLEET_PASS_B='kx-fleet-B chap 8r'
FLEET_PASS_IN='kx-fleet-B target 9s'
FLEET_WRONG='kx-fleet-wrong 0t'

# The Python the modules run under: a managed host's oldest where this machine has one (the
# guest shares its root, pyenv's versions included), else the system's.
fleet_python() {
  local v p
  for v in 2.7 3.6; do
    for p in "/usr/bin/python$v" "${PYENV_ROOT:-/root/.pyenv}"/versions/"$v".*/bin/"python$v"; do
      if [ -x "$p" ] && [ "$("$p" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$v" ]; then
        echo "$p"
        return
      fi
    done
  done
  echo /usr/bin/python3
}

# fleet_ready: what the run needs, each missing piece a skip with its reason.
fleet_ready() {
  if ! command -v ansible-playbook >/dev/null; then
    skip fleet-ready "ansible-core is not installed on this machine (Debian package ansible-core)"
    return 1
  fi
  if [ ! -f "$FLEET_COLLECTIONS/ansible_collections/kxiscsi/storage/MANIFEST.json" ]; then
    skip fleet-ready "the build has no collection in $FLEET_COLLECTIONS (the target ansible_collection needs ansible-galaxy)"
    return 1
  fi
  local c
  for c in attach detach status; do
    if ! kx_has $c; then
      skip fleet-ready "kxiscsi has no $c command yet"
      return 1
    fi
  done
  if ! timeout -k 5 30 kxiscsi attach --help 2>/dev/null | grep -q -- '--check'; then
    skip fleet-ready "kxiscsi attach has no --check yet, which the collection's check mode runs"
    return 1
  fi
  if [ ! -f "$LAB/README.md" ] ||
      ! awk '/<!-- the fleet playbook/ { f = 1; next } f && /^```yaml/ { i = 1; next } i && /^```/ { exit } i { print }' \
        "$LAB/README.md" >"$FLEET_DIR/fleet.yml" || [ ! -s "$FLEET_DIR/fleet.yml" ]; then
    fail fleet-ready "README.md has no fleet playbook"
    return 1
  fi
  return 0
}

# What reaches /dev/log while the playbook runs (the modules log their invocation there), in a
# file: a datagram socket in its place, as syslog would have.
devlog_start() {
  rm -f /dev/log
  python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
with open(sys.argv[2], "ab", buffering=0) as out:
    while True:
        out.write(s.recv(65536) + b"\n")
' /dev/log "$1" &
  DEVLOG_PID=$!
  wait_until 20 test -S /dev/log
}

devlog_stop() {
  [ -n "${DEVLOG_PID:-}" ] && kill "$DEVLOG_PID" 2>/dev/null && wait "$DEVLOG_PID" 2>/dev/null
  DEVLOG_PID=""
  rm -f /dev/log
}

# jr FILTER: a value of the results file.
jr() { jq -r "$1" "$FLEET_OUT/results.json" 2>/dev/null; }

fleet_judge() {
  local r=$FLEET_OUT/results.json
  if [ ! -s "$r" ]; then
    fail fleet-results "the playbook wrote no results (exit $FLEET_RC); its output: $(grep -E '^(fatal|ERROR)' "$FLEET_OUT/playbook.out" | head -c 600)"
    return
  fi
  if [ "$(jr '.attach.changed')" = true ] && [ "$(jr '.attach.failed // false')" = false ] &&
      [ "$(jr '.after_attach')" = "1 1" ]; then
    pass fleet-attach "README's playbook attached $IQN_FLEET_A with CHAP: changed, one session and one node record, device $(jr '.attach.devices[0]')"
  else
    fail fleet-attach "changed $(jr '.attach.changed'), msg '$(jr '.attach.msg // ""')', sessions and records '$(jr '.after_attach')'"
  fi
  expect_eq fleet-startup "node.startup of the record it logged on through, as iscsiadm has it" "$(jr '.startup')" automatic
  if [ "$(jr '.mounted')" = "$(jr '.attach.devices[0] // "none"')" ]; then
    pass fleet-mount "README's playbook made a file system and mounted $(jr '.mounted') on $FLEET_MNT by its fstab line"
  else
    fail fleet-mount "mounted '$(jr '.mounted')', device '$(jr '.attach.devices[0]')'"
  fi
  if [ "$(jr '.info_attached.sessions | length')" = 1 ] &&
      [ "$(jr '.info_attached.sessions[0].target')" = $IQN_FLEET_A ] && [ "$(jr '.info_attached.changed')" = false ]; then
    pass fleet-info "kxiscsi.storage.info returns the one session of $IQN_FLEET_A and $(jr '.info_attached.records | length') record(s)"
  else
    fail fleet-info "info: $(jr '.info_attached | tostring' | head -c 300)"
  fi
  if [ "$(jr '.attach_again.changed')" = false ] && [ "$(jr '.attach_again.failed // false')" = false ]; then
    pass fleet-attach-again "the same attach again: changed false"
  else
    fail fleet-attach-again "changed $(jr '.attach_again.changed'), msg '$(jr '.attach_again.msg // ""')'"
  fi
  if [ "$(jr '.attach_check.changed')" = true ] && [ "$(jr '.attach_check.failed // false')" = false ] &&
      [ "$(jr '.after_check')" = "0 0" ]; then
    pass fleet-check-mode "check mode on $IQN_FLEET_B through $PORTAL_B: changed reported ($(jr '.attach_check.actions | length') actions), no session and no node record made"
  else
    fail fleet-check-mode "changed $(jr '.attach_check.changed'), msg '$(jr '.attach_check.msg // ""')', sessions and records after it '$(jr '.after_check')'"
  fi
  if [ "$(jr '.attach_check.diff.prepared // "" | length > 0')" = true ]; then
    pass fleet-check-diff "--diff in check mode shows what a real run would do: $(jr '.attach_check.diff.prepared' | tr '\n' ' ' | head -c 200)"
  else
    fail fleet-check-diff "no prepared diff in check mode: $(jr '.attach_check.diff | tostring' | head -c 200)"
  fi
  if [ "$(jr '.attach_wrong.failed')" = true ] && [ "$(jr '.attach_wrong.error.code')" = 24 ] &&
      [ -n "$(jr '.attach_wrong.error.hint // empty')" ]; then
    pass fleet-wrong-password "a wrong password fails with kxiscsi's explained error $(jr '.attach_wrong.error.code') $(jr '.attach_wrong.error.name'): $(jr '.attach_wrong.msg')"
  else
    fail fleet-wrong-password "failed $(jr '.attach_wrong.failed'), error $(jr '.attach_wrong.error | tostring' | head -c 300)"
  fi
  # A session that the wrong password had left would make this attach no change.
  if [ "$(jr '.attach_mutual.changed')" = true ] && [ "$(jr '.after_mutual' | cut -d' ' -f1)" = 1 ]; then
    pass fleet-mutual-chap "after the refused logon, mutual CHAP (the target's password through a pipe) attached $IQN_FLEET_B: one session"
  else
    fail fleet-mutual-chap "changed $(jr '.attach_mutual.changed'), msg '$(jr '.attach_mutual.msg // ""')', sessions and records '$(jr '.after_mutual')'"
  fi
  if [ "$(jr '.detach_mounted.failed')" = true ] && [ "$(jr '.detach_mounted.uses | map(.use) | index("mounted") != null')" = true ]; then
    pass fleet-detach-refused "a detach of the mounted volume is refused: $(jr '.detach_mounted.msg' | head -c 200)"
  else
    fail fleet-detach-refused "failed $(jr '.detach_mounted.failed'), uses $(jr '.detach_mounted.uses | tostring' | head -c 200)"
  fi
  if [ "$(jr '.detach.changed')" = true ] && [ "$(jr '.detach.failed // false')" = false ] && [ "$(jr '.after_detach')" = "0 0" ]; then
    pass fleet-detach "unmounted, its fstab line gone, detached: changed, no session and no node record left"
  else
    fail fleet-detach "changed $(jr '.detach.changed'), msg '$(jr '.detach.msg // ""')', sessions and records after it '$(jr '.after_detach')'"
  fi
  if [ "$(jr '.detach_again.changed')" = false ] && [ "$(jr '.detach_again.failed // false')" = false ]; then
    pass fleet-detach-again "the same detach again: changed false"
  else
    fail fleet-detach-again "changed $(jr '.detach_again.changed'), msg '$(jr '.detach_again.msg // ""')'"
  fi
}

fleet_no_secret() {
  local where=("$FLEET_OUT/playbook.out" "$FLEET_OUT/ansible.log" "$FLEET_OUT/devlog.txt" "$FLEET_OUT/results.json")
  local f missing=""
  for f in "${where[@]:0:3}"; do [ -s "$f" ] || missing+=" ${f##*/}"; done
  if [ -n "$missing" ]; then
    fail fleet-logs "nothing to search in:$missing"
  else
    pass fleet-logs "-vvv output $(wc -l <"${where[0]}") lines, ANSIBLE_LOG_PATH $(wc -l <"${where[1]}") lines, /dev/log $(grep -c 'Invoked with' "${where[2]}") module invocations"
  fi
  local hits
  hits=$(grep -lF -e "$FLEET_PASS_A" -e "$FLEET_PASS_B" -e "$FLEET_PASS_IN" -e "$FLEET_WRONG" "${where[@]}" 2>/dev/null)
  if [ -z "$hits" ]; then
    pass fleet-no-secret "none of the four passwords in the -vvv output, the ANSIBLE_LOG_PATH file, /dev/log or the results"
  else
    fail fleet-no-secret "a password appears in: $hits"
  fi
}

# fleet_check_run NAME HOSTS...: README's fleet check against an inventory of HOSTS, each the
# guest itself (connection local), and so each with the guest's initiator name; leaves
# FLEET_CHECK_RC and its output in $FLEET_OUT/check-NAME.out.
fleet_check_run() {
  local name=$1 h python
  shift
  python=$(fleet_python)
  {
    echo '[storage_clients]'
    for h in "$@"; do
      echo "$h ansible_connection=local ansible_become=false ansible_python_interpreter=$python"
    done
  } >"$FLEET_DIR/inventory-$name"
  say ""
  say "   # README's fleet check on $*"
  say "   \$ ansible-playbook -i inventory-$name fleet-check.yml"
  (cd "$FLEET_DIR" && LC_ALL=C.UTF-8 HOME=$FLEET_DIR/home ANSIBLE_LOCAL_TEMP=$FLEET_DIR/local ANSIBLE_REMOTE_TEMP=$FLEET_DIR/remote \
    ANSIBLE_COLLECTIONS_PATH=$FLEET_COLLECTIONS ANSIBLE_NOCOLOR=1 ANSIBLE_PIPELINING=true ANSIBLE_RETRY_FILES_ENABLED=false \
    ANSIBLE_LOCALHOST_WARNING=false ANSIBLE_INVENTORY_UNPARSED_WARNING=false \
    timeout -k 10 600 ansible-playbook -i "inventory-$name" fleet-check.yml </dev/null >"$FLEET_OUT/check-$name.out" 2>&1)
  FLEET_CHECK_RC=$?
  grep -E '^(PLAY|TASK|ok:|changed:|skipping:|fatal:|failed:|[a-z]+ +: ok=)' "$FLEET_OUT/check-$name.out" |
    sed 's/ => .*//; s/^/     /' >>"$TRANSCRIPT"
  say "     (exit status $FLEET_CHECK_RC)"
}

fleet_check() {
  if ! awk '/<!-- the fleet check/ { f = 1; next } f && /^```yaml/ { i = 1; next } i && /^```/ { exit } i { print }' \
      "$LAB/README.md" >"$FLEET_DIR/fleet-check.yml" || [ ! -s "$FLEET_DIR/fleet-check.yml" ]; then
    fail fleet-check-ready "README.md has no fleet check"
    return
  fi
  if ! kx_has doctor; then
    skip fleet-check "kxiscsi has no doctor command yet, whose initiator name the check compares"
    return
  fi
  fleet_check_run one localhost
  if [ "$FLEET_CHECK_RC" = 0 ]; then
    pass fleet-check-one "README's fleet check passes on the lab's one host: no volume degraded, its initiator name its own"
  else
    fail fleet-check-one "exit $FLEET_CHECK_RC: $(grep -E '^(fatal|failed)' "$FLEET_OUT/check-one.out" | head -c 400)"
  fi
  # Two inventory names for the one guest: one initiator name on two hosts, as a clone has it.
  fleet_check_run clone localhost clone
  local said
  said=$(grep -o 'initiator name [^ ]* is that of [^"]*' "$FLEET_OUT/check-clone.out" | head -n 1)
  if [ "$FLEET_CHECK_RC" != 0 ] && [[ $said == *"is that of localhost, clone"* ]]; then
    pass fleet-check-clone "a cloned initiator name fails the check (exit $FLEET_CHECK_RC): $said"
  else
    fail fleet-check-clone "exit $FLEET_CHECK_RC, said '$said': $(grep -E '^(fatal|failed)' "$FLEET_OUT/check-clone.out" | head -c 400)"
  fi
}

ansible_fleet() {
  scenario "Across a fleet: Ansible" \
    "README's playbook and the lab's checks in one ansible-playbook run: kxiscsi.storage drives kxiscsi."
  FLEET_DIR=/tmp/kxansible
  FLEET_OUT=$OUT/ansible
  # Where the build installed the collection (the target ansible_collection).
  FLEET_COLLECTIONS=$BUILD/ansible/collections
  FLEET_MNT=$FLEET_DIR/mnt
  rm -rf "$FLEET_DIR"
  mkdir -p "$FLEET_DIR"/{home,local,remote} "$FLEET_OUT"
  chmod 700 "$FLEET_DIR"
  clean_slate
  fleet_ready || return
  ensure_target $FLEET_TID_A $IQN_FLEET_A "$STATE/fleet-a.img" &&
    ensure_target $FLEET_TID_B $IQN_FLEET_B "$STATE/fleet-b.img" || {
      fail fleet-setup "tgtadm could not create the fleet's targets"
      return
    }
  tgt --op new --mode account --user "$FLEET_USER" --password "$FLEET_PASS_A" >/dev/null 2>&1
  tgt --op new --mode account --user "$FLEET_USER_IN" --password "$FLEET_PASS_IN" >/dev/null 2>&1
  # Each target its own account: one account's password serves every target it is bound to.
  tgt --op bind --mode account --tid $FLEET_TID_A --user "$FLEET_USER" >/dev/null 2>&1
  tgt --op new --mode account --user "$FLEET_USER-b" --password "$FLEET_PASS_B" >/dev/null 2>&1
  tgt --op bind --mode account --tid $FLEET_TID_B --user "$FLEET_USER-b" >/dev/null 2>&1
  tgt --op bind --mode account --tid $FLEET_TID_B --user "$FLEET_USER_IN" --outgoing >/dev/null 2>&1

  local python
  python=$(fleet_python)
  printf '[storage_clients]\nlocalhost ansible_connection=local ansible_become=false ansible_python_interpreter=%s\n' \
    "$python" >"$FLEET_DIR/inventory"
  # The passwords go in as extra variables from a file of mode 0600, never on a command line.
  (umask 077 && jq -n --arg portal $PORTAL --arg portal_b $PORTAL_B --arg a $IQN_FLEET_A --arg b $IQN_FLEET_B --arg mnt "$FLEET_MNT" \
    --arg user "$FLEET_USER" --arg pa "$FLEET_PASS_A" --arg userb "$FLEET_USER-b" --arg pb "$FLEET_PASS_B" \
    --arg uin "$FLEET_USER_IN" --arg pin "$FLEET_PASS_IN" --arg wrong "$FLEET_WRONG" \
    --arg results "$FLEET_OUT/results.json" \
    '{portal: $portal, portal_b: $portal_b, target: $a, target_b: $b, mount_point: $mnt, fstype: "ext4",
      chap_user: $user, chap_password: $pa, chap_user_b: $userb, chap_password_b: $pb,
      chap_user_in: $uin, chap_password_in: $pin, wrong_password: $wrong, results_file: $results}' \
    >"$FLEET_DIR/vars.json")
  cat "$FLEET_DIR/fleet.yml" "$LAB/guest/fleet-checks.yml" >"$FLEET_DIR/site.yml"
  # README's playbook keeps the volume mounted at boot in /etc/fstab (the guest's overlay).
  [ -e /etc/fstab ] || : >/etc/fstab
  timeout -k 5 30 modprobe ext4 || fail fleet-ext4 "modprobe ext4 failed"
  # ansible-playbook's workers need POSIX shared memory, which the guest's /dev lacks.
  if ! mountpoint -q /dev/shm 2>/dev/null; then
    mkdir -p /dev/shm && mount -t tmpfs -o mode=1777 kxshm /dev/shm
  fi
  cp "$FLEET_DIR/site.yml" "$FLEET_OUT/site.yml"

  devlog_start "$FLEET_OUT/devlog.txt" || fail fleet-devlog "no socket at /dev/log to catch what reaches it"
  say ""
  say "   # README's fleet playbook and the lab's checks, one run, the modules under $("$python" --version 2>&1)"
  say "   \$ ansible-playbook -vvv --diff -i inventory -e @vars.json site.yml"
  mark "ansible-playbook"
  # ansible-core refuses to run under a locale that is not UTF-8 (the lab runs under C).
  (cd "$FLEET_DIR" && LC_ALL=C.UTF-8 HOME=$FLEET_DIR/home ANSIBLE_LOCAL_TEMP=$FLEET_DIR/local ANSIBLE_REMOTE_TEMP=$FLEET_DIR/remote \
    ANSIBLE_COLLECTIONS_PATH=$FLEET_COLLECTIONS ANSIBLE_LOG_PATH=$FLEET_OUT/ansible.log ANSIBLE_NOCOLOR=1 \
    ANSIBLE_PIPELINING=true ANSIBLE_RETRY_FILES_ENABLED=false ANSIBLE_LOCALHOST_WARNING=false ANSIBLE_INVENTORY_UNPARSED_WARNING=false \
    timeout -k 10 1200 ansible-playbook -vvv --diff -i inventory -e @vars.json site.yml \
      </dev/null >"$FLEET_OUT/playbook.out" 2>&1)
  FLEET_RC=$?
  mark "ansible-playbook done $FLEET_RC"
  devlog_stop
  # The narration shows the tasks and their outcome, not the whole -vvv output.
  grep -E '^(PLAY|TASK|ok:|changed:|skipping:|fatal:|failed:|\.\.\.ignoring|localhost +:)' "$FLEET_OUT/playbook.out" |
    sed 's/ => .*//; s/^/     /' >>"$TRANSCRIPT"
  say "     (exit status $FLEET_RC)"
  expect_eq fleet-playbook "ansible-playbook's exit status" "$FLEET_RC" 0
  fleet_judge
  fleet_no_secret
  fleet_check

  # Whatever a failed step left: the mount, its fstab line, the sessions and the records.
  umount "$FLEET_MNT" 2>/dev/null
  [ -f /etc/fstab ] && sed -i "\#[[:space:]]$FLEET_MNT[[:space:]]#d" /etc/fstab
  clean_slate
}
