# Included by the user-program build (usr/CMakeLists.txt) when the tests are built: the user
# programs again, linked with Linux's entry and system-call stubs instead of this system's, so
# that the tests can run them under qemu-mips. They land in <usr build>/linux/.
add_library(linux_crt0 OBJECT ${CMAKE_CURRENT_LIST_DIR}/linux_crt0.S)
add_library(c_linux_sys STATIC ${CMAKE_CURRENT_LIST_DIR}/linux_syscalls.S)
target_include_directories(c_linux_sys PRIVATE ${PROJECT_SOURCE_DIR}/lib/libc)

foreach(program ${TORVA_USR_DUAL_PROGRAMS})
  add_executable(linux-${program} $<TARGET_OBJECTS:${program}.objects>)
  target_link_libraries(linux-${program} PRIVATE report linux_crt0 c_start c_linux_sys c)
  set_target_properties(linux-${program} PROPERTIES
    OUTPUT_NAME ${program} RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/linux)
  # The program's own link options (the hard-float program's), as for this system.
  get_target_property(program_link_options ${program} LINK_OPTIONS)
  if(program_link_options)
    target_link_options(linux-${program} PRIVATE ${program_link_options})
  endif()
endforeach()

# The interpreter's corpus and loop programs: built for Linux user mode only, run alike under
# qemu-mips and under the model's interpreter.
foreach(program corpus loop)
  add_executable(linux-interp-${program} ${CMAKE_CURRENT_LIST_DIR}/interp/${program}.c)
  target_link_libraries(linux-interp-${program} PRIVATE linux_crt0 c_start c_linux_sys c)
  set_target_properties(linux-interp-${program} PROPERTIES
    OUTPUT_NAME interp-${program} RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/linux)
endforeach()
