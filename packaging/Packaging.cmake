# The installation folder, as `cmake --install` lays it out (component "agent"):
#   mivora-agent, libmivora-desktop-qt.so, images/, log/
# The desktop entries and icons: component "desktop" (the system's folders, in the package) or
# "user-desktop" (the XDG folders of the person installing); neither is in a plain install.
# A plain install adds "configuration": application.yml with its placeholders.
# The Debian package (CPack): the folder in /opt/mivora-agent, with the "desktop" component and
# "package" (the conffile, the command on the PATH, the documentation).

# The prefix is the installation folder: /opt/mivora-agent unless one is given (also in a build
# folder whose cache holds CMake's own default, which would spread the folder over /usr/local).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR
   (NOT DEFINED CACHE{MIVORA_INSTALL_PREFIX_CHOSEN} AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
  set(CMAKE_INSTALL_PREFIX /opt/mivora-agent CACHE PATH "The installation folder" FORCE)
endif()
set(MIVORA_INSTALL_PREFIX_CHOSEN ON CACHE INTERNAL "")

install(TARGETS mivora-agent RUNTIME DESTINATION . COMPONENT agent)
install(TARGETS desktop_qt_module LIBRARY DESTINATION . COMPONENT agent)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/images DESTINATION . COMPONENT agent)
install(DIRECTORY DESTINATION log COMPONENT agent)

# The installed configuration file: the embedded defaults, with the log file. Its version reads
# the agent's own ("${project.version:DEV}" as embedded), so that the file is the same for every
# version.
file(READ ${PROJECT_SOURCE_DIR}/src/agent/application.yml embedded_yml)
string(APPEND embedded_yml
  "logging:\n  file:\n    name: \"\${mivora.logFilePath:./log/mivora.log}\"\n")
# A folder of one's own (component "configuration", in a plain install): the placeholders, which
# the first start that may write the folder rewrites for it.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/application.yml CONTENT "${embedded_yml}"
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/application.yml DESTINATION .
  COMPONENT configuration)

# The package (component "package"): its configuration is a conffile in /etc/opt/mivora-agent,
# with the paths already resolved for /opt/mivora-agent (as the agent would write them). The
# folder's application.yml, a link to it, is made by postinst: the agent never writes a file the
# package manager owns, and an upgrade never replaces what an administrator put in the link's
# place.
set(MIVORA_PACKAGE_FOLDER /opt/mivora-agent)
set(MIVORA_PACKAGE_CONFIGURATION /etc/opt/mivora-agent)
set(packaged_yml "${embedded_yml}")
foreach(pair
    "vitale.libFilePath:|/santesocial/api_lec/libapileclux64.so"
    "vitale.iniFilePath:|/santesocial/api_lec/api_lec.ini"
    "cps.module.path:|/santesocial/cps/libcps3_pkcs11_lux.so"
    "mivora.logFilePath:./log/mivora.log|/log/mivora.log")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 placeholder)
  list(GET pair 1 relative)
  string(REPLACE "\${${placeholder}}" "${MIVORA_PACKAGE_FOLDER}${relative}" packaged_yml
    "${packaged_yml}")
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/package/application.yml
  CONTENT "${packaged_yml}" @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/package/application.yml
  DESTINATION ${MIVORA_PACKAGE_CONFIGURATION} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
  WORLD_READ COMPONENT package EXCLUDE_FROM_ALL)
# The command on the PATH: a script that names the folder and replaces itself with the agent.
configure_file(${CMAKE_CURRENT_LIST_DIR}/mivora-agent.sh.in
  ${PROJECT_BINARY_DIR}/packaging/package/mivora-agent @ONLY)
install(PROGRAMS ${PROJECT_BINARY_DIR}/packaging/package/mivora-agent DESTINATION /usr/bin
  COMPONENT package EXCLUDE_FROM_ALL)
# The maintainer scripts: the folder's link (postinst, kept across an upgrade from a package that
# shipped it by preinst) and purge (postrm).
set(maintainer_scripts)
foreach(script preinst postinst postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in
    ${PROJECT_BINARY_DIR}/packaging/package/debian/${script} @ONLY)
  list(APPEND maintainer_scripts ${PROJECT_BINARY_DIR}/packaging/package/debian/${script})
endforeach()
# Debian's documentation: the copyright, the changelog and the man page, compressed as Debian
# compresses them (gzip -9n).
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/package/changelog CONTENT
"mivora-agent (${PROJECT_VERSION}) stable; urgency=medium

  * Version ${PROJECT_VERSION} of the agent.

 -- Mivora <support@mivora.fr>  ${changelog_date}
" @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/mivora-agent.1
  ${PROJECT_BINARY_DIR}/packaging/package/mivora-agent.1 @ONLY)
foreach(document changelog mivora-agent.1)
  execute_process(COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/packaging/package/${document}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
  ${PROJECT_BINARY_DIR}/packaging/package/changelog.gz
  DESTINATION /usr/share/doc/mivora-agent COMPONENT package EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_BINARY_DIR}/packaging/package/mivora-agent.1.gz
  DESTINATION /usr/share/man/man1 COMPONENT package EXCLUDE_FROM_ALL)

foreach(entries system user)
  if(entries STREQUAL "system")
    set(component desktop)
  else()
    set(component user-desktop)
  endif()
  install(CODE "
    set(MIVORA_ENTRIES ${entries})
    set(MIVORA_PACKAGING_SOURCE \"${CMAKE_CURRENT_LIST_DIR}\")
    set(MIVORA_PACKAGING_BINARY \"${PROJECT_BINARY_DIR}/packaging\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/DesktopEntries.cmake\")"
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mivora-agent)
set(CPACK_PACKAGE_VENDOR Mivora)
set(CPACK_PACKAGE_CONTACT "Mivora <support@mivora.fr>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Workstation agent for the CPS and Vitale smart cards")
set(CPACK_PACKAGE_DESCRIPTION "Keeps one link to the Mivora web application and lets it use the
health professional's CPS card (PKCS#11) and the patient's Vitale card; opens
mvr:// links and starts with the desktop session.")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/mivora-agent)
# The desktop entries go to the system's folders: staged below DESTDIR, never written in place.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent desktop package)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME mivora-agent)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# A card reader needs the PC/SC daemon; a Wayland session, Qt's Wayland platform.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pcscd, qt6-wayland")
# The administrator's settings (the configuration, the autostart entry) are conffiles; purge
# takes what the agent wrote in its folder.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
  ${maintainer_scripts})
include(CPack)
