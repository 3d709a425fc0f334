# The benchmark runner: one executable for the benchmark files of bench/.
#
# Each bench_<name>.cpp is an executable of its own (bench_<name>), with the libraries, definitions
# and include folders that bench/CMakeLists.txt gives it. Compiled and linked one by one, the
# benchmark files cost far more than the code they hold: each unit parses Google Benchmark, the
# standard library and the library's headers again, and each executable is linked on its own.
# So a full build compiles them into one runner instead, in unity batches of
# ORVANE_UNITY_BATCH_BENCH files, and builds a one-file executable only when asked for
# (cmake --build build --target bench_<name>). A file that defines its own main() (it registers
# its rows at run time, or reads its own arguments) stays an executable of the full build.

set(ORVANE_UNITY_BATCH_BENCH 26 CACHE STRING "Benchmark files per unity batch of the benchmark runner")

# orvane_bench_runner(<runner>)
#
# Builds <runner> from the bench_* executables of the current folder. Call it deferred, at the end
# of the folder (cmake_language(DEFER CALL ...)): it takes over what each executable has by then,
# its libraries, compile definitions, include folders, compile options, added dependencies and
# sources other than its benchmark file; those executables then leave the default build.
function(orvane_bench_runner runner)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  list(FILTER targets INCLUDE REGEX "^bench_")
  set(files "")
  set(sources "")
  set(libs "")
  set(defs "")
  set(dirs "")
  set(opts "")
  set(deps "")
  foreach(t ${targets})
    set(file ${CMAKE_CURRENT_SOURCE_DIR}/${t}.cpp)
    get_target_property(srcs ${t} SOURCES)
    list(TRANSFORM srcs REPLACE "^([^/$])" "${CMAKE_CURRENT_SOURCE_DIR}/\\1")
    if(NOT file IN_LIST srcs)
      continue()
    endif()
    file(STRINGS ${file} own_main REGEX "^int main\\(")
    if(own_main)
      continue()
    endif()
    set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)

    list(REMOVE_ITEM srcs ${file})
    list(APPEND sources ${srcs})
    orvane_unity_candidate(${t} ${file} rel)
    if(rel AND ORVANE_UNITY AND ORVANE_UNITY_BATCH_BENCH GREATER 1)
      list(APPEND files ${rel})
    else()
      list(APPEND sources ${file})
    endif()
    foreach(prop_var LINK_LIBRARIES:libs INCLUDE_DIRECTORIES:dirs COMPILE_OPTIONS:opts MANUALLY_ADDED_DEPENDENCIES:deps)
      string(REPLACE ":" ";" prop_var ${prop_var})
      list(GET prop_var 0 prop)
      list(GET prop_var 1 var)
      get_target_property(values ${t} ${prop})
      if(values)
        list(APPEND ${var} ${values})
      endif()
    endforeach()
    # Definitions meet in one runner: two files may not give one macro different values.
    get_target_property(values ${t} COMPILE_DEFINITIONS)
    if(values)
      foreach(def ${values})
        string(REGEX REPLACE "=.*" "" macro "${def}")
        if(DEFINED def_of_${macro} AND NOT def_of_${macro} STREQUAL def)
          message(FATAL_ERROR "${t} defines ${macro} otherwise than ${def_from_${macro}}: "
                              "the benchmark runner ${runner} compiles both")
        endif()
        set(def_of_${macro} "${def}")
        set(def_from_${macro} ${t})
        list(APPEND defs "${def}")
      endforeach()
    endif()
  endforeach()
  foreach(var sources libs defs dirs opts deps)
    list(REMOVE_DUPLICATES ${var})
  endforeach()

  add_executable(${runner} ${sources})
  if(files)
    list(SORT files)
    orvane_unity_write(${runner} "${files}" ${ORVANE_UNITY_BATCH_BENCH} batches)
  endif()
  target_link_libraries(${runner} PRIVATE ${libs})
  target_compile_definitions(${runner} PRIVATE ${defs})
  target_include_directories(${runner} PRIVATE ${dirs})
  target_compile_options(${runner} PRIVATE ${opts})
  if(deps)
    add_dependencies(${runner} ${deps})
  endif()
endfunction()
