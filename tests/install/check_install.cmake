# Installs the build into PREFIX (through DESTDIR-less staging with its own
# prefix) and checks what a desktop needs.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f bin/quorlin libexec/quorlin/quorlin share/applications/com.quorlin.app.desktop
          share/icons/hicolor/32x32/apps/com.quorlin.app.png
          share/icons/hicolor/128x128/apps/com.quorlin.app.png
          share/icons/hicolor/256x256/apps/com.quorlin.app.png)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "missing after install: ${f}")
  endif()
endforeach()
file(STRINGS ${PREFIX}/share/applications/com.quorlin.app.desktop entry)
foreach(line "MimeType=x-scheme-handler/quorlin;" "Icon=com.quorlin.app" "Type=Application")
  list(FIND entry "${line}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the desktop entry lacks `${line}`")
  endif()
endforeach()
# Exec names the installed executable and passes the link on (%u).
list(FILTER entry INCLUDE REGEX "^Exec=")
if(NOT entry STREQUAL "Exec=${PREFIX}/bin/quorlin %u")
  message(FATAL_ERROR "unexpected Exec line: ${entry}")
endif()
# The installed launcher starts the installed program (its usage text).
execute_process(COMMAND ${PREFIX}/bin/quorlin --no-such-option RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "usage: quorlin")
  message(FATAL_ERROR "the installed quorlin did not start its program: ${rc} ${err}")
endif()
file(REMOVE_RECURSE ${PREFIX})
