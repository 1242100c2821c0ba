# Installs the build into prefixes of its own below BASE, all at once, and
# checks what a desktop needs: the layout, a desktop entry whose Exec line
# names the executable of its own prefix, spelled so that the desktop reads
# it back whole (desktop-file-validate, then GLib's launch through
# `gio launch`), the installed headless program answering a call; every
# file and folder readable by every user (the programs executable) whatever
# the installer's umask, the desktop caches refreshed included; and the
# install's record naming each file installed to a staging folder once,
# under the prefix.
# Input: BUILD_DIR, BASE, VERSION.
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${BASE})
file(MAKE_DIRECTORY ${BASE})

# name | prefix | Exec line expected | launched through gio | installer's umask
set(plain "${BASE}/plain")
set(spaced "${BASE}/Quorlin Desktop")
set(shell [=[it's $HOME `x` "q"]=])
set(shell "${BASE}/${shell}")
set(percent "${BASE}/50% off")
set(cases
  "plain|${plain}|Exec=${plain}/bin/quorlin %u|launch|077"
  "spaced|${spaced}|Exec=\"${spaced}/bin/quorlin\" %u|launch|027"
  [=[shell|${shell}|Exec="${BASE}/it's \\$HOME \\`x\\` \\"q\\"/bin/quorlin" %u|launch|077]=]
  # GLib (2.74) looks for the program the Exec line names before it undoes
  # a doubled %, so it refuses this entry however it is spelled; the
  # validator reads it as written.
  "percent|${percent}|Exec=\"${BASE}/50%% off/bin/quorlin\" %u||027")

# Every install at once, as two users' installs may run: none takes
# another's Exec line. One more goes to a staging folder (DESTDIR): its
# entry names the prefix, not the staging folder. (CMake itself turns a
# backslash in a prefix into a slash, so no prefix here holds one.)
# Each install runs under a restrictive umask, as an administrator's may.
# The prefix with a space has the hicolor theme already, so that install
# refreshes the icon cache as well as the desktop's.
set(umasks_prefixes)
foreach(c IN LISTS cases)
  string(CONFIGURE "${c}" c)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 1 prefix)
  list(GET c 4 umask)
  list(APPEND umasks_prefixes "${umask}" "${prefix}")
endforeach()
set(theme "${spaced}/share/icons/hicolor")
file(WRITE "${theme}/index.theme" "[Icon Theme]\nName=Hicolor\nDirectories=32x32/apps\n\n[32x32/apps]\nSize=32\n")
file(CHMOD "${spaced}" "${spaced}/share" "${spaced}/share/icons" "${theme}" "${theme}/index.theme"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(stage "${BASE}/stage")
execute_process(
  COMMAND sh -c [[
    cmake=$1 build=$2 stage=$3; shift 3
    (umask 077 && DESTDIR=$stage exec "$cmake" --install "$build" --prefix "/opt/Quorlin Desktop") >/dev/null & pids=$!
    while [ $# -gt 0 ]; do
      (umask "$1" && exec "$cmake" --install "$build" --prefix "$2") >/dev/null & pids="$pids $!"
      shift 2
    done
    status=0
    for pid in $pids; do wait "$pid" || status=1; done
    exit $status]] sh ${CMAKE_COMMAND} ${BUILD_DIR} ${stage} ${umasks_prefixes}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}\n${err}")
endif()

# An install again over one whose caches an earlier install left readable
# by the installer alone: the caches come out readable by every user, the
# icon cache too though no icon changed (the files are up to date, so no
# folder does).
set(caches "${spaced}/share/applications/mimeinfo.cache" "${theme}/icon-theme.cache")
foreach(cache IN LISTS caches)
  if(NOT EXISTS "${cache}")
    message(FATAL_ERROR "the install did not refresh ${cache}")
  endif()
endforeach()
file(CHMOD ${caches} PERMISSIONS OWNER_READ OWNER_WRITE)
execute_process(COMMAND sh -c [[umask 077 && exec "$@"]] sh ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${spaced}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

# A package's staged install (DESTDIR, prefix /usr): its record names each
# file staged once, under the prefix, and nothing else.
set(usr_stage "${BASE}/usr-stage")
execute_process(COMMAND sh -c [[umask 027 && DESTDIR=$1 exec "$2" --install "$3" --prefix /usr]] sh ${usr_stage} ${CMAKE_COMMAND} ${BUILD_DIR}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(STRINGS ${BUILD_DIR}/install_manifest.txt manifest)
list(SORT manifest)
file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE ${usr_stage} ${usr_stage}/*)
list(TRANSFORM staged PREPEND "/")
list(SORT staged)
list(LENGTH staged count)
if(NOT manifest STREQUAL staged OR NOT count EQUAL 8)
  string(REPLACE ";" "\n  " manifest "${manifest}")
  string(REPLACE ";" "\n  " staged "${staged}")
  message(FATAL_ERROR "the install's record:\n  ${manifest}\nthe files staged:\n  ${staged}")
endif()

# Every file and folder under `root`, `root` included, has a packaged
# install's mode: folders 0755, the programs 0755, every other file 0644.
function(check_modes root)
  execute_process(COMMAND find ${root} -printf "%m %y %P\n" OUTPUT_VARIABLE found COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "\n$" "" found "${found}")
  string(REPLACE "\n" ";" found "${found}")
  set(wrong)
  foreach(line IN LISTS found)
    string(REGEX MATCH "^([0-9]+) (.) (.*)$" _ "${line}")
    set(mode "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_2}")
    set(want 644)
    if(type STREQUAL "d" OR CMAKE_MATCH_3 MATCHES "(^|/)(bin|libexec/quorlin)/[^/]+$")
      set(want 755)
    endif()
    if(NOT type MATCHES "^[df]$" OR NOT mode STREQUAL want)
      list(APPEND wrong "${line}")
    endif()
  endforeach()
  if(wrong)
    string(REPLACE ";" "\n  " wrong "${wrong}")
    message(FATAL_ERROR "under ${root}, not as a package installs them (mode, type, path):\n  ${wrong}")
  endif()
endfunction()
foreach(root IN ITEMS ${stage} ${usr_stage} ${plain} ${spaced} ${shell} ${percent})
  check_modes("${root}")
endforeach()
find_program(VALIDATE desktop-file-validate REQUIRED)
find_program(GIO gio REQUIRED)
set(entry_path share/applications/com.quorlin.app.desktop)

# checks the entry at `file`: valid, with the desktop's members and the
# Exec line `exec`.
function(check_entry file exec)
  execute_process(COMMAND ${VALIDATE} ${file} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "desktop-file-validate refuses ${file}:\n${out}")
  endif()
  file(STRINGS ${file} entry)
  foreach(line "MimeType=x-scheme-handler/quorlin;" "Icon=com.quorlin.app" "Type=Application")
    list(FIND entry "${line}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "the desktop entry lacks `${line}`")
    endif()
  endforeach()
  # Exec names the installed executable and passes the link on (%u).
  list(FILTER entry INCLUDE REGEX "^Exec=")
  if(NOT entry STREQUAL exec)
    message(FATAL_ERROR "unexpected Exec line:\n  ${entry}\nexpected\n  ${exec}")
  endif()
endfunction()

foreach(c IN LISTS cases)
  string(CONFIGURE "${c}" c)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 name)
  list(GET c 1 prefix)
  list(GET c 2 exec)
  list(GET c 3 launch)
  foreach(f bin/quorlin bin/quorlin-headless libexec/quorlin/quorlin libexec/quorlin/quorlin-headless ${entry_path}
            share/icons/hicolor/32x32/apps/com.quorlin.app.png
            share/icons/hicolor/128x128/apps/com.quorlin.app.png
            share/icons/hicolor/256x256/apps/com.quorlin.app.png)
    if(NOT EXISTS "${prefix}/${f}")
      message(FATAL_ERROR "missing after install into ${prefix}: ${f}")
    endif()
  endforeach()
  check_entry("${prefix}/${entry_path}" "${exec}")
  # The installed launcher starts the installed program (its usage text).
  execute_process(COMMAND "${prefix}/bin/quorlin" --no-such-option RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 2 OR NOT err MATCHES "usage: quorlin")
    message(FATAL_ERROR "the installed quorlin of ${name} did not start its program: ${rc} ${err}")
  endif()
  if(launch)
    # The desktop starts the entry with a link: the installed launcher
    # starts a stand-in program, which writes its case and arguments into a
    # pipe the test reads, for a minute at most.
    set(pipe "${BASE}/${name}.pipe")
    execute_process(COMMAND mkfifo ${pipe} COMMAND_ERROR_IS_FATAL ANY)
    set(stand_in "${prefix}/libexec/quorlin/quorlin")
    # A new file: the program just run may still count as busy for writing.
    file(REMOVE "${stand_in}")
    file(WRITE "${stand_in}" "#!/bin/sh\nexec timeout 60 sh -c 'echo \"$0\" > \"$1\"' \"${name} $*\" '${pipe}'\n")
    file(CHMOD "${stand_in}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    # Its output into a file: the program started inherits it, and a pipe
    # would be waited on until that program ends.
    execute_process(COMMAND ${GIO} launch "${prefix}/${entry_path}" quorlin://open/task
                    RESULT_VARIABLE rc OUTPUT_FILE ${BASE}/gio.out ERROR_FILE ${BASE}/gio.out)
    if(NOT rc EQUAL 0)
      file(READ ${BASE}/gio.out out)
      message(FATAL_ERROR "gio launch ${name}: ${rc} ${out}")
    endif()
    execute_process(COMMAND cat ${pipe} TIMEOUT 60 RESULT_VARIABLE rc OUTPUT_VARIABLE got)
    if(NOT got STREQUAL "${name} quorlin://open/task\n")
      message(FATAL_ERROR "the entry of ${name} did not start its program with the link: ${rc} `${got}`")
    endif()
  endif()
endforeach()
check_entry("${stage}/opt/Quorlin Desktop/${entry_path}" "Exec=\"/opt/Quorlin Desktop/bin/quorlin\" %u")

# The installed headless program (through its launcher, from the prefix
# with a space) answers a page's call and ends at the end of its input.
file(WRITE ${BASE}/version.in "{\"id\": 1, \"invoke\": \"plugin:app|version\"}\n")
execute_process(COMMAND "${spaced}/bin/quorlin-headless" --data-root ${BASE}/headless
                INPUT_FILE ${BASE}/version.in TIMEOUT 60 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${out}" "{\"id\":1,\"ok\":true,\"value\":\"${VERSION}\"}" found)
if(NOT rc EQUAL 0 OR found EQUAL -1)
  message(FATAL_ERROR "the installed quorlin-headless did not answer app|version: ${rc}\n${out}\n${err}")
endif()
file(REMOVE_RECURSE ${BASE})
