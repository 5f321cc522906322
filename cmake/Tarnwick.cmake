# Helpers shared by the library, test and benchmark folders.

# A folder's library is named after its whole path (src/Platform/FileProvider:
# tarnwick_Platform_FileProvider), so rooms of the same name in two places never collide.
function(tarnwick_target_name folder out)
  string(REPLACE "/" "_" name ${folder})
  set(${out} tarnwick_${name} PARENT_SCOPE)
endfunction()

macro(tarnwick_add_library folder)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  tarnwick_target_name(${folder} _target)
  if(_sources)
    add_library(${_target} STATIC ${_sources})
    target_include_directories(${_target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${_target} PUBLIC ${TARNWICK_LIBRARIES})
    if(EXISTS ${CMAKE_SOURCE_DIR}/src/${folder}/Dependencies.cmake)
      include(${CMAKE_SOURCE_DIR}/src/${folder}/Dependencies.cmake)
    endif()
    list(APPEND TARNWICK_LIBRARIES ${_target})
  endif()
endmacro()
