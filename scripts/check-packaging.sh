#!/usr/bin/env bash
# Checks what KxISCSI installs and ships, from a configured and built build directory.
#
#   scripts/check-packaging.sh [--install|--rpm] BUILD_DIR
#
# --install  `cmake --install` into a staging directory (DESTDIR, prefix /opt/kxiscsi), then:
#            the exact file list and library links, SONAMEs and run paths, no path of the build
#            or source tree in any installed file, every installed header compiles on its own
#            with one include directory, a plain `--prefix DIR` install whose pkg-config file
#            leads into DIR and builds README's volume example, the pkg-config file of both, the man
#            page and its agreement with `kxiscsi --help`,
#            the bash completion, the installed kxiscsi finding the installed plug-in, and the
#            consumer project (tests/consumer) built and run against the staged tree.
# --rpm      `dist` tarball, `rpmbuild -bb --nodeps` of packaging/rpm/kxiscsi.spec from it with
#            Red Hat's compiler and linker flags, and the file lists, dependencies and contents
#            of the kxiscsi, kxiscsi-devel and kxiscsi-ansible packages; the Ansible collection's
#            archive that the build made (ansible-galaxy collection build), and the collection
#            as the package installs it, read by ansible-doc and ansible-galaxy.
# Without either, both. Exit status 0 when everything passed, 1 on a failure, 77 when a needed
# tool is missing (rpmbuild, for --rpm).
set -euo pipefail

parts=(install rpm)
case ${1:-} in
  --install) parts=(install); shift ;;
  --rpm) parts=(rpm); shift ;;
esac
if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 [--install|--rpm] BUILD_DIR (a configured and built build directory)" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "$1" && pwd -P)

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
build_type=$(cache CMAKE_BUILD_TYPE)
major=${version%%.*}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kxiscsi-packaging.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
kx_prefix=packaging
. "$root/scripts/lib.sh"
pass() { echo "ok: $*"; }

# Paths that must not appear in an installed file: the build and source trees, as given and as
# resolved.
leak_patterns=("$build" "$root")
[ "$1" != "$build" ] && leak_patterns+=("$1")

is_elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }

# check_no_leaks DIR LABEL: no build or source path in any file below DIR. ELF files are checked
# without their debug sections, whose compilation directory names the build tree by nature (a
# package moves them into its -debuginfo package).
check_no_leaks() {
  local dir=$1 label=$2 file text leaked=0 pattern
  while IFS= read -r -d '' file; do
    text=$file
    if is_elf "$file"; then
      text=$tmp/stripped
      objcopy --strip-debug "$file" "$text"
    fi
    for pattern in "${leak_patterns[@]}"; do
      if grep -qF -- "$pattern" "$text"; then
        kx_fail "$label: ${file#"$dir"/} holds the path $pattern"
        leaked=1
      fi
    done
  done < <(find "$dir" -type f -print0)
  [ "$leaked" -eq 0 ] && pass "$label: no build or source path in any file"
  return 0
}

# The file list a tree must hold, "PATH" for files and "PATH -> TARGET" for links.
list_tree() {
  (cd "$1" && find . -mindepth 1 \( -type f -printf '%P\n' \) -o \( -type l -printf '%P -> %l\n' \) | sort)
}

check_install() {
  echo "== install tree"
  if [ "$(cache KXISCSI_SANITIZE)" = ON ] || [[ "$(cache CMAKE_CXX_FLAGS)" == *-fsanitize* ]]; then
    kx_skip_note "$build is a sanitizer build; its libraries only load into a program with the sanitizer runtime"
    return "$KX_SKIP"
  fi
  local stage=$tmp/stage prefix=/opt/kxiscsi
  local tree=$stage$prefix
  if ! DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log"
    kx_fail "cmake --install"
    return
  fi
  local stray
  stray=$(cd "$stage" && find . -mindepth 1 \( -type f -o -type l \) ! -path ".$prefix/*")
  if [ -n "$stray" ]; then
    kx_fail "files installed outside the prefix (an absolute destination ignores --prefix):"$'\n'"$stray"
  else
    pass "everything is installed below the prefix"
  fi

  local config=${build_type,,}
  [ -n "$config" ] || config=noconfig
  local h lib
  {
    echo "bin/kxiscsi"
    echo "etc/kxiscsi/kxiscsi.conf.example"
    echo "etc/sysconfig/kxiscsi-health"
    echo "lib/systemd/system/kxiscsi-health.service"
    echo "lib/systemd/system/kxiscsi-health.timer"
    echo "libexec/kxiscsi/kxiscsi-health-textfile"
    for h in "$root"/include/kxiscsi/*.h; do echo "include/kxiscsi/${h##*/}"; done
    for h in "$root"/platform/include/kxplatform/*.h; do echo "include/kxiscsi/kxplatform/${h##*/}"; done
    echo "$libdir/cmake/KxISCSI/KxISCSIConfig.cmake"
    echo "$libdir/cmake/KxISCSI/KxISCSIConfigVersion.cmake"
    echo "$libdir/cmake/KxISCSI/KxISCSITargets.cmake"
    echo "$libdir/cmake/KxISCSI/KxISCSITargets-$config.cmake"
    for lib in KxISCSI KxPlatform; do
      echo "$libdir/lib$lib.so -> lib$lib.so.$major"
      echo "$libdir/lib$lib.so.$major -> lib$lib.so.$version"
      echo "$libdir/lib$lib.so.$version"
    done
    echo "$libdir/pkgconfig/kxiscsi.pc"
    echo "share/bash-completion/completions/kxiscsi"
    echo "share/man/man1/kxiscsi.1"
  } | sort >"$tmp/expected"
  list_tree "$tree" >"$tmp/actual"
  if diff -u "$tmp/expected" "$tmp/actual" >"$tmp/list.diff"; then
    pass "the install tree holds exactly the expected $(wc -l <"$tmp/expected") files and links"
  else
    kx_fail "the install tree differs from the expected list (- expected, + installed):"$'\n'"$(tail -n +3 "$tmp/list.diff")"
  fi

  echo "== libraries and programs"
  local soname
  for lib in KxISCSI KxPlatform; do
    soname=$(readelf -d "$tree/$libdir/lib$lib.so.$version" 2>/dev/null | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    if [ "$soname" = "lib$lib.so.$major" ]; then pass "lib$lib SONAME $soname"; else kx_fail "lib$lib SONAME is '$soname'"; fi
  done
  local elf runpath
  for elf in "$tree/bin/kxiscsi" "$tree/$libdir/libKxISCSI.so.$version" "$tree/$libdir/libKxPlatform.so.$version"; do
    runpath=$(readelf -d "$elf" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
    case $runpath in
      '' | "\$ORIGIN/../$libdir") pass "${elf#"$tree"/} run path '${runpath}'" ;;
      *) kx_fail "${elf#"$tree"/} run path '$runpath' (only \$ORIGIN/../$libdir may be there)" ;;
    esac
  done
  check_no_leaks "$tree" "install tree"

  echo "== headers"
  local compilers=("${CXX:-c++}") compiler header bad=0
  command -v clang++ >/dev/null && compilers+=(clang++)
  for compiler in "${compilers[@]}"; do
    while IFS= read -r header; do
      if ! printf '#include <%s>\n' "$header" |
          "$compiler" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$tree/include" -x c++ - 2>"$tmp/header.err"; then
        kx_fail "$compiler: <$header> does not compile on its own with -I<prefix>/include:"$'\n'"$(cat "$tmp/header.err")"
        bad=1
      fi
    done < <(cd "$tree/include" && find kxiscsi -name '*.h' | sort)
  done
  [ "$bad" -eq 0 ] && pass "every installed header compiles on its own (${compilers[*]}, one include directory)"

  echo "== pkg-config and the README's volume example, from a prefix install"
  # `cmake --install --prefix DIR` as a developer installs a tree of their own, with plain
  # pkg-config: the .pc file must lead into DIR whatever prefix the build was configured with.
  local own=$tmp/prefix
  if ! cmake --install "$build" --prefix "$own" >"$tmp/prefix-install.log" 2>&1; then
    cat "$tmp/prefix-install.log"
    kx_fail "cmake --install --prefix $own"
  else
    check_pc "$own/$libdir/pkgconfig" "$own" "$own/$libdir" "prefix install"
    local example=$tmp/volume-example.cpp flags
    awk '/<!-- the volume example/ { found = 1; next }
         found && /^```cpp/ { inside = 1; next }
         inside && /^```/ { exit }
         inside { print }' "$root/README.md" >"$example"
    flags=$(pc_in "$own/$libdir/pkgconfig" --cflags --libs kxiscsi 2>&1 | xargs) || true
    # shellcheck disable=SC2086 # pkg-config's flags, split on purpose as a shell would
    if [ ! -s "$example" ]; then
      kx_fail "README.md has no volume example"
    elif "${CXX:-c++}" -std=c++17 -Wall -Wextra -Werror "$example" $flags \
        -o "$tmp/volume-example" 2>"$tmp/example.err"; then
      pass "the README's volume example builds with \$(pkg-config --cflags --libs kxiscsi) of the prefix install ($flags)"
    else
      kx_fail "the README's volume example does not build with pkg-config's '$flags':"$'\n'"$(cat "$tmp/example.err")"
    fi
  fi
  echo "== pkg-config, the staged tree"
  check_pc "$tree/$libdir/pkgconfig" "$tree" "$tree/$libdir" "staged install"

  echo "== man page"
  local man=$tree/share/man/man1/kxiscsi.1
  if groff -man -ww -z "$man" 2>"$tmp/groff.err" && [ ! -s "$tmp/groff.err" ]; then
    pass "kxiscsi.1 formats without a warning"
  else
    kx_fail "groff warns about kxiscsi.1:"$'\n'"$(cat "$tmp/groff.err")"
  fi
  if grep -q "^\.TH KXISCSI 1 .*\"KxISCSI $version\"" "$man"; then pass "kxiscsi.1 names version $version"; else
    kx_fail "kxiscsi.1 does not name version $version in .TH"; fi
  groff -man -Tascii -P-cbou "$man" 2>/dev/null >"$tmp/man.txt"

  echo "== the installed kxiscsi"
  local kx=$tree/bin/kxiscsi
  if "$kx" --help >"$tmp/help.txt" 2>&1; then pass "kxiscsi --help"; else kx_fail "kxiscsi --help: $(cat "$tmp/help.txt")"; fi
  local commands options command
  commands=$(help_section Commands "$tmp/help.txt")
  options=$(help_section Options "$tmp/help.txt" | tr ',' '\n')
  [ -n "$commands" ] || kx_fail "no commands found in kxiscsi --help"
  declare -A command_options=()
  for command in $commands; do
    "$kx" "$command" --help >"$tmp/help-$command.txt" 2>&1 || kx_fail "kxiscsi $command --help"
    command_options[$command]=$(help_section Options "$tmp/help-$command.txt" | tr ',' '\n' | grep -vxF -- "$options" || true)
  done
  local word missing=()
  # shellcheck disable=SC2048 # word lists, split on purpose
  for word in $commands $options ${command_options[*]}; do
    grep -qE -- "(^|[^-a-z])$word([^-a-z]|\$)" "$tmp/man.txt" || missing+=("$word")
  done
  if [ ${#missing[@]} -eq 0 ]; then pass "the man page names every command and option of kxiscsi --help"; else
    kx_fail "the man page lacks: ${missing[*]}"; fi

  # The plug-in beside the program, refused or accepted by this system: never "cannot load".
  local status=0 loaded
  LD_DEBUG=files "$kx" devices iqn.2026-12.com.example:kxcheck.none >/dev/null 2>"$tmp/run.err" || status=$?
  loaded=$(sed -n 's/.*calling init: \(.*libKx\(ISCSI\|Platform\)\.so.*\)$/\1/p' "$tmp/run.err" |
    xargs -r realpath | sort -u)
  local tree_real
  tree_real=$(realpath "$tree")
  if [ "$(grep -c "^$tree_real/" <<<"$loaded")" -eq 2 ] && [ "$(wc -l <<<"$loaded")" -eq 2 ]; then
    pass "kxiscsi loads the plug-in and libKxPlatform of the install tree"
  else
    kx_fail "kxiscsi loaded: ${loaded:-nothing of ours}"
  fi
  local said
  said=$(grep -v '^ *[0-9]*:' "$tmp/run.err" || true)
  case $status in
    0 | 1) pass "kxiscsi ran the installed plug-in on this system (exit status $status)" ;;
    3) if grep -q 'not supported' <<<"$said"; then pass "kxiscsi: the installed plug-in refuses this system (exit status 3)"
       else kx_fail "kxiscsi exit status 3: $said"; fi ;;
    *) kx_fail "kxiscsi devices: exit status $status: $said" ;;
  esac

  echo "== bash completion"
  check_completion "$tree/share/bash-completion/completions/kxiscsi" "$commands" "$options"

  echo "== systemd units"
  check_units

  echo "== consumer project"
  if bash "$root/tests/consumer/run-consumer.sh" "$tree" "$tmp/consumer" >"$tmp/consumer.log" 2>&1; then
    grep -E '^(== |SKIP)' "$tmp/consumer.log" || true
    pass "the consumer hosts build against the staged tree and pass from it"
  else
    cat "$tmp/consumer.log"
    kx_fail "the consumer project"
  fi
}

# check_units: the health service and timer as a Runtime install below /usr puts them into a
# DESTDIR root pass systemd-analyze verify, which also checks that what ExecStart runs is there
# (and fails once it is not); the script the service runs writes a whole metrics file that
# promtool passes, through a temporary file in the collector's folder, and refuses a folder that
# is not there.
check_units() {
  local root=$tmp/units-root units=/usr/lib/systemd/system out
  if ! command -v systemd-analyze >/dev/null; then
    kx_fail "systemd-analyze is not installed (scripts/install-deps.sh: systemd)"
    return
  fi
  rm -rf "$root"
  if ! DESTDIR=$root cmake --install "$build" --prefix /usr --component Runtime >"$tmp/units-install.log" 2>&1; then
    kx_fail "cmake --install --prefix /usr: $(tail -n 3 "$tmp/units-install.log")"
    return
  fi
  # systemd's own units (sysinit.target, timers.target, ...) beside ours.
  mkdir -p "$root/usr/lib/systemd" && cp -a /usr/lib/systemd/system/. "$root$units/"
  if out=$(systemd-analyze verify --man=no --root="$root" "$root$units/kxiscsi-health.service" \
    "$root$units/kxiscsi-health.timer" 2>&1) && [ -z "$out" ]; then
    pass "systemd-analyze verify: kxiscsi-health.service and .timer as installed below /usr"
  else
    kx_fail "systemd-analyze verify of the installed units: $out"
  fi
  # The settings file is where this build's sysconfdir puts it below the prefix: /usr/etc for a
  # relative one, /etc for the RPM's.
  local settings
  settings=$(cd "$root" && find . -path '*/sysconfig/kxiscsi-health' -printf '/%P\n')
  if grep -qx 'ExecStart=/usr/libexec/kxiscsi/kxiscsi-health-textfile' "$root$units/kxiscsi-health.service" &&
    [ -n "$settings" ] && grep -qx "EnvironmentFile=-$settings" "$root$units/kxiscsi-health.service"; then
    pass "the service names the script and the settings ($settings) where this install put them"
  else
    kx_fail "the service's paths: $(grep -E '^(ExecStart|EnvironmentFile)=' "$root$units/kxiscsi-health.service" | tr '\n' ' '), the settings at '$settings'"
  fi
  grep -qx 'WantedBy=timers.target' "$root$units/kxiscsi-health.timer" &&
    ! grep -q '^WantedBy' "$root$units/kxiscsi-health.service" &&
    pass "the timer is what an administrator enables; the service has no [Install] of its own" ||
    kx_fail "the timer's and the service's [Install] sections"

  # The installed script, with the staged kxiscsi in place of the installed path it names.
  local script=$tmp/kxiscsi-health-textfile dir=$tmp/textfile status left
  sed "s|/usr/bin/kxiscsi|$root/usr/bin/kxiscsi|" "$root/usr/libexec/kxiscsi/kxiscsi-health-textfile" >"$script"
  mkdir -p "$dir"
  KXISCSI_TEXTFILE_DIR=$dir sh "$script" >"$tmp/textfile.log" 2>&1
  status=$?
  left=$(find "$dir" -name '.kxiscsi.prom.*' | wc -l)
  if [ "$status" = 0 ] && [ -f "$dir/kxiscsi.prom" ] && [ "$(stat -c %a "$dir/kxiscsi.prom")" = 644 ] &&
    [ "$left" = 0 ] && grep -q '^kxiscsi_health_status [0-3]$' "$dir/kxiscsi.prom"; then
    pass "kxiscsi-health-textfile wrote kxiscsi.prom (mode 0644, $(grep '^kxiscsi_health_status' "$dir/kxiscsi.prom")), no temporary file left"
  else
    kx_fail "kxiscsi-health-textfile: exit $status, $(ls -la "$dir" | tr '\n' ' '): $(cat "$tmp/textfile.log")"
  fi
  if ! command -v promtool >/dev/null; then
    kx_fail "promtool is not installed (scripts/install-deps.sh: prometheus)"
  elif out=$(promtool check metrics <"$dir/kxiscsi.prom" 2>&1); then
    pass "promtool check metrics passes the file"
  else
    kx_fail "promtool check metrics: $out"
  fi
  if KXISCSI_TEXTFILE_DIR=$tmp/no-such-folder sh "$script" >"$tmp/textfile.log" 2>&1; then
    kx_fail "kxiscsi-health-textfile succeeded without its folder"
  elif grep -q "no folder $tmp/no-such-folder" "$tmp/textfile.log"; then
    pass "kxiscsi-health-textfile refuses a folder that is not there, naming it"
  else
    kx_fail "kxiscsi-health-textfile without its folder: $(cat "$tmp/textfile.log")"
  fi

  rm -f "$root/usr/libexec/kxiscsi/kxiscsi-health-textfile"
  if out=$(systemd-analyze verify --man=no --root="$root" "$root$units/kxiscsi-health.service" 2>&1); then
    kx_fail "systemd-analyze verify passed a service whose program is not installed"
  elif grep -q "kxiscsi-health-textfile" <<<"$out"; then
    pass "systemd-analyze verify fails the service once its program is gone, naming it"
  else
    kx_fail "systemd-analyze verify without the program: $out"
  fi
}

# pc_in PCDIR ARGS...: pkg-config with PCDIR as its only search folder, nothing of the caller's
# environment that would change its answer.
pc_in() {
  local dir=$1
  shift
  env -u PKG_CONFIG_SYSROOT_DIR -u PKG_CONFIG_ALLOW_SYSTEM_CFLAGS -u PKG_CONFIG_ALLOW_SYSTEM_LIBS \
    PKG_CONFIG_LIBDIR="$dir" PKG_CONFIG_PATH='' pkg-config "$@"
}

# check_pc PCDIR PREFIX LIBDIR LABEL: kxiscsi.pc found in PCDIR validates, has the project's
# version, its prefix, libdir and includedir resolve to PREFIX, LIBDIR and PREFIX/include, and
# every -I and -L it gives lies in the tree below PREFIX.
check_pc() {
  local dir=$1 want_prefix=$2 want_libdir=$3 label=$4 pc_version var value want flag bad=0
  if pc_in "$dir" --validate kxiscsi; then pass "$label: kxiscsi.pc is valid"; else kx_fail "$label: kxiscsi.pc does not validate"; fi
  pc_version=$(pc_in "$dir" --modversion kxiscsi)
  if [ "$pc_version" = "$version" ]; then pass "$label: kxiscsi.pc version $version"; else
    kx_fail "$label: kxiscsi.pc version $pc_version, project version $version"; fi
  for var in prefix libdir includedir; do
    case $var in prefix) want=$want_prefix ;; libdir) want=$want_libdir ;; includedir) want=$want_prefix/include ;; esac
    value=$(pc_in "$dir" --variable=$var kxiscsi)
    if [ "$(realpath -m "$value")" != "$(realpath -m "$want")" ]; then
      kx_fail "$label: kxiscsi.pc's $var is $value, which is not $want"
      bad=1
    fi
  done
  for flag in $(pc_in "$dir" --cflags --libs kxiscsi); do
    case $flag in
      -I* | -L*)
        case $(realpath -m "${flag:2}")/ in
          "$(realpath -m "$want_prefix")"/*) ;;
          *) kx_fail "$label: pkg-config gives $flag, outside the tree $want_prefix"; bad=1 ;;
        esac ;;
    esac
  done
  [ "$bad" -eq 0 ] && pass "$label: kxiscsi.pc's prefix, libdir, includedir and flags lead into $want_prefix"
  return 0
}

# help_section NAME FILE: the first words of the lines of a "NAME:" section of CLI help.
help_section() {
  sed -n "/^$1:/,/^\$/{/^  [^ ]/{s/^  \([^ ]*\).*/\1/;p}}" "$2"
}

# check_completion FILE COMMANDS OPTIONS: the completion against a table of command lines, with
# node records and iface records from a stand-in iscsiadm on PATH; each command's own options are
# those of the caller's command_options (its `kxiscsi COMMAND --help`).
check_completion() {
  local file=$1 commands=$2 options=$3
  local fake=$tmp/fakebin
  mkdir -p "$fake" "$tmp/files"
  : >"$tmp/files/chap.pw"
  cat >"$fake/iscsiadm" <<'EOF'
#!/bin/sh
case "$1 $2" in
  "-m node")
    echo "192.0.2.10:3260,1 iqn.2026-12.com.example:vol1"
    echo "192.0.2.10:3260,1 iqn.2026-12.com.example:vol2"
    echo "[2001:db8::5]:3260,1 iqn.2026-12.com.example:v6" ;;
  "-m iface")
    echo "default tcp,<empty>,<empty>,<empty>,<empty>"
    echo "iser iser,<empty>,<empty>,<empty>,<empty>"
    echo "eth1-a tcp,52:54:00:12:34:56,192.0.2.50,eth1,<empty>"
    echo "bnx2i.00:0e:1e:52:3b:f8 bnx2i,00:0e:1e:52:3b:f8,<empty>,<empty>,<empty>" ;;
  *) exit 1 ;;
esac
EOF
  chmod +x "$fake/iscsiadm"
  local long_options command chap_login
  long_options=$(printf '%s\n' $options | grep '^--' | tr '\n' ' ')
  chap_login=$(printf '%s\n' ${command_options[login]:-} | grep '^--chap' | tr '\n' ' ')
  commands=$(echo $commands)
  # name | command line, the cursor at its end | exactly the words it must offer ("-": none)
  local rows=(
    "first word|kxiscsi |$commands"
    "command prefix|kxiscsi de|delete detach devices device"
    "a new command by its prefix|kxiscsi re|rescan"
    "global options|kxiscsi --|$long_options"
    "after global options|kxiscsi -v --json lo|login logout"
    "an option's argument is not the command|kxiscsi --config $tmp/files/chap.pw |$commands"
    "file after --config|kxiscsi --config $tmp/files/ch|$tmp/files/chap.pw"
    "file after --chap-password-file|kxiscsi login 192.0.2.10 iqn.x --chap-password-file $tmp/files/|$tmp/files/chap.pw"
    "file after --chap-password-in-file|kxiscsi login 192.0.2.10 iqn.x --chap-password-in-file $tmp/files/|$tmp/files/chap.pw"
    "file after --discovery-chap-password-file|kxiscsi discover 192.0.2.10 --discovery-chap-password-file $tmp/files/|$tmp/files/chap.pw"
    "nothing after --chap-user|kxiscsi login 192.0.2.10 iqn.x --chap-user |-"
    "nothing after --chap-user-in|kxiscsi attach 192.0.2.10 iqn.x --chap-user-in |-"
    "nothing after --discovery-chap-user|kxiscsi discover 192.0.2.10 --discovery-chap-user |-"
    "login's CHAP options|kxiscsi login 192.0.2.10 iqn.x --chap|$chap_login"
    "nothing after --wait|kxiscsi attach 192.0.2.10 iqn.x --wait |-"
    "iface names after --iface|kxiscsi login 192.0.2.10 iqn.x --iface |default iser eth1-a bnx2i.00:0e:1e:52:3b:f8"
    "an iface name by its prefix|kxiscsi discover 192.0.2.10 --iface e|eth1-a"
    "after a colon of an iface name only the rest|kxiscsi attach 192.0.2.10 iqn.x --iface bnx2i.00:0e|0e:1e:52:3b:f8"
    "an iface name is no operand|kxiscsi login --iface eth1-a 192|192.0.2.10:3260"
    "the values of --startup|kxiscsi attach 192.0.2.10 iqn.x --startup |automatic manual keep"
    "a value of --startup by its prefix|kxiscsi detach 192.0.2.10 iqn.x --startup m|manual"
    "the formats of health|kxiscsi health --format |text prometheus"
    "a format is no operand|kxiscsi health --format prometheus iqn.2026-12.com.example:v|vol1 vol2 v6"
    "the IQN of doctor|kxiscsi doctor iqn.2026-12.com.example:v|vol1 vol2 v6"
    "a portal to attach through|kxiscsi attach 192|192.0.2.10:3260"
    "IQNs to detach|kxiscsi detach 192.0.2.10:3260 |iqn.2026-12.com.example:vol1 iqn.2026-12.com.example:vol2"
    "IQNs to rescan|kxiscsi rescan 192.0.2.10:3260 |iqn.2026-12.com.example:vol1 iqn.2026-12.com.example:vol2"
    "ifaces takes no operand|kxiscsi ifaces |-"
    "the IQN of status|kxiscsi status iqn.2026-12.com.example:v|vol1 vol2 v6"
    "global options after the command|kxiscsi devices --js|--json"
    "portal from the node records|kxiscsi login 192|192.0.2.10:3260"
    "IPv6 portal|kxiscsi discover [|[2001:db8::5]:3260"
    "IQNs of the portal|kxiscsi logout 192.0.2.10:3260 |iqn.2026-12.com.example:vol1 iqn.2026-12.com.example:vol2"
    "IQNs of a portal given without its port|kxiscsi delete 192.0.2.10 iqn|iqn.2026-12.com.example:vol1 iqn.2026-12.com.example:vol2"
    "after a colon only the rest, as bash replaces it|kxiscsi devices iqn.2026-12.com.example:v|vol1 vol2 v6"
    "no operand beyond the last|kxiscsi devices iqn.2026-12.com.example:vol1 |-"
    "a character device is no device of a target|kxiscsi target /dev/nul|-"
  )
  # Every command's own options, as its --help lists them.
  for command in $commands; do
    rows+=("the options of $command|kxiscsi $command --|$long_options $(echo ${command_options[$command]:-})")
  done
  local bad=0
  completion_rows "$file" "$fake" "" "${rows[@]}" || bad=1
  [ "$bad" -eq 0 ] && pass "bash completion: ${#rows[@]} command lines, commands and options as kxiscsi --help lists them"

  # `target` offers block devices only, against a /dev and a /sys/class/block of our own in a
  # private mount namespace: kernel names, /dev/mapper names and links to block devices, but not
  # the character devices, plain files, /dev/block aliases or kernel names without a node.
  if ! kx_can_unshare; then
    kx_skip_note "the completion's block devices need a /dev of their own: $kx_why"
    return 0
  fi
  local sys=$tmp/fake-sys-block bypath="ip-192.0.2.10:3260-iscsi-iqn.2026-12.com.example:vol1-lun-1"
  mkdir -p "$sys"/{sdx,sdx1,dm-0,ghost}
  cat >"$tmp/fake-dev.sh" <<EOF
set -e
mount -t tmpfs kxdev /dev
mknod -m 666 /dev/null c 1 3
ln -s /proc/self/fd /dev/fd
mknod /dev/sdx b 8 0
mknod /dev/sdx1 b 8 1
mknod /dev/dm-0 b 253 0
mknod /dev/ttyS0 c 4 64
mkdir -p /dev/mapper /dev/vg0 /dev/disk/by-id /dev/disk/by-path /dev/block
mknod /dev/mapper/control c 10 236
ln -s ../dm-0 /dev/mapper/mpatha
ln -s ../dm-0 /dev/vg0/lv0
ln -s ../../sdx /dev/disk/by-id/scsi-kx
ln -s ../../sdx /dev/disk/by-path/$bypath
ln -s ../../ttyS0 /dev/disk/by-id/not-a-disk
ln -s ../sdx /dev/block/8:0
: >/dev/kxfile
mount --bind "$sys" /sys/class/block
exec "\$@"
EOF
  rows=(
    "a bare word: the kernel's names and the mapper names|kxiscsi target |/dev/dm-0 /dev/sdx /dev/sdx1 /dev/mapper/mpatha"
    "a path: every block device, links included, nothing else|kxiscsi target /dev/|/dev/dm-0 /dev/sdx /dev/sdx1 /dev/mapper/mpatha /dev/vg0/lv0 /dev/disk/by-id/scsi-kx /dev/disk/by-path/$bypath"
    "no /dev/mapper/control|kxiscsi target /dev/mapper/|/dev/mapper/mpatha"
    "a partition beside its disk|kxiscsi target /dev/sd|/dev/sdx /dev/sdx1"
    "no character device|kxiscsi target /dev/tty|-"
    "a link to a character device is none|kxiscsi target /dev/disk/by-id/|/dev/disk/by-id/scsi-kx"
    "an LVM volume's link|kxiscsi target /dev/vg|/dev/vg0/lv0"
    "a by-path name holding colons: only the rest after the last|kxiscsi target /dev/disk/by-path/ip-192.0.2.10:3|3260-iscsi-iqn.2026-12.com.example:vol1-lun-1"
  )
  bad=0
  completion_rows "$file" "$fake" "unshare -m --propagation private bash $tmp/fake-dev.sh" "${rows[@]}" || bad=1
  [ "$bad" -eq 0 ] && pass "bash completion of target: block devices only, ${#rows[@]} command lines against a /dev of our own"
  return 0
}

# completion_rows FILE FAKEBIN WRAPPER ROWS...: each row "name|command line|the words it must
# offer" ("-": none) against the completion in FILE, run under WRAPPER (words; "" for none).
completion_rows() {
  local file=$1 fake=$2 wrapper=$3 row name line want got expected bad=0
  shift 3
  for row in "$@"; do
    IFS='|' read -r name line want <<<"$row"
    # shellcheck disable=SC2086 # the wrapper's words
    got=$(PATH="$fake:$PATH" $wrapper bash --norc --noprofile -c '
      source "$1" || exit 1
      COMP_LINE=$2
      COMP_POINT=${#2}
      _kxiscsi
      printf "%s\n" "${COMPREPLY[@]}"' completion "$file" "$line" 2>&1 | sed '/^$/d' | sort)
    expected=$(if [ "$want" != - ]; then printf '%s\n' $want | sort; fi)
    if [ "$got" != "$expected" ]; then
      kx_fail "completion, $name: '$line' offers [$(echo $got)], expected [$(echo $expected)]"
      bad=1
    fi
  done
  return "$bad"
}

check_rpm() {
  echo "== source tarball"
  if ! command -v rpmbuild >/dev/null; then
    kx_skip_note "rpmbuild is not installed (Debian package rpm)"
    return "$KX_SKIP"
  fi
  local tarball=$build/kxiscsi-$version.tar.gz
  rm -f "$tarball"
  if ! cmake --build "$build" --target dist >"$tmp/dist.log" 2>&1 || [ ! -f "$tarball" ]; then
    cat "$tmp/dist.log"
    kx_fail "the dist target made no $tarball"
    return 0
  fi
  grep -F 'uncommitted' "$tmp/dist.log" || true
  local spec_path=kxiscsi-$version/packaging/rpm/kxiscsi.spec
  # Listed whole first: grep -q stopping early would fail the pipeline.
  if tar -tzf "$tarball" >"$tmp/tarball.list" && grep -qxF "$spec_path" "$tmp/tarball.list"; then
    pass "dist: ${tarball##*/} holds $spec_path"
  else
    kx_fail "dist: ${tarball##*/} has no $spec_path"
    return 0
  fi
  local top=$tmp/rpmbuild
  mkdir -p "$top/SOURCES" "$top/SPECS"
  cp "$tarball" "$top/SOURCES/"
  tar -xzOf "$tarball" "$spec_path" >"$top/SPECS/kxiscsi.spec"
  local spec_version
  spec_version=$(sed -n 's/^Version:[[:space:]]*//p' "$top/SPECS/kxiscsi.spec")
  if [ "$spec_version" = "$version" ]; then pass "the RPM spec's Version is the project version $version"; else
    kx_fail "the RPM spec says Version $spec_version, the project is $version"; fi

  echo "== rpmbuild with Red Hat's compiler and linker flags"
  # Red Hat Enterprise Linux 9's flags, less its gcc spec files, which Debian does not have: the
  # product must build with them, -Werror and LTO included. check-rpaths and check-buildroot run,
  # documentation goes to /usr/share/doc/NAME and man pages are compressed, as on a Red Hat build
  # host (Debian's brp-compress needs bash, not its /bin/sh).
  local optflags="-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall"
  optflags+=" -Werror=format-security -Wp,-D_FORTIFY_SOURCE=2 -Wp,-D_GLIBCXX_ASSERTIONS -fstack-protector-strong"
  optflags+=" -m64 -mtune=generic -fasynchronous-unwind-tables -fstack-clash-protection -fcf-protection"
  local ldflags="-Wl,-z,relro -Wl,--as-needed -Wl,-z,now -Wl,--build-id=sha1"
  local flags='CFLAGS="%{optflags}"; export CFLAGS; CXXFLAGS="%{optflags}"; export CXXFLAGS;'
  flags+=' LDFLAGS="%{build_ldflags}"; export LDFLAGS'
  if ! env -u CFLAGS -u CXXFLAGS -u LDFLAGS rpmbuild -bb --nodeps \
      --define "_topdir $top" \
      --define "optflags $optflags" \
      --define "build_ldflags $ldflags" \
      --define "set_build_flags $flags" \
      --define "_smp_mflags -j$(nproc)" \
      --define "__arch_install_post /usr/lib/rpm/check-rpaths; /usr/lib/rpm/check-buildroot" \
      --define "__brp_compress bash /usr/lib/rpm/brp-compress /usr" \
      --define "_docdir_fmt %{NAME}" \
      "$top/SPECS/kxiscsi.spec" >"$tmp/rpmbuild.log" 2>&1; then
    tail -n 60 "$tmp/rpmbuild.log"
    kx_fail "rpmbuild"
    return 0
  fi
  if grep -q -- '-flto=auto' "$tmp/rpmbuild.log"; then pass "rpmbuild -bb --nodeps, compiled with the Red Hat flags"; else
    kx_fail "rpmbuild did not compile with the given flags (no -flto=auto in its log)"; fi
  local arch main devel collection f
  arch=$(rpm --eval '%{_arch}')
  main=$top/RPMS/$arch/kxiscsi-$version-1.$arch.rpm
  devel=$top/RPMS/$arch/kxiscsi-devel-$version-1.$arch.rpm
  collection=$top/RPMS/noarch/kxiscsi-ansible-$version-1.noarch.rpm
  for f in "$main" "$devel" "$collection"; do
    [ -f "$f" ] || { kx_fail "no ${f##*/}; made: $(cd "$top/RPMS" && echo */*.rpm)"; return 0; }
  done
  pass "made $(cd "$top/RPMS" && echo */*.rpm)"

  echo "== the Ansible collection's archive"
  # ansible-galaxy builds it from the tarball's ansible/, that is from the committed tree, as the
  # RPM's build does: each file of ansible/ but the build's own CMakeLists.txt and galaxy.yml
  # (which becomes MANIFEST.json), and the two files that ansible-galaxy writes. The archive of
  # the build tree (the target ansible_collection) must hold the same.
  local collection_files archive
  collection_files=$(grep '^kxiscsi-'"$version"'/ansible/.' "$tmp/tarball.list" | grep -v '/$' |
    sed "s#^kxiscsi-$version/ansible/##" | grep -vx -e 'CMakeLists.txt' -e 'galaxy.yml' | sort)
  { echo FILES.json; echo MANIFEST.json; echo "$collection_files"; } | sort >"$tmp/collection.expected"
  mkdir -p "$tmp/galaxy"
  if ! command -v ansible-galaxy >/dev/null; then
    kx_fail "ansible-galaxy is not installed (Debian package ansible-core; scripts/install-deps.sh installs it)"
  elif ! tar -xzf "$tarball" -C "$tmp/galaxy" "kxiscsi-$version/ansible" ||
      ! ANSIBLE_LOCAL_TEMP=$tmp/galaxy/tmp ansible-galaxy collection build "$tmp/galaxy/kxiscsi-$version/ansible" \
        --output-path "$tmp/galaxy" >"$tmp/galaxy.log" 2>&1; then
    kx_fail "ansible-galaxy collection build of the tarball's ansible/:"$'\n'"$(cat "$tmp/galaxy.log" 2>/dev/null)"
  else
    for archive in "$tmp/galaxy/kxiscsi-storage-$version.tar.gz" "$build/ansible/kxiscsi-storage-$version.tar.gz"; do
      if [ ! -f "$archive" ]; then
        kx_fail "no ${archive#"$tmp"/}: the build tree makes it with the target ansible_collection"
        continue
      fi
      tar -tzf "$archive" | grep -v '/$' | sort >"$tmp/collection.actual"
      if diff -u "$tmp/collection.expected" "$tmp/collection.actual" >"$tmp/collection.diff"; then
        pass "${archive#"$tmp"/}: exactly the $(wc -l <"$tmp/collection.expected") files of ansible/ and MANIFEST.json, FILES.json"
      else
        kx_fail "${archive#"$tmp"/} differs (- expected, + in it):"$'\n'"$(tail -n +3 "$tmp/collection.diff")"
      fi
    done
  fi

  echo "== package contents"
  local lib64 h lib
  lib64=/usr/$(rpm --eval '%{_lib}')
  {
    echo "/etc/kxiscsi"
    echo "/etc/kxiscsi/kxiscsi.conf.example"
    echo "/etc/sysconfig/kxiscsi-health"
    echo "/usr/bin/kxiscsi"
    echo "/usr/lib/systemd/system/kxiscsi-health.service"
    echo "/usr/lib/systemd/system/kxiscsi-health.timer"
    echo "/usr/libexec/kxiscsi"
    echo "/usr/libexec/kxiscsi/kxiscsi-health-textfile"
    for lib in KxISCSI KxPlatform; do
      echo "$lib64/lib$lib.so.$major"
      echo "$lib64/lib$lib.so.$version"
    done
    echo "/usr/share/bash-completion/completions/kxiscsi"
    echo "/usr/share/doc/kxiscsi"
    echo "/usr/share/doc/kxiscsi/README.md"
    echo "/usr/share/man/man1/kxiscsi.1.gz"
  } | sort >"$tmp/main.expected"
  {
    echo "/usr/include/kxiscsi"
    echo "/usr/include/kxiscsi/kxplatform"
    for h in "$root"/include/kxiscsi/*.h; do echo "/usr/include/kxiscsi/${h##*/}"; done
    for h in "$root"/platform/include/kxplatform/*.h; do echo "/usr/include/kxiscsi/kxplatform/${h##*/}"; done
    echo "$lib64/cmake/KxISCSI"
    for f in KxISCSIConfig KxISCSIConfigVersion KxISCSITargets KxISCSITargets-release; do
      echo "$lib64/cmake/KxISCSI/$f.cmake"
    done
    echo "$lib64/libKxISCSI.so"
    echo "$lib64/libKxPlatform.so"
    echo "$lib64/pkgconfig/kxiscsi.pc"
  } | sort >"$tmp/devel.expected"
  local share=/usr/share/ansible/collections/ansible_collections
  {
    echo /usr/share/ansible
    echo /usr/share/ansible/collections
    echo "$share"
    echo "$share/kxiscsi"
    { echo FILES.json; echo MANIFEST.json; echo "$collection_files"; } | sed "s#^#$share/kxiscsi/storage/#"
    # and every folder on the way to them
    echo "$collection_files" | sed -n 's#/[^/]*$##p' | awk -F/ '{ p = ""; for (i = 1; i <= NF; i++) { p = p (i > 1 ? "/" : "") $i; print p } }' |
      sed "s#^#$share/kxiscsi/storage/#"
    echo "$share/kxiscsi/storage"
  } | sort -u >"$tmp/collection.expected"
  local pkg file
  for pkg in main devel collection; do
    file=$main
    [ "$pkg" = devel ] && file=$devel
    [ "$pkg" = collection ] && file=$collection
    # The build-id links depend on the build, and on the rpm configuration more than on the RPM spec.
    rpm -qlp "$file" 2>/dev/null | grep -v '^/usr/lib/\.build-id' | sort >"$tmp/$pkg.actual"
    if diff -u "$tmp/$pkg.expected" "$tmp/$pkg.actual" >"$tmp/$pkg.diff"; then
      pass "rpm -qlp ${file##*/}: exactly the $(wc -l <"$tmp/$pkg.expected") expected entries"
    else
      kx_fail "rpm -qlp ${file##*/} differs (- expected, + packaged):"$'\n'"$(tail -n +3 "$tmp/$pkg.diff")"
    fi
  done

  echo "== package dependencies"
  local requires provides devel_requires
  requires=$(rpm -qp --requires "$main" 2>/dev/null)
  provides=$(rpm -qp --provides "$main" 2>/dev/null)
  devel_requires=$(rpm -qp --requires "$devel" 2>/dev/null)
  if grep -qx 'iscsi-initiator-utils' <<<"$requires"; then pass "kxiscsi requires iscsi-initiator-utils"; else
    kx_fail "kxiscsi does not require iscsi-initiator-utils"; fi
  # libKxPlatform reads the configuration with inih (EPEL's inih on RHEL): rpm's own dependency
  # of the library, which README's install section names.
  if grep -q '^libinih\.so\.1()' <<<"$requires"; then pass "kxiscsi requires libinih.so.1 (README names EPEL's inih)"; else
    kx_fail "kxiscsi does not require libinih.so.1: $(tr '\n' ' ' <<<"$requires")"; fi
  for lib in KxISCSI KxPlatform; do
    if grep -q "^lib$lib.so.$major()" <<<"$provides"; then pass "kxiscsi provides lib$lib.so.$major"; else
      kx_fail "kxiscsi does not provide lib$lib.so.$major"; fi
  done
  local isa
  isa=$(rpm --eval '%{?_isa}')
  if grep -qxF "kxiscsi$isa = $version-1" <<<"$devel_requires"; then
    pass "kxiscsi-devel requires kxiscsi$isa = $version-1"
  else
    kx_fail "kxiscsi-devel requires: $(tr '\n' ' ' <<<"$devel_requires")"
  fi
  if grep -q ldconfig <<<"$(rpm -qp --scripts "$main" 2>/dev/null)"; then pass "kxiscsi runs ldconfig after install and removal"; else
    kx_fail "kxiscsi has no ldconfig scriptlets"; fi
  # The collection goes on the control node: it needs Ansible there, not kxiscsi.
  local collection_requires
  collection_requires=$(rpm -qp --requires "$collection" 2>/dev/null | grep -v '^rpmlib(' | sort | xargs)
  if [ "$collection_requires" = "ansible-core >= 2.14" ]; then pass "kxiscsi-ansible requires $collection_requires, and nothing else"; else
    kx_fail "kxiscsi-ansible requires: $collection_requires"; fi
  if [ "$(rpm -qp --queryformat '%{ARCH}' "$collection" 2>/dev/null)" = noarch ]; then pass "kxiscsi-ansible is noarch"; else
    kx_fail "kxiscsi-ansible is not noarch"; fi

  echo "== package payload"
  local payload=$tmp/payload
  mkdir -p "$payload"
  for f in "$main" "$devel" "$collection"; do (cd "$payload" && rpm2cpio "$f" | cpio -idm --quiet); done
  leak_patterns+=("$top")
  check_no_leaks "$payload" "packages"
  local runpaths
  runpaths=$(for f in "$payload/usr/bin/kxiscsi" "$payload$lib64"/lib*.so.*.*; do readelf -d "$f"; done |
    grep -E '\((RPATH|RUNPATH)\)' || true)
  if [ -z "$runpaths" ]; then pass "packaged programs and libraries carry no run path"; else
    kx_fail "packaged run paths: $runpaths"; fi
  # The payload is the package's files as below / on the target; so /usr/lib64/pkgconfig's
  # kxiscsi.pc must lead to /usr, /usr/lib64 and /usr/include there.
  check_pc "$payload$lib64/pkgconfig" "$payload/usr" "$payload$lib64" "package"
  if grep -q "\"\${_IMPORT_PREFIX}/${lib64#/usr/}/libKxISCSI.so.$version\"" \
      "$payload$lib64/cmake/KxISCSI/KxISCSITargets-release.cmake"; then
    pass "the CMake package points at $lib64/libKxISCSI.so.$version"
  else
    kx_fail "the CMake package's KxISCSITargets-release.cmake does not name ${lib64#/usr/}/libKxISCSI.so.$version"
  fi

  echo "== the collection as kxiscsi-ansible installs it"
  check_collection_payload "$payload/usr/share/ansible/collections" "$collection"

  echo "== rpmlint"
  check_rpmlint "$main" "$devel" "$collection" "$top/SPECS/kxiscsi.spec"
}

# check_collection_payload COLLECTIONS_DIR RPM: the installed collection is the project's version,
# Ansible finds both modules there and reads their documentation, and the modules are not
# executable (Ansible reads their #!/usr/bin/python for the interpreter; Red Hat's
# brp-mangle-shebangs would refuse it on an executable file).
check_collection_payload() {
  local dir=$1 rpmfile=$2 manifest listed module bad=0
  manifest=$dir/ansible_collections/kxiscsi/storage/MANIFEST.json
  if command -v python3 >/dev/null && [ "$(python3 -c 'import json, sys; i = json.load(open(sys.argv[1]))["collection_info"]; print(i["namespace"], i["name"], i["version"])' "$manifest" 2>&1)" = "kxiscsi storage $version" ]; then
    pass "MANIFEST.json: kxiscsi.storage $version"
  else
    kx_fail "MANIFEST.json does not say kxiscsi.storage $version: $(head -c 300 "$manifest" 2>&1)"
  fi
  if ! command -v ansible-galaxy >/dev/null; then
    kx_fail "ansible-core is not installed (Debian package ansible-core; scripts/install-deps.sh installs it)"
    return 0
  fi
  listed=$(ANSIBLE_COLLECTIONS_PATH=$dir ansible-galaxy collection list -p "$dir" kxiscsi.storage 2>/dev/null |
    awk '$1 == "kxiscsi.storage" { print $1, $2 }')
  if [ "$listed" = "kxiscsi.storage $version" ]; then pass "ansible-galaxy collection list: $listed"; else
    kx_fail "ansible-galaxy collection list -p $dir: '$listed'"; fi
  for module in volume info; do
    if ! ANSIBLE_COLLECTIONS_PATH=$dir ansible-doc -t module "kxiscsi.storage.$module" >"$tmp/doc.txt" 2>"$tmp/doc.err" ||
        [ -s "$tmp/doc.err" ]; then
      kx_fail "ansible-doc kxiscsi.storage.$module from the package:"$'\n'"$(cat "$tmp/doc.err")"
      bad=1
    fi
  done
  [ "$bad" -eq 0 ] && pass "ansible-doc reads kxiscsi.storage.volume and .info from the package"
  local executable
  executable=$(rpm -qlvp "$rpmfile" 2>/dev/null | awk '$1 ~ /^-..x/ { print $NF }')
  if [ -z "$executable" ]; then pass "no file of kxiscsi-ansible is executable"; else
    kx_fail "executable in kxiscsi-ansible: $executable"; fi
}

# The rpmlint checks that do not apply to a Red Hat build host, each with why. rpmlint's defaults
# are openSUSE's packaging policy, and Debian's rpm has some of Red Hat's build steps only.
rpmlint_waivers=(
  "non-versioned-file-in-library-package|openSUSE's policy of one package per SONAME; Fedora and RHEL ship a program's libraries in its own package"
  "executable-in-library-package|the same openSUSE policy: a package with a versioned library holds nothing else"
  "no-major-in-name|the same openSUSE policy: a library package named after its SONAME's major version"
  "no-signature|packages are signed when they are released, with the distributor's key, not when a check builds them"
  "no-packager-tag|Fedora's and Red Hat's guidelines leave Packager out: the build system sets it"
  "no-group-tag|Group is obsolete since RHEL 8 (rpm 4.14) and left out by Fedora's guidelines"
  "no-buildroot-tag|BuildRoot is obsolete since rpm 4.6 (RHEL 6): rpmbuild sets it"
  "missing-hash-section|Red Hat's toolchain links with --hash-style=gnu: its libraries carry .gnu.hash, which every loader since RHEL 5 reads"
  "unstripped-binary-or-object|Debian's rpm runs no find-debuginfo; a Red Hat build host strips the files into the -debuginfo package"
  "manpage-not-compressed|Red Hat's brp-compress compresses man pages with gzip; rpmlint's default wants bzip2"
  "no-manual-page-for-binary|kxiscsi.1.gz is there; rpmlint looks for the bzip2 name only (see manpage-not-compressed)"
  "requires-on-release|Fedora's guidelines require a -devel package to depend on its base package's exact %{version}-%{release}"
  "no-documentation|the -devel package's documentation is README.md in the base package, which it requires"
  "no-url-tag|the product has no public home page"
  "invalid-url|Source0 is the tarball of the dist target, with no place to download it from"
  "invalid-license|the product is proprietary; rpmlint's list holds free licenses only"
  "non-executable-script /usr/share/ansible/collections/ansible_collections/kxiscsi/storage/plugins/modules/|Ansible modules carry #!/usr/bin/python for Ansible to read and replace with the managed host's interpreter; they are never run as programs, and ansible-test requires them not executable (Red Hat's brp-mangle-shebangs would refuse the shebang of an executable one)"
)

# check_rpmlint FILES...: rpmlint on the packages and the RPM spec: no error and no warning but
# the waived ones.
check_rpmlint() {
  if ! command -v rpmlint >/dev/null; then
    kx_fail "rpmlint is not installed (Debian package rpmlint; scripts/install-deps.sh installs it)"
    return 0
  fi
  local config=$tmp/rpmlint.toml entry
  {
    echo "Filters = ["
    for entry in "${rpmlint_waivers[@]}"; do
      echo "    # ${entry#*|}"
      echo "    '[EW]: ${entry%%|*}\\b',"
    done
    echo "]"
  } >"$config"
  local status=0
  rpmlint -c "$config" "$@" >"$tmp/rpmlint.log" 2>&1 || status=$?
  local summary
  summary=$(grep -E '[0-9]+ errors?, [0-9]+ warnings?' "$tmp/rpmlint.log" | tail -n 1)
  if [ "$status" -eq 0 ] && grep -qE ' 0 errors, 0 warnings' <<<"$summary"; then
    pass "rpmlint: no error and no warning besides the ${#rpmlint_waivers[@]} waived checks (${summary# })"
  else
    kx_fail "rpmlint (exit status $status):"$'\n'"$(grep -E ': [EW]: |errors' "$tmp/rpmlint.log")"
  fi
}

status=0
for part in "${parts[@]}"; do
  rc=0
  "check_$part" || rc=$?
  if [ "$rc" -eq "$KX_SKIP" ] && [ "${#parts[@]}" -eq 1 ]; then status=$KX_SKIP; fi
done
if [ "$kx_failures" -ne 0 ]; then
  echo "packaging: $kx_failures failure(s)"
  exit 1
fi
echo "packaging: all checks passed"
exit "$status"
