# What a Linux bundle carries for the desktop: the desktop entry, the icon set in the hicolor
# sizes, and the per-user install script that puts the three in place (Contents/Resources/linux).
set(_tarnik_linux_dir ${TARNIK_BUNDLE_DIR}/Contents/Resources/linux)
configure_file(${PROJECT_SOURCE_DIR}/config/linux/tarnik-launcher.desktop ${_tarnik_linux_dir}/tarnik-launcher.desktop
               COPYONLY)
file(COPY ${PROJECT_SOURCE_DIR}/config/linux/install.sh DESTINATION ${_tarnik_linux_dir}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/config/linux/install.sh)
file(GLOB _tarnik_icons RELATIVE ${PROJECT_SOURCE_DIR}/config/icons/hicolor
     ${PROJECT_SOURCE_DIR}/config/icons/hicolor/*/apps/tarnik-launcher.png)
foreach(_icon ${_tarnik_icons})
  configure_file(${PROJECT_SOURCE_DIR}/config/icons/hicolor/${_icon} ${_tarnik_linux_dir}/icons/hicolor/${_icon} COPYONLY)
endforeach()
