#!/usr/bin/env bash
# Checks the Ansible collection kxiscsi.storage (ansible/), offline.
#
#   scripts/check-ansible.sh sanity        the sanity set, each tool Debian's:
#       pycodestyle, pylint and yamllint with ansible-test's own settings for a collection
#       (pylint with its rcfile and checkers; yamllint through its wrapper, which also lints the
#       modules' DOCUMENTATION, EXAMPLES and RETURN), ansible-doc -t module for each module,
#       and `ansible-test sanity` for every test of it that needs no download (its compile test
#       also for Python 2.7 and 3.6 where such an interpreter is found). The seven tests that
#       install their requirements with pip first (ansible-doc, import, pep8, pylint,
#       runtime-metadata, validate-modules, yamllint) are the ones run above by hand, or, for
#       import, runtime-metadata and validate-modules, by the unit tests in their place.
#   scripts/check-ansible.sh units [VERSION]
#       the unit tests (ansible/tests/unit): with the Python of the installed ansible-core under
#       pytest (plain unittest where it has no pytest); with VERSION (2.7, 3.6: a managed host's
#       Python), under that Python with plain unittest and ansible-core's module_utils, as a
#       module runs on such a host.
#
# Exit status 0 when everything ran passed, 1 on a failure, 77 when what is needed is missing
# (ansible-core; the Python of VERSION).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd -P)
collection=$root/ansible
kx_prefix=ansible
. "$root/scripts/lib.sh"
pass() { echo "ok: $*"; }

usage() {
  echo "usage: $0 sanity | units [2.7|3.6]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
part=$1
shift

command -v ansible-doc >/dev/null || kx_skip "ansible-core is not installed (Debian package ansible-core)"
# The Python that ansible-core runs under, as its programs name it.
ansible_python=$(sed -n '1s/^#! *\([^ ]*\).*/\1/p' "$(command -v ansible-doc)")
case $ansible_python in
  */env) ansible_python=$(command -v python3) ;;
esac
[ -x "$ansible_python" ] || kx_skip "cannot tell which Python ansible-core runs under ($ansible_python)"
module_utils=$("$ansible_python" -c 'import os, ansible.module_utils as m; print(os.path.dirname(m.__file__))')
sanity_root=$("$ansible_python" -c 'import os, ansible_test as t; print(os.path.join(os.path.dirname(t.__file__), "_util", "controller", "sanity"))' 2>/dev/null || true)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kxiscsi-ansible.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# find_python VERSION: a Python of that version that runs (a pyenv shim of another version does
# not), from PATH, /usr/bin, /usr/local/bin or pyenv's versions.
find_python() {
  local version=$1 candidate
  for candidate in "$(command -v "python$version" || true)" "/usr/bin/python$version" "/usr/local/bin/python$version" \
      "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/"python$version"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    if [ "$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$version" ]; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# The collection where Ansible looks for it: ansible_collections/kxiscsi/storage, a copy (so
# that nothing the tools write lands in the source tree, and ansible-test sees a tree of its own).
tree=$tmp/collections
storage=$tree/ansible_collections/kxiscsi/storage
mkdir -p "${storage%/*}"
(cd "$collection" && find . -name __pycache__ -prune -o -name '*.pyc' -prune -o -type f -print |
  cpio -pdm --quiet "$storage")

run_units() {
  local version=${1:-} python log=$tmp/units.log
  export PYTHONDONTWRITEBYTECODE=1
  if [ -z "$version" ]; then
    python=$ansible_python
    if "$python" -c 'import pytest' 2>/dev/null; then
      echo "== unit tests: $("$python" --version 2>&1) with pytest"
      (cd "$storage" && "$python" -m pytest -p no:cacheprovider -q -rs tests/unit)
    else
      echo "== unit tests: $("$python" --version 2>&1) with unittest (no pytest for it)"
      "$python" "$storage/tests/unit/run.py"
    fi
    return
  fi
  python=$(find_python "$version") || kx_skip "no Python $version here (a managed host's Python for the modules)"
  echo "== unit tests: $("$python" --version 2>&1) ($python) with unittest and ansible-core's module_utils"
  KX_ANSIBLE_MODULE_UTILS=$module_utils "$python" "$storage/tests/unit/run.py"
}

check_pep8() {
  echo "== pycodestyle $(pycodestyle --version), ansible-test's settings"
  local ignore=E402,W503,W504,E741
  [ -n "$sanity_root" ] && ignore=$(grep -v '^#' "$sanity_root/pep8/current-ignore.txt" | paste -sd, -)
  if (cd "$storage" && find . -name '*.py' -print0 | sort -z |
      xargs -0 pycodestyle --max-line-length 160 --ignore "$ignore") >"$tmp/pep8.log" 2>&1; then
    pass "pycodestyle: $(cd "$storage" && find . -name '*.py' | wc -l) files, max line length 160, ignoring $ignore"
  else
    kx_fail "pycodestyle:"$'\n'"$(cat "$tmp/pep8.log")"
  fi
}

check_pylint() {
  echo "== pylint $(pylint --version 2>/dev/null | sed -n '1s/^pylint //p')"
  if [ -z "$sanity_root" ]; then
    kx_skip_note "pylint: ansible-test's rcfile is not there (ansible_test of ansible-core)"
    return 0
  fi
  local plugins=$sanity_root/pylint/plugins rc=0 names
  names=$(cd "$plugins" && ls ./*.py | sed 's#^\./##; s#\.py$##' | grep -vx __init__ | paste -sd, -)
  (cd "$storage" && ANSIBLE_TEST_MODULES_PATH=$storage/plugins/modules/ \
    ANSIBLE_TEST_MODULE_UTILS_PATH=$storage/plugins/module_utils/ PYLINTHOME=$tmp/pylint \
    PYTHONPATH=$tree:$plugins "$ansible_python" -m pylint --jobs 0 --reports n --max-line-length 160 \
      --max-complexity 20 --rcfile "$sanity_root/pylint/config/collection.cfg" \
      --load-plugins "$names,pylint.extensions.mccabe" \
      --collection-name kxiscsi.storage --collection-version "$(collection_version)" \
      $(find . -name '*.py' | sort)) >"$tmp/pylint.log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then
    pass "pylint: ansible-test's collection.cfg and its checkers ($names, mccabe)"
  else
    kx_fail "pylint (exit status $rc):"$'\n'"$(cat "$tmp/pylint.log")"
  fi
}

check_yamllint() {
  echo "== yamllint $("$ansible_python" -c 'import yamllint; print(yamllint.__version__)')"
  if [ -z "$sanity_root" ]; then
    kx_skip_note "yamllint: ansible-test's wrapper is not there (ansible_test of ansible-core)"
    return 0
  fi
  # The wrapper lints the YAML files with ansible-test's default.yml and the documentation
  # strings of the plugins with modules.yml and plugins.yml; it prints its findings as JSON.
  local count
  (cd "$storage" && { find plugins -name '*.py'; find . -name '*.yml' | sed 's#^\./##'; } | sort |
    "$ansible_python" "$sanity_root/yamllint/yamllinter.py") >"$tmp/yamllint.json" 2>"$tmp/yamllint.err" || true
  count=$("$ansible_python" -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["messages"]))' \
    "$tmp/yamllint.json" 2>/dev/null || echo unreadable)
  if [ "$count" = 0 ] && [ ! -s "$tmp/yamllint.err" ]; then
    pass "yamllint: galaxy.yml, meta/runtime.yml and the modules' DOCUMENTATION, EXAMPLES, RETURN"
  else
    kx_fail "yamllint ($count findings):"$'\n'"$(cat "$tmp/yamllint.json" "$tmp/yamllint.err")"
  fi
}

check_ansible_doc() {
  echo "== ansible-doc"
  local module listed
  for module in $(cd "$storage/plugins/modules" && ls ./*.py | sed 's#^\./##; s#\.py$##'); do
    if ANSIBLE_COLLECTIONS_PATH=$tree ansible-doc -t module "kxiscsi.storage.$module" >"$tmp/doc.txt" 2>"$tmp/doc.err" &&
        [ ! -s "$tmp/doc.err" ] &&
        ANSIBLE_COLLECTIONS_PATH=$tree ansible-doc -t module --json "kxiscsi.storage.$module" 2>"$tmp/doc.err" |
          "$ansible_python" -c 'import json, sys; d = json.load(sys.stdin); sys.exit(0 if d and all(v.get("doc") and v.get("examples") and v.get("return") for v in d.values()) else 1)' &&
        [ ! -s "$tmp/doc.err" ]; then
      pass "ansible-doc -t module kxiscsi.storage.$module: documentation, examples and return values, no warning"
    else
      kx_fail "ansible-doc -t module kxiscsi.storage.$module:"$'\n'"$(cat "$tmp/doc.err")"
    fi
  done
  listed=$(ANSIBLE_COLLECTIONS_PATH=$tree ansible-doc -t module -l kxiscsi.storage 2>&1 | awk '{print $1}' | sort | xargs)
  if [ "$listed" = "kxiscsi.storage.info kxiscsi.storage.volume" ]; then pass "ansible-doc -l lists $listed"; else
    kx_fail "ansible-doc -l kxiscsi.storage lists: $listed"; fi
}

collection_version() {
  sed -n 's/^version: *//p' "$storage/galaxy.yml"
}

check_ansible_test() {
  echo "== ansible-test sanity, the tests that need no download"
  command -v ansible-test >/dev/null || { kx_skip_note "ansible-test is not installed"; return 0; }
  local needs_pip=" ansible-doc import pep8 pylint runtime-metadata validate-modules yamllint "
  local tests=() skip=() t interpreters="" py version
  for t in $(cd "$storage" && ansible-test sanity --list-tests 2>/dev/null); do
    case $needs_pip in *" $t "*) skip+=(--skip-test "$t") ;; *) tests+=("$t") ;; esac
  done
  for version in 2.7 3.6; do
    py=$(find_python "$version") && interpreters+="${py%/*}:"
  done
  # The controller's Python runs every test; compile runs again for each managed host's Python.
  if (cd "$storage" && PATH=$interpreters$PATH ansible-test sanity -v --color no "${skip[@]}" \
      --python "$("$ansible_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')") >"$tmp/ats.log" 2>&1; then
    # -v says "No tests applicable." under a test that found no file of its kind.
    local idle
    idle=$(awk '/^Running sanity test "/ { split($0, q, "\""); t = q[2] } /^No tests applicable/ { print t }' \
      "$tmp/ats.log" | xargs)
    pass "ansible-test sanity: ${#tests[@]} tests passed (${tests[*]}); of them ${idle:-none} found nothing of their kind to check"
  else
    kx_fail "ansible-test sanity:"$'\n'"$(grep -v 'locale' "$tmp/ats.log")"
  fi
  for version in 2.7 3.6; do
    if ! py=$(find_python "$version"); then
      kx_skip_note "ansible-test sanity --test compile --python $version: no Python $version here"
      continue
    fi
    if (cd "$storage" && PATH=${py%/*}:$PATH ansible-test sanity --color no --test compile --python "$version") \
        >"$tmp/compile.log" 2>&1; then
      pass "ansible-test sanity --test compile --python $version ($py)"
    else
      kx_fail "ansible-test sanity --test compile --python $version:"$'\n'"$(grep -v 'locale' "$tmp/compile.log")"
    fi
  done
}

case $part in
  units)
    [ $# -le 1 ] || usage
    run_units "${1:-}"
    exit 0 ;;
  sanity)
    [ $# -eq 0 ] || usage
    check_pep8
    check_pylint
    check_yamllint
    check_ansible_doc
    check_ansible_test ;;
  *) usage ;;
esac
if [ "$kx_failures" -ne 0 ]; then
  echo "ansible: $kx_failures failure(s)"
  exit 1
fi
echo "ansible: all checks passed"
