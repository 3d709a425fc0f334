# Build time: unity builds and precompiled headers.
#
# A unit's compile time goes mostly into what it shares with the other units of its target: the
# headers it parses (the standard library, GoogleTest, pybind11, the project's own) and the
# inline and template code of those headers that it compiles again. Two tools share that work:
#  - unity builds: the .cpp files of a target are compiled in batches, one unit per batch;
#  - a precompiled header: the test executables load GoogleTest, the test helpers and the
#    standard library from one header compiled once for all of them.
# scripts/build_times.py shows where the time goes; the batch sizes below were chosen with it
# (the libraries, whose units are small, gain most from large batches; so does the module, whose
# units all compile the same pybind11 code). With batches this large, a precompiled header did
# not pay for the libraries or the module: it saved less than it costs to compile.
# The module's 51 files (-O1, CPU seconds, no compiler cache, loaded machine): 6 batches of 10
# 199-224 s, 2 of 30 160 s, one 128 s. The benchmark runner's 51 files (-O3, bench/): 7 batches of
# 8 118 s, 4 of 16 89 s, 2 of 32 64 s, one 59 s. The test executables gain less: their units are
# mostly their own code. At -O1, seven of them compiled alternately took 659 CPU seconds in
# batches of 4 and 797 in batches of 8. At -Og, built side by side on two cores each under the
# same load (no compiler cache): test_ai, test_ai_nn and test_circuit 597 CPU seconds in batches
# of 4, 443 in batches of 8; the other 19 executables 664 and 604; all 22, 1,261 and 1,047 (their
# units and links). Built one after the other instead, the load varying from 13 to 23, all 22
# took 1,277 and 1,402: under such load only side-by-side builds compare.
#
# Both can be turned off (-DORVANE_UNITY=OFF -DORVANE_PCH=OFF), e.g. to check that every file
# includes what it uses, or for tools that read compile_commands.json file by file. With
# -DORVANE_UNITY_BATCH_<KIND>=1000 every target is one unit: a quick check for name clashes.

option(ORVANE_PCH "Precompile GoogleTest and the test helpers for the test executables" ON)
option(ORVANE_UNITY "Compile the .cpp files of a target in batches (unity build)" ON)
set(ORVANE_UNITY_BATCH_LIBRARY 16 CACHE STRING "Files per unity batch of a library area")
set(ORVANE_UNITY_BATCH_TESTS 8 CACHE STRING "Files per unity batch of a test executable")
set(ORVANE_UNITY_BATCH_BINDINGS 30 CACHE STRING "Files per unity batch of the Python extension module")

# orvane_unity_candidate(<target> <source> <out var>)
#
# Sets <out var> to the path of <source> (a source of <target>) below the repository root if it
# may join a unity batch, else to the empty string.
function(orvane_unity_candidate target src out_var)
  set(${out_var} "" PARENT_SCOPE)
  if(NOT src MATCHES "\\.cpp$")
    return()
  endif()
  get_target_property(src_dir ${target} SOURCE_DIR)
  get_filename_component(src ${src} ABSOLUTE BASE_DIR ${src_dir})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
  get_source_file_property(skip ${src} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
  if(rel MATCHES "^\\.\\./" OR skip)
    return()
  endif()
  file(STRINGS ${src} pragma REGEX "^[ \t]*#[ \t]*pragma[ \t]+GCC[ \t]+(target|optimize)")
  if(NOT pragma)
    set(${out_var} ${rel} PARENT_SCOPE)
  endif()
endfunction()

# orvane_unity_write(<target> <files> <batch size> <out var>)
#
# Writes the unity batches of <files> (paths below the repository root, in the order to include
# them) for <target>, adds them to its sources and sets <out var> to their paths. The files
# themselves are not touched: orvane_unity marks them as headers, the benchmark runner (bench/)
# leaves them to the one-file executables of the same folder.
function(orvane_unity_write target files batch out_var)
  get_target_property(bin_dir ${target} BINARY_DIR)
  set(out_dir ${bin_dir}/unity/${target})
  set(batches "")
  set(content "")
  set(in_batch 0)
  set(index 0)
  foreach(rel ${files})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL batch)
      list(APPEND batches ${out_dir}/${target}_${index}.cpp)
      file(CONFIGURE OUTPUT ${out_dir}/${target}_${index}.cpp CONTENT "// Unity batch of ${target}.\n${content}")
      math(EXPR index "${index} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    list(APPEND batches ${out_dir}/${target}_${index}.cpp)
    file(CONFIGURE OUTPUT ${out_dir}/${target}_${index}.cpp CONTENT "// Unity batch of ${target}.\n${content}")
  endif()
  # Batches left over from a configuration with more files.
  file(GLOB stale ${out_dir}/*.cpp)
  list(REMOVE_ITEM stale ${batches})
  if(stale)
    file(REMOVE ${stale})
  endif()

  target_sources(${target} PRIVATE ${batches})
  set_source_files_properties(${batches} TARGET_DIRECTORY ${target} PROPERTIES INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR})
  # GCC takes an included .cpp file for a header, and warns about its types that derive from a
  # type of the anonymous namespace (a GoogleTest fixture in one, say); in a .cpp file that is fine.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${batches} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  set(${out_var} ${batches} PARENT_SCOPE)
endfunction()

# orvane_unity(<target> <batch size>)
#
# Replaces the .cpp sources of <target> by unity batches of up to <batch size> files each
# (in file name order). Compiled alone are: a file marked SKIP_UNITY_BUILD_INCLUSION, and a
# file that changes the code generation of what follows it (#pragma GCC target or optimize):
# in a batch it would change the files after it as well.
#
# CMake's own UNITY_BUILD includes the sources by absolute path, which puts the checkout's
# folder into __FILE__ (every GoogleTest assertion): checkouts in different folders would
# then no longer share the compiler cache. The batches written here include the sources by
# their path below the repository root instead, found through an include directory that
# ccache rewrites to a relative one (CCACHE_BASEDIR).
function(orvane_unity target batch)
  if(NOT ORVANE_UNITY OR batch LESS 2)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  set(files "")
  foreach(src ${srcs})
    orvane_unity_candidate(${target} ${src} rel)
    if(rel)
      list(APPEND files ${rel})
    endif()
  endforeach()
  list(LENGTH files count)
  if(count LESS 2)
    return()
  endif()
  list(SORT files)
  orvane_unity_write(${target} "${files}" ${batch} batches)
  list(TRANSFORM files PREPEND ${PROJECT_SOURCE_DIR}/)
  set_source_files_properties(${files} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
endfunction()

# GCC silently parses the headers again when a precompiled header does not fit the flags of a
# unit (-Winvalid-pch tells why): make that an error, the build would only be slow otherwise.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(ORVANE_PCH_CHECK -Werror=invalid-pch)
endif()

# orvane_precompile(<target> <header>...)
#
# Precompiles the given headers for <target>. Write them as <...> (project headers too, found
# through the include path), so the generated header holds no path of the checkout.
function(orvane_precompile target)
  if(ORVANE_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
    target_compile_options(${target} PRIVATE ${ORVANE_PCH_CHECK})
  endif()
endfunction()

# orvane_precompile_reuse(<target> <from>)
#
# <target> uses the precompiled header of <from>. The flags must fit: <from> may define no
# macro that <target> does not (<target> may define more).
function(orvane_precompile_reuse target from)
  if(ORVANE_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
    target_compile_options(${target} PRIVATE ${ORVANE_PCH_CHECK})
  endif()
endfunction()
