#!/bin/sh
# Makes a small Linux guest for the tests: Debian's kernel for ARCH, and an
# initramfs holding busybox, the kernel's virtio network modules, the
# guest's tools (gdbserver and eu-stack where the table below names them)
# and the files given, each with the shared libraries it needs.
#
#   make-image.sh ARCH OUT [FILE[:NAME]...]
#
# ARCH is a guest of the table below (arm64, armhf, amd64, x32). A FILE
# whose NAME is in scenes/ (a scene, graded in the guest by gdb there)
# brings Debian's gdb-minimal into the image as /bin/gdb, with the C
# library's thread_db, and the architecture's objdump (pelvarin-check reads
# a scene's code with it), with the library packages they need that this
# machine has not installed for the architecture. OUT receives
#   vmlinuz        the kernel
#   initramfs.gz   the root file system (cpio, gzip), the FILEs in /opt
#                  (as /opt/NAME where FILE:NAME is given: two builds of one
#                  program side by side; NAME may hold a folder)
#   boot           how qemu boots it, one "FIELD VALUE" a line (the
#                  table's qemu columns), read by the tests' guest runner
#                  (tests/support/guest.cpp) and nothing else
#   debug          (armhf) the C library's debug files, libc6-dbg's
#                  /usr/lib/debug, for a debugger on this machine
# and keeps the files it uses of each package in OUT/unpacked, so that only
# its first run downloads (through apt alone: `apt-get download` into
# OUT/debs, which needs the architecture added to dpkg and apt's lists
# updated; see .ci/run).
#
# The guest's /init mounts /proc, /sys and /dev, loads the network modules,
# sets up eth0 as qemu's user network expects (10.0.2.15/24) and serves a
# shell on TCP port 5555: every connection runs sh with the connection as
# its input and output. Whatever the kernel command line sets as
# sysctl.NAME=VALUE the kernel applies itself (kernel.yama.ptrace_scope).
# It writes "pelvarin-guest: ready" to the console once the shell is served.
set -eu

# The guests. Each row: the Debian architecture of its packages; the
# kernel's meta-package; the packages of the guest's tools; the qemu that
# boots it, its machine, its CPU under TCG and under KVM ("-": no KVM, or
# qemu's default machine), the console and what the kernel command line
# adds ("-": nothing).
#   arm64  Debian's arm64 kernel on -M virt. pauth-impdef: the architected
#          pointer-authentication algorithm, emulated, makes the boot
#          three times slower.
#   armhf  the armmp kernel, which has no LPAE: the virt machine keeps all
#          its devices below 4 GB (highmem=off); a Cortex-A15 runs it.
#   amd64  with KVM where /dev/kvm opens (the guest for Yama's rules).
#   x32    the amd64 kernel with its x32 system calls on (Debian builds them
#          in, off unless syscall.x32=y), the amd64 gdbserver and eu-stack
#          (an x32 process is an x86_64 one to ptrace) and the x32 C
#          libraries for the program (/libx32). No MPX: gdbserver aborts on
#          the MPX registers of -cpu max.
guest_table='
arm64 arm64 linux-image-arm64 gdbserver,elfutils qemu-system-aarch64 virt max,pauth-impdef=on - ttyAMA0 -
armhf armhf linux-image-armmp gdbserver,elfutils,libc6-dbg qemu-system-arm virt,highmem=off cortex-a15 - ttyAMA0 -
amd64 amd64 linux-image-amd64 - qemu-system-x86_64 - max host ttyS0 -
x32 amd64 linux-image-amd64 gdbserver,elfutils qemu-system-x86_64 - max,-mpx host,-mpx ttyS0 syscall.x32=y
'
# Every guest loads the same network modules (and what they depend on).
guest_modules="virtio_pci virtio_net"

if [ $# -lt 2 ]; then
  echo "Usage: make-image.sh ARCH OUT [FILE[:NAME]...]" >&2
  exit 2
fi
arch=$1
out=$2
shift 2
# The files for /opt (the loop below reuses the positional parameters).
files=$(for f in "$@"; do printf '%s\n' "$f"; done)
row=$(printf '%s\n' "$guest_table" | awk -v a="$arch" '$1 == a')
if [ -z "$row" ]; then
  echo "make-image.sh: unknown guest $arch (one of:$(printf '%s\n' "$guest_table" | awk 'NF { printf " %s", $1 }'))" >&2
  exit 2
fi
# shellcheck disable=SC2086
set -- $row
debian=$2 kernel_meta=$3 tools=$(echo "$4" | tr , ' ' | sed 's/^-$//')
# The scenes' tools: gdb, and the objdump the guest's pelvarin-check reads
# a scene's code with (Debian's binutils of the architecture, under its
# triplet's name and as objdump).
case $debian in
  arm64) binutils="binutils-aarch64-linux-gnu" ;;
  armhf) binutils="binutils-arm-linux-gnueabihf" ;;
  amd64) binutils="binutils-x86-64-linux-gnu" ;;
esac
scene_tools=""
if printf '%s\n' "$files" | grep -q ':scenes/'; then
  scene_tools="gdb-minimal $binutils"
  tools="$tools $scene_tools"
fi
boot="qemu $5
machine $6
cpu $7
kvm_cpu $8
console $9
append ${10}"
mkdir -p "$out/debs" "$out/unpacked"
out=$(cd "$out" && pwd)

# Outside CI, a package archive that cannot be reached skips the guests'
# tests (ctest's skip status, 77, and this line left in OUT/skipped for
# them) instead of failing them; under CI=true it is a failure.
rm -f "$out/skipped"
unreachable() {
  if [ "${CI:-}" = true ]; then
    echo "make-image.sh: apt-get download $1 failed: no package archive reachable (a failure under CI=true)" >&2
    exit 1
  fi
  echo "skipped: no package archive reachable (apt-get download $1 failed)" | tee "$out/skipped"
  exit 77
}

# The kernel package the meta-package names, e.g. linux-image-6.1.0-59-arm64.
kernel=$(apt-cache depends "$kernel_meta:$debian" | sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -n 1)
if [ -z "$kernel" ]; then
  echo "make-image.sh: apt knows no $kernel_meta:$debian (is $debian added to dpkg, and apt's lists updated?)" >&2
  exit 1
fi
packages="$kernel busybox-static $tools"
# The scene tools' libraries that this machine lacks for the
# architecture: the library packages among their dependencies,
# recursively, not installed here (the others come from this machine's
# copies, as every file's libraries do). Each is unpacked whole; the
# loader's folders below look in them. Worked out once (apt-cache takes
# seconds), kept beside the unpacked packages.
tool_libraries=""
list=$out/unpacked/libraries-of-$(echo "$scene_tools" | tr ' ' +)
if [ -n "$scene_tools" ] && [ ! -f "$list" ]; then
  native=$(dpkg --print-architecture)
  # shellcheck disable=SC2046 # (one word per tool)
  for p in $(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
               --no-enhances --no-pre-depends $(for t in $scene_tools; do echo "$t:$debian"; done) |
             grep '^lib' | sort -u); do
    case $p in
      *:"$debian") name=${p%:*} ;;
      *:*) continue ;;
      *) [ "$debian" = "$native" ] || continue; name=$p ;;
    esac
    case " $tool_libraries " in *" $name "*) continue ;; esac
    dpkg -s "$name:$debian" 2>/dev/null | grep -q '^Status: install ok installed' ||
      tool_libraries="$tool_libraries $name"
  done
  echo "$tool_libraries" > "$list.partial"
  mv "$list.partial" "$list"
fi
if [ -n "$scene_tools" ]; then
  tool_libraries=$(cat "$list")
fi
packages="$packages $tool_libraries"

# Download and unpack each package once; a package is done when its
# unpacked folder exists. Those not done are downloaded by one apt-get,
# which reads apt's lists once for them all (seconds each time, on a
# loaded machine).
missing=""
wanted=""
for p in $packages; do
  if [ ! -d "$out/unpacked/$p" ]; then
    rm -f "$out/debs/${p}_"*.deb
    missing="$missing $p"
    wanted="$wanted $p:$debian"
  fi
done
if [ -n "$missing" ]; then
  # shellcheck disable=SC2086 # (one word per package)
  (cd "$out/debs" && apt-get download -q $wanted) || unreachable "${wanted# }"
fi
for p in $missing; do
  if [ ! -d "$out/unpacked/$p" ]; then
    rm -rf "$out/unpacked/$p.partial"
    mkdir "$out/unpacked/$p.partial"
    # Only the files used: of the kernel package the kernel and the modules
    # that may be needed (virtio, the network drivers' top folder, net/core).
    case $p in
      linux-image-*) set -- './boot/vmlinuz-*' './lib/modules/*/kernel/drivers/virtio/*.ko' \
                       './lib/modules/*/kernel/drivers/net/*.ko' './lib/modules/*/kernel/net/core/*.ko' ;;
      busybox-static) set -- './bin/busybox' ;;
      gdbserver) set -- './usr/bin/gdbserver' ;;
      elfutils) set -- './usr/bin/eu-stack' ;;
      libc6-dbg) set -- './usr/lib/debug/.build-id' ;;
      gdb-minimal) set -- './usr/bin/gdb' ;;
      binutils-*) set -- './usr/bin/*-objdump' ;;
      *) set -- ;;  # a library of the scene tools': all of it
    esac
    # (_all.deb: a package of all architectures among the libraries'.)
    dpkg-deb --fsys-tarfile "$out/debs/${p}_"*.deb |
      tar -x -C "$out/unpacked/$p.partial" --wildcards --no-wildcards-match-slash "$@"
    mv "$out/unpacked/$p.partial" "$out/unpacked/$p"
    rm -f "$out/debs/${p}_"*.deb
  fi
done
k=$out/unpacked/$kernel
ln -sfn "unpacked/$kernel/boot/$(basename "$k/boot/vmlinuz-"*)" "$out/vmlinuz"
rm -f "$out/debug"
if [ -d "$out/unpacked/libc6-dbg" ]; then
  ln -s unpacked/libc6-dbg/usr/lib/debug "$out/debug"
fi

root=$out/root
rm -rf "$root"
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/tmp" "$root/opt" "$root/modules" "$root/etc"
cp "$out/unpacked/busybox-static/bin/busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"

# The network modules and everything they depend on, each listed after its
# dependencies in /modules/order (the .modinfo section's depends= field).
modules=$(ls -d "$k/lib/modules/"*)
order=""
add_module() {
  case " $order " in *" $1 "*) return ;; esac
  # (Plain sh has no local variables: the recursion below changes $file.)
  file=$(find "$modules/kernel" -name "$1.ko" | head -n 1)
  [ -n "$file" ] || return 0  # built into the kernel
  for dep in $(readelf -p .modinfo "$file" | sed -n 's/.*depends=//p' | tr ',' ' '); do
    add_module "$dep"
  done
  cp "$(find "$modules/kernel" -name "$1.ko" | head -n 1)" "$root/modules/"
  order="$order $1"
}
for m in $guest_modules; do
  add_module "$m"
done
: > "$root/modules/order"
for m in $order; do
  echo "$m" >> "$root/modules/order"
done

# A file and, recursively, the shared libraries it names (and its program
# interpreter), from this machine's libraries for the file's own
# architecture (its ELF class and machine: an x32 program and the amd64
# gdbserver side by side in the x32 guest), at the paths the guest's
# loader looks in; after this machine's folders, those of the scene tools'
# library packages unpacked above (the guest's Debian architecture: the
# same triplet).
library_dirs() {
  case $(readelf -h "$1" | sed -n 's/^ *\(Class\|Machine\): *//p' | tr '\n' ' ') in
    "ELF64 AArch64 ") dirs="/lib/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu" ;;
    "ELF32 ARM ") dirs="/lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf" ;;
    "ELF64 Advanced Micro Devices X86-64 ") dirs="/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu" ;;
    "ELF32 Advanced Micro Devices X86-64 ") dirs="/libx32 /usr/libx32" ;;
    *) echo "make-image.sh: $1: no libraries known for its architecture" >&2; exit 1 ;;
  esac
  more=""
  for p in $tool_libraries; do
    for dir in $dirs; do
      more="$more $out/unpacked/$p$dir"
    done
  done
  echo "$dirs$more"
}
# The folders the file's run path names ($ORIGIN: its folder in the
# image), where the image has them: the scenes' own libraries.
run_path_dirs() {
  origin=$(dirname "$1")
  readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' | tr ':' '\n' |
    while IFS= read -r dir; do
      dir=$(printf '%s\n' "$dir" | sed "s|\\\$ORIGIN|$origin|; s|\\\${ORIGIN}|$origin|")
      case $dir in "$root"/*) [ -d "$dir" ] && echo "$dir" ;; esac
    done
}
copy_with_libraries() {
  interp=$(readelf -l "$1" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  if [ -n "$interp" ] && [ ! -e "$root$interp" ]; then
    mkdir -p "$root$(dirname "$interp")"
    cp -L "$interp" "$root$interp"
  fi
  libdirs=$(library_dirs "$1")
  # Into the first folder: the one the guest's loader looks in first.
  into=$root${libdirs%% *}
  own=$(run_path_dirs "$1")
  for lib in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -e "$into/$lib" ] && continue
    in_own=""
    for dir in $own; do
      [ -e "$dir/$lib" ] && in_own=$dir/$lib
    done
    [ -n "$in_own" ] && continue  # copied among the files: its libraries with them
    found=""
    for dir in $libdirs; do
      if [ -e "$dir/$lib" ]; then
        found=$dir/$lib
        break
      fi
    done
    if [ -z "$found" ]; then
      echo "make-image.sh: $1 needs $lib, not found in $libdirs" >&2
      exit 1
    fi
    mkdir -p "$into"
    cp -L "$found" "$into/$lib"
    copy_with_libraries "$found"
    libdirs=$(library_dirs "$1") into=$root${libdirs%% *} own=$(run_path_dirs "$1")  # (the recursion changed them)
  done
}
# The guest's tools, their libraries from this machine's copies of the
# same architecture (libdw and libelf of libdw-dev:ARCH: the same version
# as the package's eu-stack).
for p in $tools; do
  case $p in
    gdbserver) cp "$out/unpacked/gdbserver/usr/bin/gdbserver" "$root/bin/gdbserver" ;;
    elfutils) cp "$out/unpacked/elfutils/usr/bin/eu-stack" "$root/bin/eu-stack" ;;
    gdb-minimal) cp "$out/unpacked/gdb-minimal/usr/bin/gdb" "$root/bin/gdb" ;;
    binutils-*)
      objdump=$(basename "$out/unpacked/$p/usr/bin/"*-objdump)
      cp "$out/unpacked/$p/usr/bin/$objdump" "$root/bin/$objdump"
      ln -sf "$objdump" "$root/bin/objdump"
      copy_with_libraries "$root/bin/$objdump"
      continue
      ;;
    *) continue ;;
  esac
  case $p in
    elfutils) copy_with_libraries "$root/bin/eu-stack" ;;
    gdb-minimal)
      copy_with_libraries "$root/bin/gdb"
      # The C library's thread_db, which gdb loads to name the threads of a
      # process (beside the process's libc, as this machine has it).
      for lib in $(library_dirs "$root/bin/gdb"); do
        if [ -e "$lib/libthread_db.so.1" ]; then
          dirs=$(library_dirs "$root/bin/gdb")
          cp -L "$lib/libthread_db.so.1" "$root${dirs%% *}/"
          break
        fi
      done
      # armhf's C library has neither symbols nor CFI: its debug file (of
      # libc6-dbg, by build id) where gdb in the guest looks.
      if [ -d "$out/unpacked/libc6-dbg" ]; then
        dirs=$(library_dirs "$root/bin/gdb")
        id=$(readelf -n "$root${dirs%% *}/libc.so.6" | sed -n 's/.*Build ID: \(..\)\(.*\)/\1\/\2/p')
        if [ -n "$id" ] && [ -e "$out/unpacked/libc6-dbg/usr/lib/debug/.build-id/$id.debug" ]; then
          mkdir -p "$root/usr/lib/debug/.build-id/${id%/*}"
          cp "$out/unpacked/libc6-dbg/usr/lib/debug/.build-id/$id.debug" "$root/usr/lib/debug/.build-id/$id.debug"
        fi
      fi
      ;;
    *) copy_with_libraries "$root/bin/$p" ;;
  esac
done
# The files first, then their libraries: a file's run path may name
# another's folder (the library scene's $ORIGIN/../lib/pelvarin/scenes).
for_each_file() {
  printf '%s\n' "$files" | while IFS= read -r f; do
    [ -n "$f" ] || continue
    case $f in
      *:*) name=${f##*:} f=${f%:*} ;;
      *) name=${f##*/} ;;
    esac
    "$1" "$f" "$name"
  done
}
copy_file() {
  mkdir -p "$(dirname "$root/opt/$2")"
  cp "$1" "$root/opt/$2"
}
copy_libraries_of_file() {
  # (A debug file names no libraries that are loaded.)
  case $1 in
    *.debug) ;;
    *) if readelf -h "$1" >/dev/null 2>&1; then copy_with_libraries "$root/opt/$2"; fi ;;
  esac
}
for_each_file copy_file
for_each_file copy_libraries_of_file

# An unprivileged user, for what root's CAP_SYS_PTRACE would allow anyway:
# as-tester COMMAND [ARG...] runs COMMAND as that user.
printf 'root:x:0:0:root:/:/bin/sh\ntester:x:1000:1000:tester:/tmp:/bin/sh\n' > "$root/etc/passwd"
printf 'root:x:0:\ntester:x:1000:\n' > "$root/etc/group"
cat > "$root/bin/as-tester" <<'EOF'
#!/bin/sh
exec su -s /bin/sh -c 'exec "$@"' -- tester as-tester "$@"
EOF
chmod 755 "$root/bin/as-tester"

cat > "$root/init" <<'EOF'
#!/bin/sh
# The guest's first process: a shell on port 5555 for the tests.
/bin/busybox --install -s /bin
export PATH=/bin:/opt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
chmod 1777 /tmp
for m in $(cat /modules/order); do
  insmod /modules/$m.ko
done
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2
echo "pelvarin-guest: ready $(uname -m) $(cat /proc/sys/kernel/yama/ptrace_scope 2>/dev/null)" > /dev/console
# Each connection: sh reading its commands from the connection, its
# errors with its output.
cd /tmp
exec nc -ll -p 5555 -e /bin/sh -c 'exec 2>&1; exec /bin/sh'
EOF
chmod 755 "$root/init"

(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$out/initramfs.gz.new"
mv "$out/initramfs.gz.new" "$out/initramfs.gz"
printf '%s\n' "$boot" > "$out/boot"
rm -rf "$root"
