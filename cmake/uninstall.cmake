# Removes what an install wrote, as listed in its manifest:
#   [DESTDIR=...] cmake -DMANIFEST=build/install_manifest.txt -P cmake/uninstall.cmake
# The manifest lists the paths without DESTDIR; give the same DESTDIR as to the install.
# Files already gone are passed over; the program's own documentation folder goes too once empty.
if(NOT DEFINED MANIFEST)
  message(FATAL_ERROR "uninstall: give the install manifest with -DMANIFEST=<path>")
endif()
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "uninstall: ${MANIFEST} not found; nothing was installed from this build folder")
endif()

file(STRINGS "${MANIFEST}" installed)
foreach(listed IN LISTS installed)
  set(path "$ENV{DESTDIR}${listed}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    file(REMOVE "${path}")
    message(STATUS "Removed: ${path}")
  endif()
  get_filename_component(folder "${path}" DIRECTORY)
  get_filename_component(folder_name "${folder}" NAME)
  if(folder_name STREQUAL "gagfetch" AND IS_DIRECTORY "${folder}")
    file(GLOB left "${folder}/*" "${folder}/.*")
    if(NOT left)
      file(REMOVE_RECURSE "${folder}")
      message(STATUS "Removed: ${folder}")
    endif()
  endif()
endforeach()
