# Writes the desktop entry at install time, straight into the destination
# ($DESTDIR, then the prefix installed to), with an Exec line naming the
# executable under that prefix. Nothing is written into the build folder,
# so installs to different prefixes, even at once, each get their own.
#
# Given by the install code: QUORLIN_DESKTOP_TEMPLATE, QUORLIN_DESKTOP_ID,
# QUORLIN_PRODUCT, QUORLIN_BINDIR and QUORLIN_DATADIR (relative to the
# prefix, or absolute).

# quorlin_exec_argument(<out> <text>): <text> as one argument of an Exec
# line, as desktop entries spell it: in double quotes when it holds a
# reserved character, with `"`, `` ` ``, `$` and `\` escaped by a backslash
# inside them; `%` doubled (a lone one starts a field code); then escaped
# as any string value of the file is (`\` doubled, line breaks and tabs as
# `\n`, `\t`, `\r`), so a backslash in a quoted path is written as four.
function(quorlin_exec_argument out text)
  set(arg "${text}")
  set(quote FALSE)
  foreach(c " " "\t" "\n" "\"" "'" [[\]] ">" "<" "~" "|" "&" ";" "$" "*" "?" "#" "(" ")" "`")
    string(FIND "${arg}" "${c}" at)
    if(NOT at EQUAL -1)
      set(quote TRUE)
    endif()
  endforeach()
  if(quote)
    string(REPLACE [[\]] [[\\]] arg "${arg}")
    foreach(c "\"" "`" "$")
      string(REPLACE "${c}" "\\${c}" arg "${arg}")
    endforeach()
    set(arg "\"${arg}\"")
  endif()
  string(REPLACE "%" "%%" arg "${arg}")
  string(REPLACE [[\]] [[\\]] arg "${arg}")
  string(REPLACE "\n" [[\n]] arg "${arg}")
  string(REPLACE "\t" [[\t]] arg "${arg}")
  string(REPLACE "\r" [[\r]] arg "${arg}")
  set(${out} "${arg}" PARENT_SCOPE)
endfunction()

function(quorlin_under_prefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

quorlin_under_prefix(_quorlin_bindir "${QUORLIN_BINDIR}")
quorlin_under_prefix(_quorlin_datadir "${QUORLIN_DATADIR}")
quorlin_exec_argument(QUORLIN_EXEC "${_quorlin_bindir}/quorlin")
set(QUORLIN_ICON "${QUORLIN_DESKTOP_ID}")
file(READ "${QUORLIN_DESKTOP_TEMPLATE}" _quorlin_entry)
string(CONFIGURE "${_quorlin_entry}" _quorlin_entry @ONLY)
# Its folder exists (packaging/install_dirs.cmake). The file is written
# under the installer's umask, then given the mode every installed file
# has; the install's record names it under the prefix, as it names the
# others, not under $DESTDIR.
set(_quorlin_file "${_quorlin_datadir}/applications/${QUORLIN_DESKTOP_ID}.desktop")
set(_quorlin_dest "$ENV{DESTDIR}${_quorlin_file}")
message(STATUS "Installing: ${_quorlin_dest}")
file(WRITE "${_quorlin_dest}" "${_quorlin_entry}")
file(CHMOD "${_quorlin_dest}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_quorlin_file}")
