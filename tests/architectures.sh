#!/usr/bin/env bash
# hidlist for other Debian architectures, from one amd64 machine, with
# Debian's cross toolchains and multiarch libraries. It adds foreign
# architectures to dpkg, so it runs only in a throwaway root:
#   tests/in_release.sh RELEASE[/ARCHITECTURE] tests/architectures.sh test|packages|install
# platforms.txt names the architectures of each release, and their groups.
#
#   test      cross-builds hidlist, its test double and the VM's helpers for
#             each architecture with a "cross" line, and runs the groups the
#             line names in a VM: a Debian root of this release and that
#             architecture, unpacked here and booted on Debian's kernel that
#             runs its programs (platforms.txt), runs CTest on the build;
#             the test on real devices boots its own guests. For a
#             "sanitize" line, the same built with the sanitizers it names,
#             once each has reported a fault planted in the test double, in
#             that root. A group named that is missing, skipped or failed
#             fails the run, as does any case skipped, by CTest's record.
#   packages  builds the package for each architecture with a "package"
#             line from two clones in different folders, checks that both
#             are the same to the byte and that they pass check_deb.sh, and
#             puts one of each into /output
#   install   (in a root of any architecture) installs this architecture's
#             package from /output with apt-get, as its users would, runs
#             hidlist with no console, and removes it again
#   guest ARCHITECTURE ROOT.tar COMMAND...
#             runs COMMAND in the project's clone in the root of another
#             architecture that ROOT.tar holds, booted in a VM on the kernel
#             that runs its programs, with QEMU's network and /output
set -euo pipefail
mode=$1
# shellcheck source=/dev/null
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
fail() { echo "FAIL: $release $(dpkg --print-architecture): $*" >&2; exit 1; }

# The files of the package DEB, not its folders, one a line, as installed. A
# listing that fails or holds none fails here: the checks on each would pass.
package_files() {
  local listing files
  listing=$(dpkg-deb -c "$1") || fail "dpkg-deb cannot list ${1##*/}"
  files=$(awk '$1 !~ /^d/ { print substr($6, 2) }' <<<"$listing")
  [[ -n $files ]] || fail "${1##*/} lists no files"
  echo "$files"
}

if [[ $mode == install ]]; then
  deb=$(echo /output/hidlist_*_"$(dpkg --print-architecture)".deb)
  [[ -f $deb ]] || fail "no package in /output"
  listed=$(package_files "$deb")
  mapfile -t files <<<"$listed"
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >/dev/null
  # So the listing names the paths the package really installs.
  for file in "${files[@]}"; do
    [[ -e $file || -L $file ]] || fail "the package installed no $file"
  done
  # A session of its own: no console, so hidlist must not wait.
  output=$(timeout 60 setsid -w hidlist </dev/null) || fail "hidlist failed or waited: status $?"
  [[ $output == *"Press any key to Exit" ]] || fail "hidlist printed: $output"
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -q hidlist >/dev/null
  left=$(dpkg-query -W -f='${db:Status-Status}' hidlist 2>/dev/null) || true
  [[ -z $left || $left == not-installed ]] || fail "apt-get remove left hidlist $left"
  for file in "${files[@]}"; do
    [[ ! -e $file && ! -L $file ]] || fail "apt-get remove left $file"
  done
  echo "install: $release $(dpkg --print-architecture): ${deb##*/} installed, hidlist printed its prompt, removed"
  exit 0
fi

[[ -f /project/tests/architectures.sh && $(dpkg --print-architecture) == amd64 ]] ||
  { echo "architectures: run me in a throwaway amd64 root, through tests/in_release.sh" >&2; exit 2; }

# Adds to `packages` QEMU for the guest whose kernel runs ARCHITECTURE's
# programs, and the C library of that kernel's architecture, whose text
# converters vm.py puts into its initramfs; it fetches the kernel, and the
# busybox of that architecture, with apt.
add_guest_packages() {
  local kernel guest
  kernel=$(python3 /project/tests/platforms.py architecture "$1" kernel)
  [[ -n $kernel ]] || fail "platforms.txt names no guest whose kernel runs $1 programs"
  guest=$(python3 /project/tests/platforms.py guest-packages "$kernel")
  read -ra guest <<<"$guest"
  packages+=("${guest[@]}")
  if [[ $kernel != amd64 ]]; then
    dpkg --add-architecture "$kernel"
    packages+=("libc6:$kernel")
  fi
}

if [[ $mode == guest ]]; then
  architecture=$2 tar=$3
  shift 3
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends python3 >/dev/null
  packages=(git busybox-static cpio zstd e2fsprogs)
  add_guest_packages "$architecture"
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get upgrade -y -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${packages[@]}" >/dev/null
  # The root and its disk in memory: dpkg in the guest syncs every file it
  # unpacks.
  mkdir /tmp/guest
  mount -t tmpfs -o size=12g tmpfs /tmp/guest
  root=/tmp/guest/root
  mkdir "$root"
  tar -C "$root" -xf "$tar"
  git clone -q /project "$root/project"
  TMPDIR=/tmp/guest exec python3 /project/vm/vm.py run --network --disk "$architecture" "$root" /output \
    "cd /project && exec ${*@Q}"
fi
case $mode in
  test) kinds=(cross sanitize) ;;
  packages) kinds=(package) ;;
  *) echo "usage: $0 test|packages|install|guest" >&2; exit 2 ;;
esac
apt-get update -q >/dev/null
# The table's reader first: what else to install comes from the table.
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends python3 >/dev/null
# "architecture kind [sanitizers] group..." for each line of this release and these kinds.
listed=$(python3 /project/tests/platforms.py runs "${kinds[@]}" --release "$release")
[[ -n $listed ]] || { echo "architectures: platforms.txt has no ${kinds[*]} line for $release" >&2; exit 2; }
mapfile -t lines < <(cut -d ' ' -f 2- <<<"$listed")

# Both modes install the same list, made from every cross, sanitize and
# package line of the release: packages are made in the root that the tests
# kept, so a package the list lacked would pass there whenever the tests had
# installed it, and fail in a fresh root.
packages=(cmake make g++ pkg-config git python3 dpkg-dev file lintian libhidapi-dev mmdebstrap busybox-static cpio zstd)
every_line=$(python3 /project/tests/platforms.py runs cross sanitize package --release "$release")
mapfile -t every_line < <(cut -d ' ' -f 2- <<<"$every_line")
for line in "${every_line[@]}"; do
  architecture=${line%% *}
  [[ $architecture == amd64 ]] && continue
  dpkg --add-architecture "$architecture"
  packages+=("crossbuild-essential-$architecture" "libhidapi-dev:$architecture")
  # The sanitizer runtimes as the target's own loader finds them: linked in,
  # AddressSanitizer's dies as it starts on arm64.
  [[ $line != *" sanitize "* ]] || packages+=("libasan8:$architecture" "libubsan1:$architecture")
  [[ $line == *" package"* ]] || add_guest_packages "$architecture"
done
apt-get update -q >/dev/null  # again, for the architectures just added
# A kept root (in_release.sh) had its packages installed by an earlier run.
DEBIAN_FRONTEND=noninteractive apt-get upgrade -y -q >/dev/null
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${packages[@]}" >/dev/null

# The build a packager makes, of the tree in SOURCE, into BUILD.
configure() {
  local architecture=$1 source=$2 build=$3 options=()
  [[ $architecture == amd64 ]] ||
    options=(-DCMAKE_TOOLCHAIN_FILE="$source/cmake/debian-cross.cmake" -DDEBIAN_ARCHITECTURE="$architecture")
  cmake -S "$source" -B "$build" "${options[@]}" "${@:4}"
}
build() {
  configure "$@"
  cmake --build "$3" -j "$(nproc)" >/dev/null
}

sanitizer_flags() {
  echo "-DCMAKE_CXX_FLAGS=-fsanitize=$1 -fno-sanitize-recover=all -fno-omit-frame-pointer"
}

# What the guests' roots hold: what CTest, the tests and the sanitizers'
# runtimes use, the shell and the C.UTF-8 locale among them.
guest_packages=python3,cmake,dash,coreutils,grep,sed,libc-bin,libasan8,libubsan1

# The Debian root of ARCHITECTURE for its guest, unpacked on first use.
guest_root() {
  local root=/tmp/guest-$1
  if [[ ! -d $root ]]; then
    SECONDS=0
    python3 /project/vm/vm.py root "$1" "$release" "$root.part" "$guest_packages" >&2 || return
    mv "$root.part" "$root"
    echo "-- $1: a Debian $release root unpacked for its guest in $SECONDS s ($(du -sm "$root" | cut -f 1) MB)" >&2
  fi
  echo "$root"
}

# Runs the groups of one line, built in BUILD, in the guest booted on ROOT
# (none where only RealDevices, which boots its own, is named) and here.
test_line() {
  local architecture=$1 kind=$2 sanitizers=$3 build=$4 root=$5 group in_guest=() results=() planted status
  shift 5
  for group in "$@"; do
    [[ $group == RealDevices ]] || in_guest+=("$group")
  done
  # As the tests run in the guest and here; the guest's shell splits it.
  local test_environment="ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1"
  if ((${#in_guest[@]})); then
    results+=("$build/Testing/in-guest.xml")
    rm -f "${results[-1]}"
    planted=
    [[ -z $sanitizers ]] || planted="tests/planted_faults.py $build 1 && "
    status=0
    # Ahead of the other work on this machine (builds, apt, the guests that
    # only install), which held an emulated guest up fivefold: the tests in
    # it time hidlist's reactions.
    nice -n -5 python3 /project/vm/vm.py run "$architecture" "$root" /project \
      "${planted}env $test_environment ctest --test-dir $build --parallel \$(nproc) -R '^($(IFS='|'; echo "${in_guest[*]}"))\$' \
       --output-on-failure --no-tests=error --output-junit ${results[-1]} --test-output-size-passed 1048576" || status=$?
    [[ -f ${results[-1]} ]] ||
      { echo "FAIL: $architecture, $kind: the guest left no record of CTest's (status $status)" >&2; exit 1; }
  fi
  if [[ " $* " == *" RealDevices "* ]]; then
    results+=("$build/Testing/real-devices.xml")
    rm -f "${results[-1]}"
    # shellcheck disable=SC2086
    env $test_environment ctest --test-dir "$build" -R '^RealDevices$' --output-on-failure --no-tests=error \
      --output-junit "${results[-1]}" --test-output-size-passed 1048576 || true
  fi
  # Every group named must have run and passed, and no case skipped.
  python3 /project/tests/ctest_results.py "${results[@]}" --groups "$@" \
    --verdict "$release: $architecture, cross-built${sanitizers:+ with -fsanitize=$sanitizers}, in the VM," ||
    { echo "FAIL: $architecture, $kind" >&2; exit 1; }
}

case $mode in
  test)
    # What a source install of hidapi for this machine leaves in /usr/local:
    # a cross build must not take it.
    mkdir -p /usr/local/lib/cmake/hidapi
    echo 'message(FATAL_ERROR "a cross build took the amd64 hidapi in /usr/local")' \
      >/usr/local/lib/cmake/hidapi/hidapi-config.cmake
    # The lines' builds, and their guests' roots, are made in the background
    # ahead of the tests and at a low priority: the tests time hidlist's
    # reactions in emulated guests, and a guest that shares this machine's
    # cores with another guest and a build was held up past their limits.
    # So the tests run one line at a time, the guest ahead of other work. Each
    # line's output, its build's first, is shown whole, in the table's
    # order; a build that fails stops the run once its line is reached.
    logs=$(mktemp -d)
    made_ahead() {
      local index architecture kind groups sanitizers options log
      renice -n 10 -p "$BASHPID" >/dev/null
      for index in "${!lines[@]}"; do
        read -r architecture kind groups <<<"${lines[index]}"
        log=$logs/$index
        options=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DHIDLIST_BUILD_TESTS=ON)
        if [[ $kind == cross ]]; then
          options+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
        else
          read -r sanitizers groups <<<"$groups"
          # libstdc++ linked in, as the target's loader does not search the
          # cross toolchain's folder that holds it; the sanitizers' runtimes
          # are the target's own packages.
          options+=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXE_LINKER_FLAGS=-static-libstdc++ "$(sanitizer_flags "$sanitizers")")
        fi
        if ! build "$architecture" /project "/project/build/$architecture-$kind" "${options[@]}" >/dev/null 2>>"$log" ||
          { [[ $groups != RealDevices ]] && ! guest_root "$architecture" >/dev/null 2>>"$log"; }; then
          echo failed >"$log.made.part" && mv "$log.made.part" "$log.made"
          return
        fi
        # Whole when seen: the tests wait for the file to be there.
        echo made >"$log.made.part" && mv "$log.made.part" "$log.made"
      done
    }
    made_ahead &
    builder=$!
    for index in "${!lines[@]}"; do
      read -r architecture kind groups <<<"${lines[index]}"
      log=$logs/$index
      while [[ ! -f $log.made ]] && kill -0 "$builder" 2>/dev/null; do
        sleep 1
      done
      echo "== $architecture, $kind"
      sanitizers=
      [[ $kind == cross ]] || read -r sanitizers groups <<<"$groups"
      [[ -z $sanitizers ]] || echo "-- $architecture: -fsanitize=$sanitizers, in the VM, leak detection on"
      [[ ! -f $log ]] || cat "$log"
      [[ $(cat "$log.made" 2>/dev/null) == made ]] ||
        { echo "FAIL: $architecture, $kind: its build or its guest's root failed" >&2; exit 1; }
      read -ra group_names <<<"$groups"
      root=
      [[ $groups == RealDevices ]] || root=$(guest_root "$architecture")
      test_line "$architecture" "$kind" "$sanitizers" "/project/build/$architecture-$kind" "$root" "${group_names[@]}"
    done
    wait "$builder"
    rm -r /usr/local/lib/cmake/hidapi  # the root may be kept for packages, which build for amd64 too
    ;;
  packages)
    for copy in one another; do
      git clone -q /project "/tmp/$copy/hidlist"
    done
    for line in "${lines[@]}"; do
      architecture=${line%% *}
      for copy in one another; do
        build "$architecture" "/tmp/$copy/hidlist" "/tmp/$copy/build-$architecture" >/dev/null
        (cd "/tmp/$copy" && cpack --config "build-$architecture/CPackConfig.cmake" >/dev/null)
      done
      deb=$(echo /tmp/one/hidlist_*_"$architecture".deb)
      [[ -f $deb ]] || { echo "FAIL: no package for $architecture" >&2; exit 1; }
      cmp "$deb" /tmp/another/"${deb##*/}" || { echo "FAIL: two builds of ${deb##*/} differ" >&2; exit 1; }
      tests/check_deb.sh "$deb"
      cp "$deb" /output/
    done
    ;;
esac
