# Cross toolchain for the user programs: MIPS32 release 2, big-endian, o32, static, no PIC.
#
# Debian's g++-mips-linux-gnu provides the compiler and binutils. Programs bring their own start-up
# code, system-call stubs and 64-bit division helpers (usr/lib/libc): Debian's MIPS libgcc is PIC
# and hard-float, so neither it nor the Linux C library is linked, and the Linux headers are kept
# out of the include path (-nostdinc); only the compiler's own freestanding headers remain.

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(TORVA_MIPS_TRIPLE mips-linux-gnu)
find_program(TORVA_MIPS_GCC NAMES ${TORVA_MIPS_TRIPLE}-gcc ${TORVA_MIPS_TRIPLE}-gcc-12 REQUIRED)
find_program(TORVA_MIPS_GXX NAMES ${TORVA_MIPS_TRIPLE}-g++ ${TORVA_MIPS_TRIPLE}-g++-12 REQUIRED)
set(CMAKE_C_COMPILER ${TORVA_MIPS_GCC})
set(CMAKE_CXX_COMPILER ${TORVA_MIPS_GXX})
set(CMAKE_ASM_COMPILER ${TORVA_MIPS_GCC})

# The compiler checks only compile: nothing can be linked before our start-up code exists.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Nothing of the host or of the Linux target libraries is searched.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

execute_process(COMMAND ${TORVA_MIPS_GCC} -print-file-name=include
                OUTPUT_VARIABLE TORVA_MIPS_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

set(TORVA_MIPS_TARGET_FLAGS "-EB -march=mips32r2 -mabi=32 -msoft-float -fno-pic -mno-abicalls")
set(CMAKE_C_FLAGS_INIT
    "${TORVA_MIPS_TARGET_FLAGS} -ffreestanding -nostdinc -isystem ${TORVA_MIPS_GCC_INCLUDE}")
set(CMAKE_CXX_FLAGS_INIT "${TORVA_MIPS_TARGET_FLAGS} -ffreestanding -nostdinc -nostdinc++ \
-isystem ${TORVA_MIPS_GCC_INCLUDE} -fno-exceptions -fno-rtti")
set(CMAKE_ASM_FLAGS_INIT "${TORVA_MIPS_TARGET_FLAGS} -nostdinc")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "${TORVA_MIPS_TARGET_FLAGS} -static -no-pie -nostdlib -e _start")
