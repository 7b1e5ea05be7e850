# The macOS build's libraries: Apple silicon, static (linked into the launcher, so the bundle
# carries no library of ours beside it), and built for the oldest macOS the bundle promises, so
# that nothing in them needs a newer one. The top-level CMakeLists.txt passes that macOS in
# (TARNIK_MACOS_MINIMUM); it is part of each library's build hash, so a change rebuilds them.
set(VCPKG_TARGET_ARCHITECTURE arm64)
set(VCPKG_CRT_LINKAGE dynamic)
set(VCPKG_LIBRARY_LINKAGE static)
set(VCPKG_CMAKE_SYSTEM_NAME Darwin)
set(VCPKG_OSX_ARCHITECTURES arm64)
set(VCPKG_ENV_PASSTHROUGH TARNIK_MACOS_MINIMUM)
if(DEFINED ENV{TARNIK_MACOS_MINIMUM} AND NOT "$ENV{TARNIK_MACOS_MINIMUM}" STREQUAL "")
  set(VCPKG_OSX_DEPLOYMENT_TARGET "$ENV{TARNIK_MACOS_MINIMUM}")
else()
  set(VCPKG_OSX_DEPLOYMENT_TARGET 11.0)
endif()
# wxWidgets 3.2's port ties its web view feature to the Windows-only Edge control; the WebKit web
# view is all the launcher uses, and a triplet's options come after the port's own.
if(PORT STREQUAL "wxwidgets")
  set(VCPKG_CMAKE_CONFIGURE_OPTIONS -DwxUSE_WEBVIEW=ON -DwxUSE_WEBVIEW_EDGE=OFF -DwxUSE_WEBVIEW_WEBKIT=ON)
endif()
