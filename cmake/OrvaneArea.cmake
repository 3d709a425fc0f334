# orvane_area(NAME <target> DIR <dir> [RECURSE] [EXCLUDE <subdir>...] [DEPS <target>...])
#
# Declares one area of the library as a static library made of every .cpp
# below DIR (only DIR itself unless RECURSE). The area links only the areas
# named in DEPS, which must be lower in the dependency chain. Tests of an
# area link that area alone (whole archive, so its registrars run).
function(orvane_area)
  cmake_parse_arguments(A "RECURSE" "NAME;DIR" "EXCLUDE;DEPS;LIBS" ${ARGN})
  if(A_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  endif()
  foreach(ex ${A_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${A_DIR}/${ex}/")
  endforeach()
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${A_NAME} STATIC ${srcs})
  orvane_unity(${A_NAME} ${ORVANE_UNITY_BATCH_LIBRARY})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(A_DEPS)
    target_link_libraries(${A_NAME} PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,${A_DEPS}>")
  endif()
  target_link_libraries(${A_NAME} PUBLIC ${A_LIBS})
  set(ORVANE_AREAS ${ORVANE_AREAS} ${A_NAME} CACHE INTERNAL "")
endfunction()
