# Installs the manual page with the documentation folder and the folder of the systemd user
# units of this install written in.
# Included by the install script, so CMAKE_INSTALL_PREFIX is the prefix given at install time
# (`cmake --install build --prefix P`), which may differ from the one the build was configured
# with. The caller sets MANUAL_SOURCE (the page in the checkout), MANUAL_BUILT (where the filled
# copy goes), MANUAL_DOCDIR and MANUAL_MANDIR (relative to the prefix, or absolute).
#
# The page in the checkout names the default folders, /usr/local/share/doc/gagfetch and
# /usr/local/lib/systemd/user, so that it reads right from the checkout too; that text is what
# gets replaced.
set(default_docdir "/usr/local/share/doc/gagfetch")
set(default_unitdir "/usr/local/lib/systemd/user")
set(unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
set(docdir "${MANUAL_DOCDIR}")
if(NOT IS_ABSOLUTE "${docdir}")
  set(docdir "${CMAKE_INSTALL_PREFIX}/${docdir}")
endif()
set(mandir "${MANUAL_MANDIR}")
if(NOT IS_ABSOLUTE "${mandir}")
  set(mandir "${CMAKE_INSTALL_PREFIX}/${mandir}")
endif()
# troff takes a backslash for an escape, and prints a plain hyphen as a typographic one that a
# path copied from the page would not match.
string(REPLACE "\\" "\\e" docdir_text "${docdir}")
string(REPLACE "-" "\\-" docdir_text "${docdir_text}")
string(REPLACE "\\" "\\e" unitdir_text "${unitdir}")
string(REPLACE "-" "\\-" unitdir_text "${unitdir_text}")

file(READ "${MANUAL_SOURCE}" page)
string(REPLACE "${default_docdir}" "${docdir_text}" page "${page}")
string(REPLACE "${default_unitdir}" "${unitdir_text}" page "${page}")
file(WRITE "${MANUAL_BUILT}" "${page}")
# file(INSTALL) honours DESTDIR and lists the file in install_manifest.txt.
file(INSTALL DESTINATION "${mandir}/man1" TYPE FILE FILES "${MANUAL_BUILT}")
