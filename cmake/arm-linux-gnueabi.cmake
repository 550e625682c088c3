# The camera board: ARM926EJ-S (ARMv5TE), soft float, glibc; Debian's armel port.
# Compiler from g++-arm-linux-gnueabi, libraries (inih) from the armel
# multiarch packages under /usr/lib/arm-linux-gnueabi, programs run by qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KELVARO_TRIPLET arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${KELVARO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELVARO_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KELVARO_TRIPLET})

# The processor, not only the port's baseline, so that the scheduler tunes for it.
# These only seed CMAKE_CXX_FLAGS; a preset or packager that sets the flags
# itself must repeat them (the armel preset does).
set(CMAKE_C_FLAGS_INIT "-mcpu=arm926ej-s -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=arm926ej-s -mfloat-abi=soft")

# The cross libc lives in /usr/arm-linux-gnueabi, the multiarch packages in
# /usr/lib/arm-linux-gnueabi; search both for the target, never the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${KELVARO_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see only the armel .pc files: LIBDIR replaces the host's
# search path instead of adding to it.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KELVARO_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest and the system tests run the armel programs through this prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/usr/${KELVARO_TRIPLET})
