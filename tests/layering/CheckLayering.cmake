# Includes point down the stack: tools/ and extensions/ over TauriNativeBridge/, over speech/,
# Features/ and Kivo3Intents/, over Lib/, over the services of platform/, over platform/core/,
# which includes no service. And platform/ is folders only. Run with -DROOT=<source tree>.
#
# Each entry is a folder or a single file of the tree, with its rank. A file, and an include that
# names one, ranks as the longest entry that holds it; a file includes nothing that ranks higher.
set(_entries
  tools 5
  extensions 5
  TauriNativeBridge 4
  speech 3
  Features 3
  Kivo3Intents 3
  Lib 2
  platform 1
  platform/core 0)

set(_paths "")
set(_i 0)
list(LENGTH _entries _count)
while(_i LESS _count)
  list(GET _entries ${_i} _path)
  math(EXPR _next "${_i} + 1")
  list(GET _entries ${_next} _rank)
  list(APPEND _paths "${_path}")
  set(_rank_of_${_path} ${_rank})
  math(EXPR _i "${_i} + 2")
endwhile()

# The rank of `path` (relative to ROOT) in `out`, empty when no entry holds it.
function(_rank path out)
  set(_best "")
  set(_best_length -1)
  foreach(_entry IN LISTS _paths)
    string(FIND "${path}/" "${_entry}/" _at)
    if(_at EQUAL 0)
      string(LENGTH "${_entry}" _length)
      if(_length GREATER _best_length)
        set(_best ${_rank_of_${_entry}})
        set(_best_length ${_length})
      endif()
    endif()
  endforeach()
  set(${out} "${_best}" PARENT_SCOPE)
endfunction()

set(_files "")
foreach(_path IN LISTS _paths)
  if(IS_DIRECTORY "${ROOT}/${_path}")
    file(GLOB_RECURSE _found "${ROOT}/${_path}/*.h" "${ROOT}/${_path}/*.cpp")
    list(APPEND _files ${_found})
  elseif(EXISTS "${ROOT}/${_path}")
    list(APPEND _files "${ROOT}/${_path}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _files)

set(_faults "")
foreach(_file IN LISTS _files)
  file(RELATIVE_PATH _name "${ROOT}" "${_file}")
  _rank("${_name}" _own)
  file(STRINGS "${_file}" _includes REGEX "^#include \"[^\"]+\"")
  foreach(_line IN LISTS _includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" _target "${_line}")
    _rank("${_target}" _included)
    if(NOT _included STREQUAL "" AND _included GREATER _own)
      list(APPEND _faults "${_name}: ${_line}")
    endif()
  endforeach()
endforeach()

file(GLOB _top "${ROOT}/platform/*.h" "${ROOT}/platform/*.cpp")
foreach(_file IN LISTS _top)
  file(RELATIVE_PATH _name "${ROOT}" "${_file}")
  list(APPEND _faults "${_name}: a file at the top of platform/")
endforeach()

if(_faults)
  list(JOIN _faults "\n  " _text)
  message(FATAL_ERROR "Includes against the layering:\n  ${_text}")
endif()
