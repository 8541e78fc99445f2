# Installs the systemd user units with the path of this install's program written into the
# service. Included by the install script, so CMAKE_INSTALL_PREFIX is the prefix given at
# install time (`cmake --install build --prefix P`). The caller sets UNITS_SOURCE_DIR (the
# units in the checkout), UNITS_BUILT_DIR (where the filled service goes) and UNITS_BINDIR
# (relative to the prefix, or absolute).
set(bindir "${UNITS_BINDIR}")
if(NOT IS_ABSOLUTE "${bindir}")
  set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
endif()
set(binary "${bindir}/gagfetch")
# systemd reads "%" as a specifier and "$" as a variable in a command line; doubled they are
# themselves. A path with a blank, a quote or a backslash is quoted, C-style, as one word.
string(REPLACE "%" "%%" word "${binary}")
string(REPLACE "$" "$$" word "${word}")
if(word MATCHES "[ \t\"'\\\\]")
  string(REPLACE "\\" "\\\\" word "${word}")
  string(REPLACE "\"" "\\\"" word "${word}")
  set(word "\"${word}\"")
endif()
set(GAGFETCH_UNIT_BINARY "${word}")
configure_file("${UNITS_SOURCE_DIR}/gagfetch.service.in" "${UNITS_BUILT_DIR}/gagfetch.service" @ONLY)
# User units of a package live in {prefix}/lib/systemd/user, whatever the library folder is.
# file(INSTALL) honours DESTDIR and lists the files in install_manifest.txt.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
     FILES "${UNITS_BUILT_DIR}/gagfetch.service" "${UNITS_SOURCE_DIR}/gagfetch.timer")
