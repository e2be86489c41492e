# What the project's shell scripts share; sourced, never run. POSIX sh, so the sh test scripts
# can use it as well as the bash ones:
#
#   . "$(dirname "$0")/../../scripts/lib.sh"      (from tests/iscsiadm, say)
#   kx_prefix=sanitize                            (names the script in its lines; default: kx)
#
# Every function reports with "$kx_prefix: ..." so a line in a long CI log names its script.

kx_prefix=${kx_prefix:-kx}

# The exit status that CMake's SKIP_RETURN_CODE, and our scripts' callers, read as "skipped".
KX_SKIP=77

# kx_skip_note REASON...: says why a part of the script cannot run here, for a script that goes on
# with its other parts (that part returns $KX_SKIP itself).
kx_skip_note() {
  echo "$kx_prefix: SKIP: $*"
}

# kx_skip REASON...: says why the script cannot run here and exits with the skip status.
kx_skip() {
  kx_skip_note "$@"
  exit "$KX_SKIP"
}

# kx_fail WHAT...: one failed check, counted in kx_failures; the script goes on with the next
# one and decides at its end (kx_failures -ne 0: exit 1).
kx_failures=0
kx_fail() {
  echo "$kx_prefix: FAILED: $*"
  kx_failures=$((kx_failures + 1))
}

# kx_build_logged BUILD_DIR LOG_NAME CMAKE_BUILD_ARGS...: builds quietly into BUILD_DIR/LOG_NAME;
# a failed build shows its errors (not the whole log) and exits 1.
kx_build_logged() {
  kx_build_dir=$1
  kx_build_log=$1/$2
  shift 2
  if ! cmake --build "$kx_build_dir" "$@" >"$kx_build_log" 2>&1; then
    # Under set -e and pipefail a log without the word must not end the script before it says why.
    grep -E -B2 -A12 'error|Error' "$kx_build_log" | head -80 >&2 || tail -n 20 "$kx_build_log" >&2
    echo "$kx_prefix: the build failed (whole log: $kx_build_log)" >&2
    exit 1
  fi
}

# kx_write_redhat_release FILE: an /etc/os-release of Red Hat Enterprise Linux 9, the identity
# the plug-in serves.
kx_write_redhat_release() {
  cat >"$1" <<'EOF'
NAME="Red Hat Enterprise Linux"
VERSION="9.4 (Plow)"
ID="rhel"
ID_LIKE="fedora"
VERSION_ID="9.4"
PLATFORM_ID="platform:el9"
PRETTY_NAME="Red Hat Enterprise Linux 9.4 (Plow)"
EOF
}

# kx_can_unshare [UNSHARE_FLAGS...]: true when this process may make a private mount namespace
# (with the extra flags, e.g. -n); false, with the reason in $kx_why, when it may not.
kx_can_unshare() {
  if [ "$(id -u)" -ne 0 ]; then
    kx_why="needs root for a private mount namespace"
    return 1
  fi
  if ! command -v unshare >/dev/null 2>&1; then
    kx_why="unshare (util-linux) is not installed"
    return 1
  fi
  if ! unshare -m "$@" --propagation private true 2>/dev/null; then
    kx_why="cannot create a private mount namespace here (unshare -m $* failed)"
    return 1
  fi
  return 0
}

# kx_in_private_namespace SHELL SCRIPT [UNSHARE_FLAGS...] -- ARGS...: the preamble of a script that
# runs the rest of itself in a private mount namespace. Outside one it checks that it can have one
# (else it skips with the reason) and re-runs SCRIPT with ARGS there; inside it returns at once.
# What the script then mounts goes with the namespace when it ends.
kx_in_private_namespace() {
  if [ "${KX_IN_PRIVATE_NAMESPACE:-}" = 1 ]; then
    return 0
  fi
  kx_shell=$1
  kx_script=$2
  shift 2
  kx_flags=""
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    kx_flags="$kx_flags $1"
    shift
  done
  [ $# -gt 0 ] && shift
  # shellcheck disable=SC2086  # the flags are words of ours
  kx_can_unshare $kx_flags || kx_skip "$kx_why"
  KX_IN_PRIVATE_NAMESPACE=1
  export KX_IN_PRIVATE_NAMESPACE
  # shellcheck disable=SC2086
  exec unshare -m $kx_flags --propagation private "$kx_shell" "$kx_script" "$@"
}

# kx_bind_redhat_release WORK_DIR: inside a private mount namespace, makes /etc/os-release say
# Red Hat Enterprise Linux 9 (the machine's own file is untouched).
kx_bind_redhat_release() {
  kx_write_redhat_release "$1/os-release"
  mount --bind "$1/os-release" /etc/os-release
}
