# Run by `cmake --install` (and by CPack's): installs the desktop entry with Exec= naming the
# installed program by its absolute path, which only the install knows (its prefix), so that the
# entry starts the program whatever PATH the session has, and KDE grants the interfaces that the
# entry declares.
#
# In: PELORIN_ENTRY_SOURCE (the entry), PELORIN_ENTRY_PROGRAM (the program's path: relative to
# the prefix, or absolute), PELORIN_ENTRY_DESTINATION (a folder: relative to the prefix, absolute,
# or "user-autostart" for the XDG autostart folder of the user who installs), PELORIN_ENTRY_WORK
# (a folder of the build tree for the written copy).

set(program "${PELORIN_ENTRY_PROGRAM}")
if(NOT IS_ABSOLUTE "${program}")
  set(program "${CMAKE_INSTALL_PREFIX}/${program}")
endif()
cmake_path(NORMAL_PATH program)

# The Exec value: quoted where the desktop entry's rules want it, field codes' % doubled, and
# the key file's own backslash escape on top.
set(exec "${program}")
if(exec MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "%" "%%" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\n" "\\n" exec "${exec}")

file(READ "${PELORIN_ENTRY_SOURCE}" entry)
# The replacement reads backslashes as escapes in its turn.
string(REPLACE "\\" "\\\\" replacement "\nExec=${exec}")
string(REGEX REPLACE "\nExec=[^\n]*" "${replacement}" entry "${entry}")

set(destination "${PELORIN_ENTRY_DESTINATION}")
if(destination STREQUAL "user-autostart")
  if(DEFINED ENV{XDG_CONFIG_HOME} AND IS_ABSOLUTE "$ENV{XDG_CONFIG_HOME}")
    set(destination "$ENV{XDG_CONFIG_HOME}/autostart")
  else()
    set(destination "$ENV{HOME}/.config/autostart")
  endif()
elseif(NOT IS_ABSOLUTE "${destination}")
  set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
endif()

# A copy of this install's own: two installs of one tree (an install and a package) may run at
# the same time, each with its own prefix.
string(RANDOM LENGTH 16 tag)
set(work "${PELORIN_ENTRY_WORK}/${tag}")
get_filename_component(name "${PELORIN_ENTRY_SOURCE}" NAME)
file(WRITE "${work}/${name}" "${entry}")
file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${work}/${name}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${work}")
