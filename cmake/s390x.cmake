# s390x.cmake - builds for s390x, 64-bit and big-endian, with Debian's s390x-linux-gnu cross compiler.
set(triplet s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(qemu qemu-s390x-static)
set(deb_arch s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
