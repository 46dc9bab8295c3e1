# Reads cmake/layers.txt: QORM2_MODULES (every module, bottom up) and
# qorm2_module_sources(<var> <module>...) for the sources of the listed modules.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/layers.txt" _qorm2_layer_lines REGEX "^[a-z]")
set(QORM2_MODULES)
foreach(line ${_qorm2_layer_lines})
  string(REGEX MATCH "^[^ \t]+" module "${line}")
  list(APPEND QORM2_MODULES ${module})
endforeach()
set(QORM2_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/../src")

# qorm2_system_halves(<var>) keeps the halves of a list of sources (or *_test.cpp
# files) that belong to this system: *_win32 only on Windows, *_posix everywhere
# else, and *_linux only on Linux, where it stands in for the *_posix of the same
# stem (a system with no *_linux file of that stem keeps the POSIX half).
function(qorm2_system_halves var)
  set(files ${${var}})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_(posix|linux)(_test)?\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_win32(_test)?\\.cpp$")
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
      foreach(file ${files})
        if(file MATCHES "^(.*)_linux(_test)?\\.cpp$")
          list(REMOVE_ITEM files "${CMAKE_MATCH_1}_posix${CMAKE_MATCH_2}.cpp")
        endif()
      endforeach()
    else()
      list(FILTER files EXCLUDE REGEX "_linux(_test)?\\.cpp$")
    endif()
  endif()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# The .cpp files of the given modules, this system's halves only.
function(qorm2_module_sources out)
  set(sources)
  foreach(module ${ARGN})
    file(GLOB module_sources CONFIGURE_DEPENDS ${QORM2_SOURCE_ROOT}/${module}/*.cpp)
    list(APPEND sources ${module_sources})
  endforeach()
  qorm2_system_halves(sources)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
