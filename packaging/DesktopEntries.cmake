# Run by `cmake --install` (and by CPack): writes the desktop entry, which a browser's mvr:// link
# starts, the session's autostart entry and the icons, for the installation folder being installed
# (the prefix). MIVORA_ENTRIES is "system" (the system's folders, as the package has them) or
# "user" (the XDG folders of the person installing). MIVORA_PACKAGING_SOURCE and
# MIVORA_PACKAGING_BINARY are set by the install rule.
set(folder "${CMAKE_INSTALL_PREFIX}")
# The entries name the folder unquoted where they can: xdg-open's own launcher splits Exec at
# blanks without reading quotes. A folder that would need escapes beyond quotes is refused.
if(folder MATCHES "[\"`$\\\\%\n]")
  message(FATAL_ERROR "The installation folder cannot be named in a desktop entry: ${folder}")
endif()
set(MIVORA_FOLDER "${folder}")
set(MIVORA_PROGRAM "${folder}/mivora-agent")
# The installation folder by its argument (a launcher need not start the agent in it), and the
# log in it, not in whatever folder the agent is started from.
set(arguments "${MIVORA_PROGRAM}" "-DMIVORA_HOME=${folder}"
  "-Dmivora.logFilePath=${folder}/log/mivora.log")
set(command "")
foreach(argument IN LISTS arguments)
  if(argument MATCHES " ")
    set(argument "\"${argument}\"")
  endif()
  string(APPEND command " ${argument}")
endforeach()
string(STRIP "${command}" command)

function(absolute_or variable fallback out)
  if(IS_ABSOLUTE "$ENV{${variable}}")
    set(${out} "$ENV{${variable}}" PARENT_SCOPE)
  else()
    set(${out} "$ENV{HOME}/${fallback}" PARENT_SCOPE)
  endif()
endfunction()
if(MIVORA_ENTRIES STREQUAL "system")
  set(applications /usr/share/applications)
  set(autostart /etc/xdg/autostart)
  set(icons /usr/share/icons/hicolor)
else()
  if(NOT IS_ABSOLUTE "$ENV{HOME}")
    message(FATAL_ERROR "A per-user installation needs HOME")
  endif()
  absolute_or(XDG_DATA_HOME .local/share data)
  absolute_or(XDG_CONFIG_HOME .config config)
  set(applications "${data}/applications")
  set(autostart "${config}/autostart")
  set(icons "${data}/icons/hicolor")
endif()

# Written apart for each destination, so that installations from one build folder never mix.
string(MD5 destination "$ENV{DESTDIR}|${folder}|${applications}")
set(written "${MIVORA_PACKAGING_BINARY}/${MIVORA_ENTRIES}-${destination}")
# The launcher of mvr:// links: the URL is the agent's launch URL.
set(MIVORA_EXEC "${command} %u")
set(MIVORA_ENTRY_KEYS "MimeType=x-scheme-handler/mvr;")
configure_file("${MIVORA_PACKAGING_SOURCE}/mivora-agent.desktop.in"
  "${written}/applications/mivora-agent.desktop" @ONLY)
# The start with the session: a background agent, no menu entry of its own.
set(MIVORA_EXEC "${command}")
set(MIVORA_ENTRY_KEYS "NoDisplay=true")
configure_file("${MIVORA_PACKAGING_SOURCE}/mivora-agent.desktop.in"
  "${written}/autostart/mivora-agent.desktop" @ONLY)

file(INSTALL DESTINATION "${applications}" TYPE FILE
  FILES "${written}/applications/mivora-agent.desktop")
file(INSTALL DESTINATION "${autostart}" TYPE FILE FILES "${written}/autostart/mivora-agent.desktop")
foreach(size 16 22 24 32 48 64 128 256)
  file(INSTALL DESTINATION "${icons}/${size}x${size}/apps" TYPE FILE RENAME mivora-agent.png
    FILES "${MIVORA_PACKAGING_SOURCE}/../resources/icons/mivora-agent-${size}.png")
endforeach()

# Outside a package (whose installation does this through the system's triggers), the link
# handler is registered at once.
find_program(update_desktop_database update-desktop-database)
if(update_desktop_database AND "$ENV{DESTDIR}" STREQUAL "")
  execute_process(COMMAND "${update_desktop_database}" "${applications}")
endif()
