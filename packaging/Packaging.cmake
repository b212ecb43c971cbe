# The installation folder, as `cmake --install` lays it out (component "agent", the default):
#   mivora-agent, libmivora-desktop-qt.so, application.yml, images/, log/
# The desktop entries and icons: component "desktop" (the system's folders, in the package) or
# "user-desktop" (the XDG folders of the person installing); neither is in a plain install.
# The Debian package (CPack): the folder in /opt/mivora-agent, with the "desktop" component.

# The prefix is the installation folder: /opt/mivora-agent unless one is given (also in a build
# folder whose cache holds CMake's own default, which would spread the folder over /usr/local).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR
   (NOT DEFINED CACHE{MIVORA_INSTALL_PREFIX_CHOSEN} AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
  set(CMAKE_INSTALL_PREFIX /opt/mivora-agent CACHE PATH "The installation folder" FORCE)
endif()
set(MIVORA_INSTALL_PREFIX_CHOSEN ON CACHE INTERNAL "")

install(TARGETS mivora-agent RUNTIME DESTINATION . COMPONENT agent)
install(TARGETS desktop_qt_module LIBRARY DESTINATION . COMPONENT agent)
# The installed configuration file: the embedded defaults, with the log file that the first start
# writes in for the folder, as it does the card libraries' paths.
file(READ ${PROJECT_SOURCE_DIR}/src/agent/application.yml embedded_yml)
# An installed agent shows the version it was built as, unless project.version is set.
string(REPLACE "\${project.version:DEV}" "\${project.version:${PROJECT_VERSION}}" embedded_yml
  "${embedded_yml}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/application.yml
  CONTENT "${embedded_yml}logging:\n  file:\n    name: \"\${mivora.logFilePath:./log/mivora.log}\"\n"
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/application.yml DESTINATION . COMPONENT agent)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/images DESTINATION . COMPONENT agent)
install(DIRECTORY DESTINATION log COMPONENT agent)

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
set(CPACK_PACKAGE_DESCRIPTION "Keeps one link to the Mivora web application and lets it use the \
health professional's CPS card (PKCS#11) and the patient's Vitale card; opens mvr:// links and \
starts with the desktop session.")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/mivora-agent)
# The desktop entries go to the system's folders: staged below DESTDIR, never written in place.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent desktop)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME mivora-agent)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
