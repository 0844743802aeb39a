case \ in
gzip) expand="gzip -dc" compress="gzip -9 -n" ;;
lz4) expand="lz4 -dc" compress="lz4 -l -12 -q" ;;
xz) expand="xz -dc" compress="xz --check=crc32" ;;
esac
rm -rf x && mkdir x && (cd x && \ "../ramdisk.\" | cpio -id --quiet) && cp new.prop x/default.prop &&
  (cd x && find . | cpio -o -H newc -R 0:0 --quiet) | \ >chain-ramdisk &&
  mkbootimg --kernel kernel --ramdisk chain-ramdisk  -o chain-boot.img &&
  "/tarnifex-pack" --like "fw-\.bin" out.bin boot.img=chain-boot.img >/dev/null
