#!/bin/sh
# Makes a small Linux guest for the tests: Debian's kernel for ARCH, and an
# initramfs holding busybox, the kernel's virtio network modules, gdbserver
# and eu-stack (arm64) and the files given, each with the shared libraries it
# needs.
#
#   make-image.sh ARCH OUT [FILE[:NAME]...]
#
# ARCH is a Debian architecture (arm64, amd64). OUT receives
#   vmlinuz        the kernel
#   initramfs.gz   the root file system (cpio, gzip), the FILEs in /opt
#                  (as /opt/NAME where FILE:NAME is given: two builds of one
#                  program side by side; NAME may hold a folder)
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

if [ $# -lt 2 ]; then
  echo "Usage: make-image.sh ARCH OUT [FILE[:NAME]...]" >&2
  exit 2
fi
arch=$1
out=$2
shift 2
# The files for /opt (the loop below reuses the positional parameters).
files=$(for f in "$@"; do printf '%s\n' "$f"; done)
case $arch in
  arm64) triplet=aarch64-linux-gnu ;;
  amd64) triplet=x86_64-linux-gnu ;;
  *) echo "make-image.sh: unknown architecture $arch" >&2; exit 2 ;;
esac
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
kernel=$(apt-cache depends "linux-image-$arch:$arch" | sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -n 1)
if [ -z "$kernel" ]; then
  echo "make-image.sh: apt knows no linux-image-$arch:$arch (is $arch added to dpkg, and apt's lists updated?)" >&2
  exit 1
fi
packages="$kernel busybox-static"
[ "$arch" = arm64 ] && packages="$packages gdbserver elfutils"

# Download and unpack each package once; a package is done when its
# unpacked folder exists.
for p in $packages; do
  if [ ! -d "$out/unpacked/$p" ]; then
    rm -f "$out/debs/${p}_"*.deb
    (cd "$out/debs" && apt-get download -q "$p:$arch") || unreachable "$p:$arch"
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
    esac
    dpkg-deb --fsys-tarfile "$out/debs/${p}_"*"_$arch.deb" |
      tar -x -C "$out/unpacked/$p.partial" --wildcards --no-wildcards-match-slash "$@"
    mv "$out/unpacked/$p.partial" "$out/unpacked/$p"
    rm -f "$out/debs/${p}_"*.deb
  fi
done
k=$out/unpacked/$kernel
ln -sfn "unpacked/$kernel/boot/$(basename "$k/boot/vmlinuz-"*)" "$out/vmlinuz"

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
for m in virtio_pci virtio_net; do
  add_module "$m"
done
for m in $order; do
  echo "$m" >> "$root/modules/order"
done

# A file and, recursively, the shared libraries it names (and its program
# interpreter), from this machine's libraries for the architecture, at the
# paths the guest's loader looks in.
libdirs="/lib/$triplet /usr/lib/$triplet"
copy_with_libraries() {
  interp=$(readelf -l "$1" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  if [ -n "$interp" ] && [ ! -e "$root$interp" ]; then
    mkdir -p "$root$(dirname "$interp")"
    cp -L "$interp" "$root$interp"
  fi
  for lib in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -e "$root/lib/$triplet/$lib" ] && continue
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
    mkdir -p "$root/lib/$triplet"
    cp -L "$found" "$root/lib/$triplet/$lib"
    copy_with_libraries "$found"
  done
}
if [ "$arch" = arm64 ]; then
  cp "$out/unpacked/gdbserver/usr/bin/gdbserver" "$root/bin/gdbserver"
  copy_with_libraries "$root/bin/gdbserver"
  # libdw and libelf from this machine's arm64 copies (libdw-dev:arm64):
  # the same version as the package's eu-stack.
  cp "$out/unpacked/elfutils/usr/bin/eu-stack" "$root/bin/eu-stack"
  copy_with_libraries "$root/bin/eu-stack"
fi
printf '%s\n' "$files" | while IFS= read -r f; do
  [ -n "$f" ] || continue
  case $f in
    *:*) name=${f##*:} f=${f%:*} ;;
    *) name=${f##*/} ;;
  esac
  mkdir -p "$(dirname "$root/opt/$name")"
  cp "$f" "$root/opt/$name"
  # (A debug file names no libraries that are loaded.)
  case $f in
    *.debug) ;;
    *) if readelf -h "$f" >/dev/null 2>&1; then copy_with_libraries "$f"; fi ;;
  esac
done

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
rm -rf "$root"
