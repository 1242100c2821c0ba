# Makes the folders the install puts its files in, before any file goes
# there: each one missing ($DESTDIR, then the prefix installed to), with
# every missing folder above it, mode 0755. CMake's own install makes them
# under the installer's umask (0700 under `umask 077`), which would hide
# every file in them from the machine's other users. Folders that exist
# are left as they are.
#
# Given by the install code: QUORLIN_INSTALL_DIRS (relative to the prefix,
# or absolute).
foreach(_quorlin_dir IN LISTS QUORLIN_INSTALL_DIRS)
  if(NOT IS_ABSOLUTE "${_quorlin_dir}")
    set(_quorlin_dir "${CMAKE_INSTALL_PREFIX}/${_quorlin_dir}")
  endif()
  set(_quorlin_dir "$ENV{DESTDIR}${_quorlin_dir}")
  set(_quorlin_missing)
  while(NOT _quorlin_dir STREQUAL "" AND NOT IS_DIRECTORY "${_quorlin_dir}")
    list(PREPEND _quorlin_missing "${_quorlin_dir}")
    get_filename_component(_quorlin_parent "${_quorlin_dir}" DIRECTORY)
    if(_quorlin_parent STREQUAL _quorlin_dir)
      break()
    endif()
    set(_quorlin_dir "${_quorlin_parent}")
  endwhile()
  foreach(_quorlin_dir IN LISTS _quorlin_missing)
    file(MAKE_DIRECTORY "${_quorlin_dir}")
    file(CHMOD "${_quorlin_dir}" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endforeach()
