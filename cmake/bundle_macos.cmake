# Makes a macOS bundle self-contained: every library its executables load that is not part of
# macOS (/usr/lib, /System) is copied into Contents/Frameworks, and every load path to one of them,
# in the executables and in the copied libraries, is rewritten to @rpath/<name>, which the
# executables' one run path, @executable_path/../Frameworks, finds. Run paths that point outside the
# bundle (the build tree, Homebrew) are removed. The result is unsigned: signing follows.
#
#   cmake -DBUNDLE=path/TARNIK.app [-DSEARCH_DIRS="dir;dir"] [-DOTOOL=otool]
#         [-DINSTALL_NAME_TOOL=install_name_tool] -P cmake/bundle_macos.cmake
#
# OTOOL and INSTALL_NAME_TOOL may name llvm's llvm-otool and llvm-install-name-tool, which read
# and edit Mach-O files on any system. SEARCH_DIRS are where a library named by @rpath is looked
# for when no run path of its dependents finds it (Homebrew's lib folder).
cmake_minimum_required(VERSION 3.25)

if(NOT BUNDLE OR NOT IS_DIRECTORY "${BUNDLE}/Contents/MacOS")
  message(FATAL_ERROR "bundle_macos: BUNDLE must name a folder with Contents/MacOS (got '${BUNDLE}')")
endif()
if(NOT OTOOL)
  set(OTOOL otool)
endif()
if(NOT INSTALL_NAME_TOOL)
  set(INSTALL_NAME_TOOL install_name_tool)
endif()
get_filename_component(BUNDLE "${BUNDLE}" REALPATH)
set(_macos "${BUNDLE}/Contents/MacOS")
set(_frameworks "${BUNDLE}/Contents/Frameworks")
set(_run_path "@executable_path/../Frameworks")
set(_system "^(/usr/lib/|/System/)")

# The load commands of one Mach-O file: the libraries it loads and its run paths.
function(_macho_read file out_loads out_rpaths)
  execute_process(COMMAND ${OTOOL} -l "${file}" OUTPUT_VARIABLE _text ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "bundle_macos: ${OTOOL} cannot read ${file}: ${_err}")
  endif()
  string(REGEX MATCHALL "cmd LC_(LOAD_DYLIB|LOAD_WEAK_DYLIB|REEXPORT_DYLIB|LOAD_UPWARD_DYLIB|LAZY_LOAD_DYLIB)\n[^\n]*\n[ ]*name [^\n]* \\(offset" _load_blocks "${_text}")
  set(_loads "")
  foreach(_block IN LISTS _load_blocks)
    string(REGEX REPLACE ".*name (.*) \\(offset$" "\\1" _name "${_block}")
    list(APPEND _loads "${_name}")
  endforeach()
  string(REGEX MATCHALL "cmd LC_RPATH\n[^\n]*\n[ ]*path [^\n]* \\(offset" _rpath_blocks "${_text}")
  set(_rpaths "")
  foreach(_block IN LISTS _rpath_blocks)
    string(REGEX REPLACE ".*path (.*) \\(offset$" "\\1" _path "${_block}")
    list(APPEND _rpaths "${_path}")
  endforeach()
  list(REMOVE_DUPLICATES _loads)
  list(REMOVE_DUPLICATES _rpaths)
  set(${out_loads} "${_loads}" PARENT_SCOPE)
  set(${out_rpaths} "${_rpaths}" PARENT_SCOPE)
endfunction()

function(_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
  if(NOT _rc EQUAL 0)
    string(REPLACE ";" " " _cmd "${ARGN}")
    message(FATAL_ERROR "bundle_macos: ${_cmd} failed: ${_err}")
  endif()
endfunction()

# The bundle's executables: every Mach-O file in Contents/MacOS.
file(GLOB _candidates LIST_DIRECTORIES false "${_macos}/*")
set(_executables "")
foreach(_file IN LISTS _candidates)
  file(READ "${_file}" _magic LIMIT 4 HEX)
  if(_magic MATCHES "^(cffaedfe|cefaedfe|feedfacf|feedface|cafebabe|bebafeca)$")
    list(APPEND _executables "${_file}")
  endif()
endforeach()
if(NOT _executables)
  message(FATAL_ERROR "bundle_macos: no Mach-O executable in ${_macos}")
endif()

# Which libraries they need, resolved as the loader would (install names, @rpath along the run
# paths, @loader_path, @executable_path), leaving out macOS's own.
set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM macos+macho)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL otool)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND ${OTOOL})
list(GET _executables 0 _main)
if(EXISTS "${_macos}/tarnik-launcher")
  set(_main "${_macos}/tarnik-launcher")
endif()
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES ${_executables}
  BUNDLE_EXECUTABLE "${_main}"
  DIRECTORIES ${SEARCH_DIRS}
  RESOLVED_DEPENDENCIES_VAR _resolved
  UNRESOLVED_DEPENDENCIES_VAR _unresolved
  CONFLICTING_DEPENDENCIES_PREFIX _conflict
  PRE_EXCLUDE_REGEXES "${_system}"
  POST_EXCLUDE_REGEXES "${_system}")
if(_unresolved)
  list(JOIN _unresolved ", " _names)
  message(FATAL_ERROR "bundle_macos: cannot find ${_names}, which the bundle's executables load")
endif()
# One name reached by several paths is fine when they are links to one file (Homebrew's opt/ and
# Cellar/ paths); two different files of one name cannot both live in Contents/Frameworks.
foreach(_name IN LISTS _conflict_FILENAMES)
  set(_reals "")
  foreach(_path IN LISTS _conflict_${_name})
    file(REAL_PATH "${_path}" _real)
    list(APPEND _reals "${_real}")
  endforeach()
  list(REMOVE_DUPLICATES _reals)
  list(LENGTH _reals _count)
  if(_count GREATER 1)
    list(JOIN _reals ", " _paths)
    message(FATAL_ERROR "bundle_macos: two different libraries are named ${_name}: ${_paths}")
  endif()
  list(GET _conflict_${_name} 0 _first)
  list(APPEND _resolved "${_first}")
endforeach()

# Into Contents/Frameworks, each under the name it is loaded by (the file, not a link to it).
file(MAKE_DIRECTORY "${_frameworks}")
set(_bundled_names "")
set(_bundled_reals "")
set(_libraries "")
foreach(_lib IN LISTS _resolved)
  string(FIND "${_lib}" "${BUNDLE}/" _at)
  if(_at EQUAL 0)
    continue()  # already inside the bundle
  endif()
  get_filename_component(_name "${_lib}" NAME)
  file(REAL_PATH "${_lib}" _real)
  if(_name IN_LIST _bundled_names)
    if(NOT _real IN_LIST _bundled_reals)
      message(FATAL_ERROR "bundle_macos: two different libraries are named ${_name}")
    endif()
    continue()  # the same file, reached by another path
  endif()
  list(APPEND _bundled_names "${_name}")
  list(APPEND _bundled_reals "${_real}")
  file(COPY_FILE "${_real}" "${_frameworks}/${_name}")
  file(CHMOD "${_frameworks}/${_name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND _libraries "${_frameworks}/${_name}")
endforeach()

# Load paths: each library that now lies in Contents/Frameworks is loaded as @rpath/<name>; a
# library keeps that as its own install name. Run paths outside the bundle go; the executables
# search Contents/Frameworks.
foreach(_file IN LISTS _executables _libraries)
  _macho_read("${_file}" _loads _rpaths)
  set(_args "")
  if(_file IN_LIST _libraries)
    get_filename_component(_own "${_file}" NAME)
    list(APPEND _args -id "@rpath/${_own}")
  endif()
  foreach(_load IN LISTS _loads)
    if(_load MATCHES "${_system}")
      continue()
    endif()
    get_filename_component(_name "${_load}" NAME)
    if(_name IN_LIST _bundled_names AND NOT _load STREQUAL "@rpath/${_name}")
      list(APPEND _args -change "${_load}" "@rpath/${_name}")
    endif()
  endforeach()
  foreach(_rpath IN LISTS _rpaths)
    if(NOT _rpath MATCHES "^@(executable_path|loader_path)/" AND NOT _rpath MATCHES "${_system}")
      list(APPEND _args -delete_rpath "${_rpath}")
    endif()
  endforeach()
  if(_file IN_LIST _executables AND NOT _run_path IN_LIST _rpaths)
    list(APPEND _args -add_rpath "${_run_path}")
  endif()
  if(_args)
    _run(${INSTALL_NAME_TOOL} ${_args} "${_file}")
  endif()
endforeach()

list(LENGTH _libraries _count)
message(STATUS "bundle_macos: ${_count} libraries copied into ${_frameworks}")
