# The script the shell injects into the page is kept as a plain script file,
# src/shell/bridge_script.js, so that the page's tests run it as it ships. The build writes it into
# a C++ source as one raw string, which bridge_script() returns.
#
# Included after the target that compiles the bridge is defined (tarnik_shell_core, or the one
# that TARNIK_BRIDGE_SCRIPT_TARGET names); the same file, run as
# `cmake -DIN=<script> -DOUT=<source> -P bridge_script.cmake`, writes the source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${IN}" _script)
  # The text goes between R"TARNIK_JS( and )TARNIK_JS"; a script holding the closing sequence
  # would end the literal early.
  string(FIND "${_script}" ")TARNIK_JS\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${IN} holds the sequence )TARNIK_JS\" that ends the embedded string")
  endif()
  set(_source "// Generated from src/shell/bridge_script.js by cmake/bridge_script.cmake. Do not edit.\n")
  string(APPEND _source "#include <string_view>\n\nnamespace tarnik {\n\n")
  string(APPEND _source "std::string_view bridge_script_text() {\n    return R\"TARNIK_JS(")
  string(APPEND _source "${_script}")
  string(APPEND _source ")TARNIK_JS\";\n}\n\n}  // namespace tarnik\n")
  # Written through a temporary file so that a failed run never leaves half a source behind.
  file(WRITE "${OUT}.tmp" "${_source}")
  file(RENAME "${OUT}.tmp" "${OUT}")
  return()
endif()

set(TARNIK_BRIDGE_SCRIPT_JS ${PROJECT_SOURCE_DIR}/src/shell/bridge_script.js)
set(TARNIK_BRIDGE_SCRIPT_CPP ${TARNIK_GENERATED_DIR}/bridge_script.cpp)
add_custom_command(
  OUTPUT ${TARNIK_BRIDGE_SCRIPT_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${TARNIK_BRIDGE_SCRIPT_JS} -DOUT=${TARNIK_BRIDGE_SCRIPT_CPP}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${TARNIK_BRIDGE_SCRIPT_JS} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the bridge script"
  VERBATIM)
if(NOT TARNIK_BRIDGE_SCRIPT_TARGET)
  set(TARNIK_BRIDGE_SCRIPT_TARGET tarnik_shell_core)
endif()
target_sources(${TARNIK_BRIDGE_SCRIPT_TARGET} PRIVATE ${TARNIK_BRIDGE_SCRIPT_CPP})
