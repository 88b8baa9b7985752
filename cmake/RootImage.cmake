# The root file system's image: a ustar archive made by the host's tar from the cross-built user
# programs, which the boot loader preloads and the in-memory file system reads at mount time.
# Layout: /bin/<program> for every test program of usr/ and the system's programs /sbin/init and
# /bin/hello (the system's hello takes the place of the test program of that name; all mode 0755,
# owner 0), an empty /dev for devfs to be mounted on, and /tmp (mode 1777). Built again whenever the programs are.
#
# TORVA_ROOT_IMAGE is the archive's path in the build tree; the kernel program preloads it with
# --root-image, tests through hw/host's root-image helper.
set(TORVA_ROOT_IMAGE ${PROJECT_BINARY_DIR}/root.tar)
set(root_stage ${PROJECT_BINARY_DIR}/root-stage)
set(root_copy_commands)
set(root_programs)
foreach(program ${usr_programs})
  list(APPEND root_programs ${root_stage}/bin/${program})
  list(APPEND root_copy_commands
    COMMAND ${CMAKE_COMMAND} -E copy ${TORVA_USR_BINARY_DIR}/tests/${program}/${program}
            ${root_stage}/bin/${program})
endforeach()
foreach(program ${usr_system_programs})
  get_filename_component(name ${program} NAME)
  list(APPEND root_programs ${root_stage}/${program})
  list(APPEND root_copy_commands
    COMMAND ${CMAKE_COMMAND} -E copy ${TORVA_USR_BINARY_DIR}/${program}/${name}
            ${root_stage}/${program})
endforeach()
list(REMOVE_DUPLICATES root_programs)
find_program(TAR_PROGRAM tar REQUIRED)
add_custom_command(OUTPUT ${TORVA_ROOT_IMAGE}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${root_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${root_stage}/bin ${root_stage}/sbin ${root_stage}/dev ${root_stage}/tmp
  ${root_copy_commands}
  COMMAND chmod 0755 ${root_stage} ${root_stage}/bin ${root_stage}/sbin ${root_stage}/dev
  COMMAND chmod 1777 ${root_stage}/tmp
  COMMAND chmod 0755 ${root_programs}
  COMMAND ${TAR_PROGRAM} --format=ustar --numeric-owner --owner=0 --group=0 --sort=name
          -cf ${TORVA_ROOT_IMAGE} -C ${root_stage} .
  DEPENDS usr_programs ${usr_byproducts}
  COMMENT "Making the root file system's image")
add_custom_target(root_image ALL DEPENDS ${TORVA_ROOT_IMAGE})
