# realistic_image.sh - sourced: the image a user meets, made by the tools users have.
#   realistic_image PACK     in the current folder: fw.bin, in the standard layout,
#     of an MBR made by sfdisk, boot and recovery images made by mkbootimg (their
#     command lines "console=ttyS0" and "recovery", their ramdisk a gzip'd cpio
#     archive of default.prop with ro.secure=1, init.rc and etc/hosts), an ext4
#     labelled "system" with /build.prop and /etc/build.prop, as a device's system
#     partition has them, made sparse by img2simg (system.raw beside it), ext4
#     userdata and cache, and FAT labelled FIRMWARE; and each part beside it. PACK
#     is the tarnifex-pack that packs them.
realistic_image() {
  local pack=$1 cmd
  for cmd in sfdisk mkbootimg mkfs.ext4 img2simg mkfs.vfat cpio gzip; do
    command -v "$cmd" >/dev/null || { echo "missing $cmd: run scripts/deps.sh test" >&2; return 1; }
  done
  truncate -s 64M disk
  printf 'label: dos\nstart=2048, size=8192, type=83\n' | sfdisk --quiet disk
  head -c 512 disk >mbr-xboot.bin
  rm disk
  head -c 100000 /dev/urandom >kernel
  mkdir -p initramfs/etc
  printf 'ro.secure=1\nro.debuggable=0\n' >initramfs/default.prop
  printf 'on init\n    export PATH /sbin\n' >initramfs/init.rc
  printf 'localhost\n' >initramfs/etc/hosts
  (cd initramfs && find . | cpio -o -H newc -R 0:0 --quiet) | gzip -9 -n >ramdisk
  mkbootimg --kernel kernel --ramdisk ramdisk --cmdline 'console=ttyS0' -o boot.img
  mkbootimg --kernel kernel --ramdisk ramdisk --cmdline 'recovery' -o recovery.img
  mkdir -p tree/etc
  printf 'build=before-img2simg\n' >tree/etc/build.prop
  printf 'build=before-img2simg\n' >tree/build.prop
  mkfs.ext4 -q -F -L system -d tree system.raw 8M >/dev/null 2>&1
  img2simg system.raw system.img
  mkfs.ext4 -q -F -L userdata userdata.img 4M >/dev/null 2>&1
  mkfs.ext4 -q -F -L cache cache.bin 1M >/dev/null 2>&1
  mkfs.vfat -n FIRMWARE -C vfat.bin 1024 >/dev/null
  "$pack" fw.bin mbr-xboot.bin boot.img recovery.img system.img userdata.img cache.bin vfat.bin >/dev/null
}
