#!/usr/bin/env bash
# The lab's search for open-iscsi's source archives and its SHA-256 check, on temporary folders,
# without QEMU: the order of the places searched, the refusal of an archive that is not the
# release's own (also by build-open-iscsi.sh, before it unpacks anything), the committed sums
# against the archives where this machine has them, and the lab's last line.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/open-iscsi-archives.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/kxlab-archives.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

# A tree at $work/t/tree with ../shared beside it, and a folder of one's own.
tree=$work/t/tree
intree=$tree/tests/lab/open-iscsi shared=$work/t/shared/open-iscsi own=$work/own
mkdir -p "$intree" "$shared" "$own"
for d in "$intree" "$shared" "$own"; do echo "$d" >"$d/open-iscsi-2.0.873.tar.gz"; done
echo "$shared" >"$shared/open-iscsi-2.1.4.tar.gz"

# name | KXLAB_OPEN_ISCSI ("-": unset) | version | the archive found ("-": none)
rows=(
  "KXLAB_OPEN_ISCSI before every other place|$own|2.0.873|$own/open-iscsi-2.0.873.tar.gz"
  "KXLAB_OPEN_ISCSI only: no falling back to the tree's folders|$own|2.1.4|-"
  "the tree's own folder before ../shared|-|2.0.873|$intree/open-iscsi-2.0.873.tar.gz"
  "../shared/open-iscsi beside the tree when the tree has none|-|2.1.4|$shared/open-iscsi-2.1.4.tar.gz"
  "nowhere|-|2.1.11|-"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name env version want <<<"$row"
  if [ "$env" = - ]; then unset KXLAB_OPEN_ISCSI; else export KXLAB_OPEN_ISCSI=$env; fi
  got=-
  oi_find_archive "$tree" "$version" && got=$OI_ARCHIVE
  # ../shared is found through the tree's own path; compare where the paths lead.
  if [ "$got" != - ] && [ "$want" != - ]; then got=$(realpath "$got") want=$(realpath "$want"); fi
  if [ "$got" = "$want" ]; then ok "lookup, $name"; else fail "lookup, $name: found '$got', expected '$want'"; fi
  if [ "$want" = - ]; then
    case $OI_WHY in
      *"no source archive open-iscsi-$version.tar.gz in "*README*) ok "lookup, $name: says why ($OI_WHY)" ;;
      *) fail "lookup, $name: the reason '$OI_WHY' names neither the archive nor README" ;;
    esac
  fi
done
unset KXLAB_OPEN_ISCSI

# The sum check, against a sums file of its own: the .tar.gz's sum, the sum of the tar inside a
# differently compressed one, a wrong archive, a release without a sum.
mkdir -p "$work/src/open-iscsi-9.9.9"
echo 'int main(void) { return 0; }' >"$work/src/open-iscsi-9.9.9/main.c"
tar -C "$work/src" -cf "$work/9.9.9.tar" open-iscsi-9.9.9
gzip -9nc "$work/9.9.9.tar" >"$work/fast.tar.gz"
gzip -1nc "$work/9.9.9.tar" >"$work/other.tar.gz"
printf 'wrong bytes\n' | gzip -nc >"$work/wrong.tar.gz"
{
  echo "$(sha256sum <"$work/fast.tar.gz" | cut -d' ' -f1)  open-iscsi-9.9.9.tar.gz"
  echo "$(sha256sum <"$work/9.9.9.tar" | cut -d' ' -f1)  open-iscsi-9.9.9.tar"
} >"$work/sums"
# name | archive | version | accepted (yes/no)
rows=(
  "the .tar.gz's own sum|fast.tar.gz|9.9.9|yes"
  "another compression of the same tar|other.tar.gz|9.9.9|yes"
  "an archive that is not the release's|wrong.tar.gz|9.9.9|no"
  "a release the sums file does not hold|fast.tar.gz|9.9.8|no"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name file version want <<<"$row"
  got=no
  oi_check_sum "$work/$file" "$version" "$work/sums" && got=yes
  if [ "$got" != "$want" ]; then
    fail "sum check, $name: accepted=$got, expected $want ($OI_WHY)"
  elif [ "$want" = no ] && [[ $OI_WHY != "refused $work/$file: "* ]]; then
    fail "sum check, $name: the reason '$OI_WHY' does not say it is refused"
  else
    ok "sum check, $name"
  fi
done

# build-open-iscsi.sh refuses a wrong archive before it unpacks or builds anything.
cp "$work/wrong.tar.gz" "$work/open-iscsi-2.0.873.tar.gz"
err=$(bash "$here/build-open-iscsi.sh" 2.0.873 "$work/open-iscsi-2.0.873.tar.gz" "$work/out" 2>&1)
rc=$?
if [ "$rc" = 1 ] && [[ $err == "refused $work/open-iscsi-2.0.873.tar.gz: its SHA-256 is "* ]] && [ ! -e "$work/out" ]; then
  ok "build-open-iscsi.sh refuses a wrong archive and builds nothing ($err)"
else
  fail "build-open-iscsi.sh on a wrong archive: exit $rc, '$err', out: $(ls "$work/out" 2>&1 | tr '\n' ' ')"
fi

# The committed sums: one for the archive and one for its tar, for every release run-lab.sh builds.
generations=$(sed -n 's/^generations="\(.*\)"$/\1/p' "$here/run-lab.sh")
[ -n "$generations" ] || fail "no generations= line in run-lab.sh"
for v in $generations; do
  for f in "open-iscsi-$v.tar.gz" "open-iscsi-$v.tar"; do
    grep -qE "^[0-9a-f]{64}  $f\$" "$OI_SUMS" || fail "$OI_SUMS has no SHA-256 of $f"
  done
done
ok "open-iscsi.sha256 holds both sums of $generations"
# And they are those of the archives this machine has, where it has them.
for v in $generations; do
  if oi_find_archive "$here/../.." "$v"; then
    if oi_check_sum "$OI_ARCHIVE" "$v"; then ok "$OI_ARCHIVE matches its sum"; else fail "$OI_WHY"; fi
  else
    echo "note: $OI_WHY"
  fi
done

# The lab's last line.
rows=(
  "all ran|5 5 0 5|open-iscsi: 5 of 5 generations ran"
  "archives missing|1 5 4 5|open-iscsi: 1 of 5 generations ran; see README to run the others"
  "a subset asked for|2 5 0 2|open-iscsi: 2 of 5 generations ran (KXLAB_GENERATIONS and KXLAB_SCENARIOS asked for 2)"
  "no layouts group|0 5 0 0|open-iscsi: 0 of 5 generations ran (the layouts group did not run)"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name args want <<<"$row"
  # shellcheck disable=SC2086 # four numbers
  got=$(oi_generations_line $args)
  if [ "$got" = "$want" ]; then ok "last line, $name"; else fail "last line, $name: '$got', expected '$want'"; fi
done

if [ "$failures" -ne 0 ]; then
  echo "archives: $failures failure(s)"
  exit 1
fi
echo "archives: all passed"
