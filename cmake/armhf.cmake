# armhf.cmake - builds for armhf (32-bit ARM, hard float) with Debian's arm-linux-gnueabihf cross compiler.
set(triplet arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(qemu qemu-arm-static)
set(deb_arch armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
