# Compiler flags of the two configurations and of the two kinds of code.
#
# Kernel code (sys/, lib/libifstate, idl/): no exceptions, no RTTI, warnings as errors, no global
# constructors. Host code (hw/, tests, libattest, tools): warnings as errors in our own files.

set(TORVA_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)

# Source paths in messages (assertions, panics) are relative to the tree, wherever it is built.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

if(TORVA_SANITIZE)
  set(TORVA_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer -fno-sanitize=vptr)
  add_compile_options(${TORVA_SAN_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TORVA_KERNEL_ONLY_WARNINGS -Werror=global-constructors -Wno-c99-designator)
else()
  # Keep top-level objects in declaration order, so linker-set entries of one file keep the
  # order in which they are written, as they do with clang.
  set(TORVA_KERNEL_ONLY_WARNINGS -fno-toplevel-reorder)
endif()

function(torva_kernel_code target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
    -fno-strict-aliasing ${TORVA_WARNINGS} ${TORVA_KERNEL_ONLY_WARNINGS})
  if(TORVA_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

function(torva_host_code target)
  target_compile_options(${target} PRIVATE ${TORVA_WARNINGS})
endfunction()
