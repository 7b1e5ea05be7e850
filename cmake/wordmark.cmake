# The wordmark is drawn once, in the page's logo file; the sign-in page served to the browser
# carries the same six paths, taken from that file when the build is configured.
set(TARNIK_LOGO_SVG ${PROJECT_SOURCE_DIR}/ui/public/Logo_Tarnik.svg)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARNIK_LOGO_SVG})
file(READ ${TARNIK_LOGO_SVG} _logo)
string(REGEX MATCHALL "<path d=\"[^\"]*\"" _paths "${_logo}")
list(LENGTH _paths _count)
if(NOT _count EQUAL 6 OR NOT _logo MATCHES "viewBox=\"0 0 2453 220\"")
  message(FATAL_ERROR "ui/public/Logo_Tarnik.svg must hold six paths on a 2453 x 220 view box")
endif()
set(_entries "")
foreach(_p IN LISTS _paths)
  string(REGEX REPLACE "^<path d=\"([^\"]*)\"$" "\\1" _d "${_p}")
  string(APPEND _entries "    \"${_d}\",\n")
endforeach()
file(CONFIGURE OUTPUT ${TARNIK_GENERATED_DIR}/tarnik/wordmark.hpp CONTENT [=[
#pragma once
// Generated from ui/public/Logo_Tarnik.svg: the TARNIK wordmark, six white filled paths.
#include <array>
#include <string_view>

namespace tarnik {

inline constexpr std::string_view kWordmarkViewBox = "0 0 2453 220";

inline constexpr std::array<std::string_view, 6> kWordmarkPaths = {
@_entries@};

}  // namespace tarnik
]=] @ONLY)
