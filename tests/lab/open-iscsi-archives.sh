# shellcheck shell=bash
# Where the lab finds open-iscsi's source archives and whether it may build from them; sourced
# by run-lab.sh and build-open-iscsi.sh (bash), and tested by archives-test.sh.
#
# An archive is open-iscsi-VERSION.tar.gz, `git archive --format=tar.gz
# --prefix=open-iscsi-VERSION/ VERSION` of open-iscsi's release tag (README, "The lab's
# open-iscsi archives"). It is looked for in $KXLAB_OPEN_ISCSI when that is set (there only),
# else in tests/lab/open-iscsi/ of the tree (git ignores it), else in ../shared/open-iscsi
# beside the tree. open-iscsi.sha256 holds each release's sums: of the .tar.gz as made with
# git 2.39, and of the tar inside it, so an archive that another git or gzip compressed
# differently is still recognised. An archive that matches neither is refused.

oi_lab_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
OI_SUMS=$oi_lab_dir/open-iscsi.sha256

# oi_dirs REPO: the folders searched, in order, one per line.
oi_dirs() {
  if [ -n "${KXLAB_OPEN_ISCSI:-}" ]; then
    printf '%s\n' "$KXLAB_OPEN_ISCSI"
  else
    printf '%s\n' "$1/tests/lab/open-iscsi" "$1/../shared/open-iscsi"
  fi
}

# oi_find_archive REPO VERSION: sets OI_ARCHIVE to the first open-iscsi-VERSION.tar.gz of
# oi_dirs; without one, false with OI_WHY saying where it looked.
oi_find_archive() {
  local name=open-iscsi-$2.tar.gz dir looked=()
  OI_ARCHIVE="" OI_WHY=""
  while IFS= read -r dir; do
    if [ -r "$dir/$name" ]; then
      OI_ARCHIVE=$dir/$name
      return 0
    fi
    looked+=("$dir")
  done < <(oi_dirs "$1")
  OI_WHY="no source archive $name in $(printf '%s or ' "${looked[@]}" | sed 's/ or $//') (README, \"The lab's open-iscsi archives\", says where it comes from)"
  return 1
}

# oi_check_sum ARCHIVE VERSION [SUMS]: true when ARCHIVE is that release's archive by SUMS
# (default open-iscsi.sha256); false with OI_WHY saying why it is refused. Leaves OI_SUM, the
# archive's SHA-256.
oi_check_sum() {
  local archive=$1 version=$2 sums=${3:-$OI_SUMS} want_gz want_tar tar_sum
  OI_WHY=""
  OI_SUM=$(sha256sum <"$archive" | cut -d' ' -f1) || { OI_WHY="cannot read $archive"; return 1; }
  want_gz=$(awk -v f="open-iscsi-$version.tar.gz" '$2 == f { print $1 }' "$sums" 2>/dev/null)
  want_tar=$(awk -v f="open-iscsi-$version.tar" '$2 == f { print $1 }' "$sums" 2>/dev/null)
  if [ -z "$want_gz" ] && [ -z "$want_tar" ]; then
    OI_WHY="refused $archive: $sums holds no SHA-256 of open-iscsi $version"
    return 1
  fi
  [ -n "$want_gz" ] && [ "$OI_SUM" = "$want_gz" ] && return 0
  if [ -n "$want_tar" ]; then
    tar_sum=$(gzip -dc <"$archive" 2>/dev/null | sha256sum | cut -d' ' -f1)
    [ "$tar_sum" = "$want_tar" ] && return 0
  fi
  OI_WHY="refused $archive: its SHA-256 is $OI_SUM, not open-iscsi $version's ${want_gz:-$want_tar} ($sums): not that release's source archive, or damaged"
  return 1
}

# oi_build REPO VERSION OUT: VERSION built from its archive (oi_find_archive, then
# build-open-iscsi.sh) into OUT/VERSION, or left as it is where that build is there already;
# false with OI_WHY saying why it cannot be. Leaves OI_TOOK, the seconds it took.
oi_build() {
  local t0=$SECONDS why
  OI_TOOK=0
  oi_find_archive "$1" "$2" || return 1
  if ! why=$(bash "$oi_lab_dir/build-open-iscsi.sh" "$2" "$OI_ARCHIVE" "$3/$2" 2>&1); then
    OI_WHY=${why:-its build failed}
    return 1
  fi
  OI_TOOK=$((SECONDS - t0))
}

# oi_generations_line RAN ALL MISSING CHOSEN: the lab's last line, how many of the ALL
# open-iscsi generations ran. MISSING: how many could not (no archive, a refused one, a failed
# build); CHOSEN: how many KXLAB_GENERATIONS and KXLAB_SCENARIOS asked for.
oi_generations_line() {
  local ran=$1 all=$2 missing=$3 chosen=$4 line
  line="open-iscsi: $ran of $all generations ran"
  if [ "$missing" -gt 0 ]; then
    line+="; see README to run the others"
  elif [ "$chosen" -eq 0 ]; then
    line+=" (the layouts group did not run)"
  elif [ "$chosen" -lt "$all" ]; then
    line+=" (KXLAB_GENERATIONS and KXLAB_SCENARIOS asked for $chosen)"
  fi
  printf '%s\n' "$line"
}
