# Every library and program the build and its tests use, looked up quietly in one place. Whatever
# is missing stops configure with one line that names the packages to install, instead of a
# pkg-config or find-module trace from deep inside the build. scripts/setup.sh installs them all.
set(_tarnik_missing "")

# Records a missing piece under the package that provides it here (Debian) or on macOS: a vcpkg
# port of vcpkg.json for a library ("vcpkg:name"), a Homebrew formula for a program.
function(tarnik_missing debian mac)
  if(APPLE)
    set(_pkg "${mac}")
  else()
    set(_pkg "${debian}")
  endif()
  set(_list ${_tarnik_missing})
  list(APPEND _list "${_pkg}")
  list(REMOVE_DUPLICATES _list)
  set(_tarnik_missing ${_list} PARENT_SCOPE)
endfunction()

macro(tarnik_pkg_config prefix debian brew)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${ARGN})
  if(NOT ${prefix}_FOUND)
    tarnik_missing("${debian}" "${brew}")
  endif()
endmacro()

macro(tarnik_program var name debian brew)
  find_program(${var} ${name} PATHS ${_tarnik_program_paths})
  if(NOT ${var})
    tarnik_missing("${debian}" "${brew}")
  endif()
endmacro()

# WebKitGTK as wxWidgets' web view links it: 4.1 (libsoup 3) on today's distributions (Debian 13,
# Ubuntu 24.04), 4.0 (libsoup 2) on older ones. The shell calls WebKitGTK directly too, and a
# process with both in it fails as soon as the second registers its types, so the one built
# against is the one wx's web view library names; only when that cannot be read, 4.1 comes first.
function(tarnik_webkitgtk)
  set(_api "")
  find_library(TARNIK_WX_WEBVIEW_LIBRARY NAMES wx_gtk3u_webview-3.2 HINTS ${wxWidgets_LIBRARY_DIRS})
  if(TARNIK_WX_WEBVIEW_LIBRARY AND CMAKE_OBJDUMP)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${TARNIK_WX_WEBVIEW_LIBRARY} OUTPUT_VARIABLE _dump ERROR_QUIET)
    if(_dump MATCHES "NEEDED +libwebkit2gtk-(4\\.[01])\\.so")
      set(_api ${CMAKE_MATCH_1})
    endif()
  endif()
  if(_api STREQUAL "")
    pkg_check_modules(_webkit41 QUIET webkit2gtk-4.1)
    set(_api 4.0)
    if(_webkit41_FOUND)
      set(_api 4.1)
    endif()
  endif()
  pkg_check_modules(WEBKIT2GTK QUIET IMPORTED_TARGET GLOBAL webkit2gtk-${_api})
  if(NOT WEBKIT2GTK_FOUND)
    tarnik_missing("libwebkit2gtk-${_api}-dev" "")
    set(_tarnik_missing ${_tarnik_missing} PARENT_SCOPE)
  endif()
  set(TARNIK_WEBKITGTK_API ${_api} CACHE INTERNAL "the WebKitGTK API the shell is built against")
  message(STATUS "tarnik: WebKitGTK ${_api}, as wxWidgets' web view uses")
endfunction()

# The HTTP client on Linux is the libsoup that WebKitGTK links (two in one process would fail the
# same way two WebKitGTKs do): libsoup 3 with WebKitGTK 4.1, libsoup 2.4 with 4.0. Without the
# web view (the fuzzing build) the one the system has, 2.4 first.
function(tarnik_libsoup)
  if(TARNIK_WEBKITGTK_API STREQUAL "4.1")
    set(_modules libsoup-3.0)
  elseif(TARNIK_WEBKITGTK_API STREQUAL "4.0")
    set(_modules libsoup-2.4)
  else()
    set(_modules libsoup-2.4 libsoup-3.0)
  endif()
  foreach(_module ${_modules})
    pkg_check_modules(SOUP QUIET IMPORTED_TARGET GLOBAL ${_module})
    if(SOUP_FOUND)
      return()
    endif()
  endforeach()
  if(_modules STREQUAL "libsoup-3.0")
    tarnik_missing(libsoup-3.0-dev "")
  else()
    tarnik_missing(libsoup2.4-dev "")
  endif()
  set(_tarnik_missing ${_tarnik_missing} PARENT_SCOPE)
endfunction()

find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  message(FATAL_ERROR " tarnik: pkg-config is missing; run `make setup` (or install the package pkg-config).")
endif()
find_package(Threads REQUIRED)

# The tests' TLS server, the local stand-ins and the page's embedding tool; the launcher itself
# links none of it.
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(NOT OpenSSL_FOUND)
  tarnik_missing(libssl-dev vcpkg:openssl)
endif()
find_package(nlohmann_json 3.10 QUIET)
if(NOT nlohmann_json_FOUND)
  tarnik_missing(nlohmann-json3-dev vcpkg:nlohmann-json)
endif()
# Engine lines: the one hot path that needs more speed than nlohmann gives.
find_package(simdjson QUIET)
if(NOT simdjson_FOUND)
  tarnik_missing(libsimdjson-dev vcpkg:simdjson)
endif()
tarnik_pkg_config(SODIUM libsodium-dev vcpkg:libsodium libsodium)
# The decoder of update deltas (zstd frames, patches made against the running bundle's files).
tarnik_pkg_config(ZSTD libzstd-dev vcpkg:zstd libzstd)
# The common library is named too: static libraries (vcpkg's) do not bring it along.
tarnik_pkg_config(BROTLI libbrotli-dev vcpkg:brotli libbrotlienc libbrotlidec libbrotlicommon)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The HTTP client's proxy settings (the environment, GNOME's, PAC files); 0.4.16 added the call
  # that frees its answers.
  tarnik_pkg_config(LIBPROXY libproxy-dev "" libproxy-1.0>=0.4.16)
  # SHA-256 and BLAKE2b: WebKitGTK loads libgcrypt, so the launcher's digests cost no library of
  # their own.
  tarnik_pkg_config(GCRYPT libgcrypt20-dev "" libgcrypt)
endif()

if(NOT TARNIK_FUZZ)
  # The shell: wxWidgets with its web view; on Linux GTK 3 and WebKitGTK, which the shell also
  # calls directly for what wx does not offer.
  find_package(wxWidgets 3.2 QUIET COMPONENTS webview core base)
  if(NOT wxWidgets_FOUND)
    tarnik_missing(libwxgtk-webview3.2-dev vcpkg:wxwidgets)
  elseif(wxWidgets_VERSION_STRING VERSION_GREATER_EQUAL 3.3)
    # One line on both platforms, so that the Mac compiles exactly what Linux compiles and tests.
    message(FATAL_ERROR " tarnik: wxWidgets ${wxWidgets_VERSION_STRING} found; the launcher is built with wxWidgets 3.2 "
                        "(Debian's; vcpkg.json pins it for macOS).")
  endif()
  if(NOT APPLE)
    tarnik_pkg_config(GTK3 libgtk-3-dev gtk+3 gtk+-3.0)
    tarnik_webkitgtk()
  endif()
endif()
if(NOT APPLE)
  tarnik_libsoup()
endif()
if(NOT TARNIK_FUZZ)
  # The local stand-ins (tools/devstack) serve HTTP with cpp-httplib. Debian ships it as a
  # compiled library described by pkg-config only; Homebrew as a CMake package.
  find_package(httplib CONFIG QUIET)
  if(TARGET httplib::httplib)
    set(TARNIK_HTTPLIB httplib::httplib)
  else()
    tarnik_pkg_config(HTTPLIB libcpp-httplib-dev vcpkg:cpp-httplib cpp-httplib)
    set(TARNIK_HTTPLIB PkgConfig::HTTPLIB)
  endif()
  # The page is built with Node.js (20.19 or newer, checked by the setup script) and npm.
  tarnik_program(NPM_EXECUTABLE npm npm node)
  tarnik_program(TARNIK_NODE node nodejs node)
  if(TARNIK_BUILD_BENCH)
    find_package(X11 QUIET)
    if(NOT X11_FOUND)
      tarnik_missing(libx11-dev libx11)
    endif()
  endif()
endif()

if(TARNIK_BUILD_TESTS AND NOT TARNIK_FUZZ)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    tarnik_missing(libgtest-dev vcpkg:gtest)
  endif()
  # Signatures for the update tests are made by the real minisign.
  tarnik_program(TARNIK_MINISIGN minisign minisign minisign)
endif()

if(TARNIK_BUILD_TESTS AND NOT TARNIK_FUZZ AND NOT APPLE)
  # The tests of the built bundle: a virtual display with a window manager and a tray host, X
  # tools to drive it, the accessibility bus to read the page, Chromium as the system's browser,
  # and private network namespaces for the local stand-ins.
  set(_tarnik_program_paths /usr/libexec /usr/lib/at-spi2-core /usr/sbin /sbin)
  tarnik_program(TARNIK_XVFB Xvfb xvfb "")
  tarnik_program(TARNIK_XAUTH xauth xauth "")
  tarnik_program(TARNIK_OPENBOX openbox openbox "")
  tarnik_program(TARNIK_TRAYER trayer trayer "")
  tarnik_program(TARNIK_XDOTOOL xdotool xdotool "")
  tarnik_program(TARNIK_WMCTRL wmctrl wmctrl "")
  tarnik_program(TARNIK_XPROP xprop x11-utils "")
  tarnik_program(TARNIK_IMPORT import imagemagick "")
  tarnik_program(TARNIK_DBUS_DAEMON dbus-daemon dbus-daemon "")
  tarnik_program(TARNIK_DBUS_LAUNCH dbus-launch dbus-x11 "")
  tarnik_program(TARNIK_ATSPI_BUS at-spi-bus-launcher at-spi2-core "")
  tarnik_program(TARNIK_CHROMIUM chromium chromium "")
  tarnik_program(TARNIK_IP ip iproute2 "")
  tarnik_program(TARNIK_OPENSSL_PROGRAM openssl openssl "")
  # The release tool's checks of macOS bundles are tested on Mach-O files built here without
  # Apple's SDK (clang for arm64-apple-macos, llvm's ld64.lld), read and edited with llvm's otool,
  # lipo and install-name-tool, as the release tool does on Linux.
  # LLVM's programs carry their version (clang-16): all of one version, 16 where the system has
  # it (Debian 12), else the newest of 19, 18 and 17 (Debian 13), as scripts/setup.sh installs.
  set(_llvm 16)
  foreach(_v 16 19 18 17)
    unset(_tarnik_clang)
    find_program(_tarnik_clang clang-${_v} NO_CACHE)
    if(_tarnik_clang)
      set(_llvm ${_v})
      break()
    endif()
  endforeach()
  tarnik_program(TARNIK_MACHO_CC clang-${_llvm} clang-${_llvm} "")
  tarnik_program(TARNIK_LD64_LLD ld64.lld-${_llvm} lld-${_llvm} "")
  tarnik_program(TARNIK_LLVM_OTOOL llvm-otool-${_llvm} llvm-${_llvm} "")
  tarnik_program(TARNIK_LLVM_LIPO llvm-lipo-${_llvm} llvm-${_llvm} "")
  tarnik_program(TARNIK_LLVM_INSTALL_NAME_TOOL llvm-install-name-tool-${_llvm} llvm-${_llvm} "")
  # The layout and code checks of the files a change touches.
  tarnik_program(TARNIK_CLANG_FORMAT clang-format-${_llvm} clang-format-${_llvm} "")
  tarnik_program(TARNIK_CLANG_TIDY clang-tidy-${_llvm} clang-tidy-${_llvm} "")
  # The desktop entry's check and start, and a Wayland session (Weston, headless).
  tarnik_program(TARNIK_DESKTOP_FILE_VALIDATE desktop-file-validate desktop-file-utils "")
  tarnik_program(TARNIK_GTK_LAUNCH gtk-launch libgtk-3-bin "")
  tarnik_program(TARNIK_WESTON weston weston "")
  tarnik_program(TARNIK_WESTON_SCREENSHOOTER weston-screenshooter weston "")
  execute_process(COMMAND /usr/bin/python3 -c "import pytest" RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    tarnik_missing(python3-pytest "")
  endif()
  execute_process(COMMAND /usr/bin/python3 -c "import gi; gi.require_version('Atspi', '2.0'); from gi.repository import Atspi"
                  RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    tarnik_missing("python3-gi gir1.2-atspi-2.0" "")
  endif()
  # The page is laid out and pictured with these fonts (Korean and Thai need their own).
  execute_process(COMMAND fc-list :lang=ko family OUTPUT_VARIABLE _ko ERROR_QUIET)
  execute_process(COMMAND fc-list :lang=th family OUTPUT_VARIABLE _th ERROR_QUIET)
  if(_ko STREQUAL "")
    tarnik_missing(fonts-noto-cjk "")
  endif()
  if(_th STREQUAL "")
    tarnik_missing(fonts-thai-tlwg "")
  endif()
endif()

if(_tarnik_missing)
  list(JOIN _tarnik_missing " " _pkgs)
  if(APPLE)
    # A missing vcpkg port means vcpkg.json and this list disagree: vcpkg installs the manifest
    # whole at configure time, or stops configure itself.
    message(FATAL_ERROR " tarnik: missing on this Mac: ${_pkgs} (vcpkg: ports of vcpkg.json; the others Homebrew formulae). Run `make setup` (scripts/setup.sh installs everything the build and tests use).")
  else()
    message(FATAL_ERROR " tarnik: missing Debian packages: ${_pkgs}. Run `make setup` (scripts/setup.sh installs everything the build and tests use).")
  endif()
endif()
