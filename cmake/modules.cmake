# Reads cmake/layers.txt: QORM2_MODULES (every module, bottom up) and
# qorm2_module_sources(<var> <module>...) for the sources of the listed modules.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/layers.txt" _qorm2_layer_lines REGEX "^[a-z]")
set(QORM2_MODULES)
foreach(line ${_qorm2_layer_lines})
  string(REGEX MATCH "^[^ \t]+" module "${line}")
  list(APPEND QORM2_MODULES ${module})
endforeach()
set(QORM2_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/../src")

# The .cpp files of the given modules, without the other system's halves
# (*_win32.cpp on POSIX, *_posix.cpp on Windows).
function(qorm2_module_sources out)
  set(sources)
  foreach(module ${ARGN})
    file(GLOB module_sources CONFIGURE_DEPENDS ${QORM2_SOURCE_ROOT}/${module}/*.cpp)
    list(APPEND sources ${module_sources})
  endforeach()
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
