# The user programs (usr/) are a project of their own, cross-built for MIPS32 big-endian with
# cmake/Toolchain-mips32be.cmake and run from this build as an external project, so that
# building this project builds them into <build>/usr. Their build runs every time (a no-op when
# nothing changed) and rebuilds only what changed.
#
# TORVA_USR_BINARY_DIR is where the programs land: <dir>/tests/hello/hello and so on; with the
# tests or the benchmarks on, <dir>/linux/<program> are the same programs linked for Linux user
# mode (qemu-mips).
include(ExternalProject)

set(TORVA_USR_BINARY_DIR ${PROJECT_BINARY_DIR}/usr)

set(usr_variants)
# The programs built for both systems (usr/CMakeLists.txt's TORVA_USR_DUAL_PROGRAMS) and those
# for this system only, as usr/CMakeLists.txt lists them.
set(usr_dual_programs hello clock nanosleep itimer yield callrate fpu pagefault forkrate execrate)
set(usr_programs ${usr_dual_programs} syscalls faults signals execlayout smp kld sysctl kenv uname hostname
  uuidgen modules kerninfo sysarch ucrit sigsleep umtx sstep
  sessions limits sigcalls identity fork mount wait sigstop heap names fsattr descio exec)
# The stack walker's call chain.
list(APPEND usr_programs backtrace)
# The system's programs: <dir>/<place>/<name>/<name>, installed as /<place>/<name>.
set(usr_system_programs sbin/init bin/hello)
set(usr_byproducts)
foreach(program ${usr_system_programs})
  get_filename_component(name ${program} NAME)
  list(APPEND usr_byproducts ${TORVA_USR_BINARY_DIR}/${program}/${name})
endforeach()
foreach(program ${usr_programs})
  list(APPEND usr_byproducts ${TORVA_USR_BINARY_DIR}/tests/${program}/${program})
endforeach()
if(TORVA_TESTS OR TORVA_BENCH)
  list(APPEND usr_variants ${PROJECT_SOURCE_DIR}/tests/usr/linux_variant.cmake)
  foreach(program ${usr_dual_programs} interp-corpus interp-loop)
    list(APPEND usr_byproducts ${TORVA_USR_BINARY_DIR}/linux/${program})
  endforeach()
endif()

# Lists reach the inner project with '|' between their items.
string(REPLACE ";" "|" usr_variant_list "${usr_variants}")
set(usr_toolchain ${PROJECT_SOURCE_DIR}/cmake/Toolchain-mips32be.cmake)
# Configured afresh whenever the configure step runs (first build, changed arguments, changed
# toolchain file), so the toolchain's flags never linger in an old cache.
set(usr_cmake_args
  --fresh
  -DCMAKE_TOOLCHAIN_FILE=${usr_toolchain}
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DTORVA_USR_VARIANTS=${usr_variant_list}")
if(CCACHE_PROGRAM)
  list(APPEND usr_cmake_args -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
endif()

ExternalProject_Add(usr_programs
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/usr
  BINARY_DIR ${TORVA_USR_BINARY_DIR}
  PREFIX ${PROJECT_BINARY_DIR}/usr-external
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  LIST_SEPARATOR |
  CMAKE_ARGS ${usr_cmake_args}
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${usr_byproducts}
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
ExternalProject_Add_StepDependencies(usr_programs configure ${usr_toolchain})
