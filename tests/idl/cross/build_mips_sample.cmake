# Builds the cross-check program: the IDL engine, the generated codecs and the sample, by the
# cross compiler for MIPS32 big-endian, linked with the Linux entry and system-call stubs of the
# user-program tests so that it runs under qemu-mips.
#
#   cmake -DGXX=... -DGCC=... -DROOT=<source dir> -DGEN=<build>/gen -DOUT=<program> -P this file
#
# Built hard-float: nothing here uses floating point, and the target's C++ freestanding headers
# come from the cross compiler's libstdc++, whose configuration needs the target's C headers.
cmake_minimum_required(VERSION 3.25)

get_filename_component(work ${OUT} DIRECTORY)
set(work ${work}/mips_sample_objects)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})

execute_process(COMMAND ${GCC} -print-file-name=include OUTPUT_VARIABLE gcc_include
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${GCC} -dumpversion OUTPUT_VARIABLE gcc_version
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${GCC} -print-sysroot OUTPUT_VARIABLE sysroot OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${GCC} -dumpmachine OUTPUT_VARIABLE triple OUTPUT_STRIP_TRAILING_WHITESPACE)
set(target_include ${sysroot}/usr/${triple}/include)
if(NOT EXISTS ${target_include})
  set(target_include /usr/${triple}/include)
endif()
string(REGEX MATCH "^[0-9]+" gcc_major ${gcc_version})

set(arch -EB -march=mips32r2 -mabi=32 -fno-pic -mno-abicalls)
set(cflags ${arch} -O2 -ffreestanding -nostdinc -isystem ${gcc_include} -Wall -Wextra -Werror)
set(cxxflags ${cflags} -std=c++20 -fno-exceptions -fno-rtti -Wno-unused-parameter -nostdinc++
    -isystem ${target_include}/c++/${gcc_major} -isystem ${target_include}/c++/${gcc_major}/${triple}
    -isystem ${target_include})

file(GLOB generated ${GEN}/idl/*.cc)
set(cxx_sources ${ROOT}/idl/engine/idl_engine.cc ${ROOT}/idl/sockaddr/sockaddr_idl.cc ${generated}
    ${ROOT}/tests/idl/cross/idl_sample.cc ${ROOT}/tests/idl/cross/mips_main.cc)
set(c_sources ${ROOT}/usr/lib/libc/start.c ${ROOT}/usr/lib/libc/errno.c
    ${ROOT}/usr/lib/libc/string.c ${ROOT}/usr/lib/libc/quad_divide.c
    ${ROOT}/tests/usr/linux_crt0.S ${ROOT}/tests/usr/linux_syscalls.S)

set(objects)
foreach(src ${cxx_sources})
  get_filename_component(name ${src} NAME)
  execute_process(COMMAND ${GXX} ${cxxflags} -I${ROOT} -I${GEN} -I${ROOT}/usr/include
                          -c ${src} -o ${work}/${name}.o COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND objects ${work}/${name}.o)
endforeach()
foreach(src ${c_sources})
  get_filename_component(name ${src} NAME)
  execute_process(COMMAND ${GCC} ${cflags} -fno-tree-loop-distribute-patterns
                          -I${ROOT}/usr/include -I${ROOT}/usr/lib/libc
                          -c ${src} -o ${work}/${name}.o COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND objects ${work}/${name}.o)
endforeach()
execute_process(COMMAND ${GXX} ${arch} -static -no-pie -nostdlib -e _start -o ${OUT} ${objects}
                COMMAND_ERROR_IS_FATAL ANY)
