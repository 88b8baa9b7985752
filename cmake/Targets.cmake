# Helpers for the targets that link the kernel: the program, the tests, the fuzzers, the benchmarks.

# libkernel is linked whole so that no linker-set entry is dropped.
function(torva_link_kernel target)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,libkernel>" hw)
endfunction()

# torva_host_module(NAME <name> SOURCES <files...>)
# A kernel module built for the host: kernel code in a host shared object <name>.ko that the
# host linker class loads into a kernel program (which exports its symbols for it: see
# torva_exports_kernel). Every module carries the hand-over of its own linker sets.
function(torva_host_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES" ${ARGN})
  add_library(hostmod_${M_NAME} MODULE ${M_SOURCES} ${PROJECT_SOURCE_DIR}/sys/kern/link_host_sets.cc)
  torva_kernel_code(hostmod_${M_NAME})
  target_include_directories(hostmod_${M_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
  set_target_properties(hostmod_${M_NAME} PROPERTIES PREFIX "" OUTPUT_NAME ${M_NAME} SUFFIX ".ko")
endfunction()

# A program that loads host modules exports the kernel's symbols to them.
function(torva_exports_kernel target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
endfunction()

# torva_test(NAME <name> SOURCES <files...> [KERNEL] [LIBS <libs...>])
# One test executable per source folder; each test case runs as its own process under CTest.
function(torva_test)
  cmake_parse_arguments(T "KERNEL" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(test_${T_NAME} ${T_SOURCES})
  torva_host_code(test_${T_NAME})
  target_include_directories(test_${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  if(T_KERNEL)
    torva_link_kernel(test_${T_NAME})
  endif()
  target_link_libraries(test_${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${T_NAME} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${T_NAME}." DISCOVERY_TIMEOUT 60)
endfunction()

# torva_fuzzer(NAME <name> SOURCES <files...> [RUNS <n>] [LIBS <libs...>] [NO_KERNEL]
#              [CORPUS <folder>])
# A libFuzzer target (test configuration only). CTest runs it for a bounded number of inputs,
# starting from the seed inputs in CORPUS when given (new inputs go to the build tree, never to
# the committed seeds). NO_KERNEL is for host code (libattest) that does not link the kernel.
function(torva_fuzzer)
  cmake_parse_arguments(F "NO_KERNEL" "NAME;RUNS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT TORVA_FUZZ)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  add_executable(fuzz_${F_NAME} ${F_SOURCES})
  torva_host_code(fuzz_${F_NAME})
  target_compile_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_include_directories(fuzz_${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT F_NO_KERNEL)
    torva_link_kernel(fuzz_${F_NAME})
  endif()
  target_link_libraries(fuzz_${F_NAME} PRIVATE ${F_LIBS})
  set(corpus)
  if(F_CORPUS)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/fuzz_${F_NAME}_corpus)
    file(MAKE_DIRECTORY ${work})
    set(corpus ${work} ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS})
  endif()
  add_test(NAME fuzz.${F_NAME} COMMAND fuzz_${F_NAME} -runs=${F_RUNS} -seed=1 ${corpus})
endfunction()

# torva_bench(NAME <name> SOURCES <files...> [KERNEL] [NOMAIN] [LIBS <libs...>])
# A Google Benchmark program (release configuration); `make bench` runs every one. NOMAIN: the
# program brings its own main.
function(torva_bench)
  cmake_parse_arguments(B "KERNEL;NOMAIN" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${B_NAME} ${B_SOURCES})
  torva_host_code(bench_${B_NAME})
  target_include_directories(bench_${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  if(B_KERNEL)
    torva_link_kernel(bench_${B_NAME})
  endif()
  target_link_libraries(bench_${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  if(NOT B_NOMAIN)
    target_link_libraries(bench_${B_NAME} PRIVATE benchmark::benchmark_main)
  endif()
  set_target_properties(bench_${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# Adds every folder below the current one that has a CMakeLists.txt, in name order; with
# RECURSIVE, at any depth (leaf folders hold the lists).
function(torva_add_subdirectories)
  cmake_parse_arguments(S "RECURSIVE" "" "" ${ARGN})
  if(S_RECURSIVE)
    set(mode GLOB_RECURSE)
  else()
    set(mode GLOB)
  endif()
  file(${mode} lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file ${lists})
    get_filename_component(dir ${list_file} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
