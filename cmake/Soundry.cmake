# The programs link with lld where the compiler can use it (package lld, scripts/packages.d/):
# the sanitizer builds link many large test binaries, and lld links each in a fraction of the
# default linker's time. SOUNDRY_LLD=OFF keeps the default linker.
option(SOUNDRY_LLD "Link with lld when it is available" ON)
if(SOUNDRY_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" SOUNDRY_HAVE_LLD)
  if(SOUNDRY_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# soundry_add_tests([UNITY] LABEL <label> [NAME <target>] [SOURCES ...] [LIBS ...] [FILTER <gtest filter>])
# Builds one GoogleTest binary from the component's tests/*.cpp (or the SOURCES given) and
# registers its test suites with ctest under the component's label (one process per suite).
# UNITY compiles the sources in batches (file-local helpers of different files must then have
# different names).
function(soundry_add_tests)
  cmake_parse_arguments(ARG "UNITY" "LABEL;NAME;FILTER" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_NAME)
    string(REPLACE "/" "_" ARG_NAME "${ARG_LABEL}_tests")
  endif()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  endif()
  # A build limited to some components' tests (SOUNDRY_TEST_LABELS) still defines the others'
  # binaries, so that their folders' settings apply, but builds them only on request and
  # registers none of their tests.
  set(outside_scope)
  if(SOUNDRY_TEST_LABELS AND NOT ARG_LABEL MATCHES "${SOUNDRY_TEST_LABELS}")
    set(outside_scope EXCLUDE_FROM_ALL)
  endif()
  add_executable(${ARG_NAME} ${outside_scope} ${ARG_SOURCES})
  if(ARG_UNITY)
    set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON)
  endif()
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(outside_scope)
    set_target_properties(${ARG_NAME} PROPERTIES SOUNDRY_TESTS_OUTSIDE_SCOPE ON)
  else()
    soundry_label_tests(TARGET ${ARG_NAME} LABEL ${ARG_LABEL} FILTER "${ARG_FILTER}")
  endif()
endfunction()

# soundry_add_bench(NAME <target> SOURCES ... [LIBS ...])
# A Google Benchmark binary; built only when benchmarks are on and the library is present.
function(soundry_add_bench)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT SOUNDRY_BENCHMARKS OR NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} benchmark::benchmark_main Threads::Threads)
endfunction()

# soundry_resources(TARGET <target> [LANG <id>] <TYPE> <ID> <FILE> [[LANG <id>] <TYPE> <ID> <FILE> ...])
# Embeds typed, numbered resources into a shared library or a program behind the one table
# that FindResourceW reads (win32/module.h). TYPE is REGISTRY, RT_STRING, RT_VERSION,
# RT_MANIFEST or RT_BITMAP (see platform/win32/tools/soundry_rc.cpp for the file forms); LANG
# sets the language of the entries after it (default 0, neutral). A malformed file, such as a
# BITMAP that is not a 24-bit BMP, fails the build. A type library resource is declared in
# C++ beside its library (com/typelib.h). One call per target.
function(soundry_resources)
  if(NOT ARGC GREATER_EQUAL 2 OR NOT ARGV0 STREQUAL "TARGET")
    message(FATAL_ERROR "soundry_resources: usage: soundry_resources(TARGET t [LANG id] TYPE ID FILE ...)")
  endif()
  set(target "${ARGV1}")
  get_target_property(already ${target} SOUNDRY_RESOURCES)
  if(already)
    message(FATAL_ERROR "soundry_resources: ${target} has its resource table already")
  endif()
  set(items "${ARGN}")
  list(REMOVE_AT items 0 1)
  list(LENGTH items count)
  set(args)
  set(files)
  set(i 0)
  while(i LESS count)
    list(GET items ${i} word)
    math(EXPR next "${i} + 1")
    if(word STREQUAL "LANG")
      if(next GREATER_EQUAL count)
        message(FATAL_ERROR "soundry_resources: LANG needs a language id")
      endif()
      list(GET items ${next} language)
      list(APPEND args LANG ${language})
      math(EXPR i "${i} + 2")
    else()
      math(EXPR last "${i} + 2")
      if(last GREATER_EQUAL count)
        message(FATAL_ERROR "soundry_resources: ${word} needs an ID and a FILE")
      endif()
      list(GET items ${next} id)
      list(GET items ${last} file)
      get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      list(APPEND args ${word} ${id} "${file}")
      list(APPEND files "${file}")
      math(EXPR i "${i} + 3")
    endif()
  endwhile()
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp")
  add_custom_command(OUTPUT "${output}"
    COMMAND soundry-rc "${output}" ${args}
    DEPENDS soundry-rc ${files}
    COMMENT "Resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  # The generated table names its data r1, r2, ...: it stays out of unity batches.
  set_source_files_properties("${output}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/platform/win32/include")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE "LINKER:--export-dynamic-symbol=soundry_resource_table")
  endif()
  set_target_properties(${target} PROPERTIES SOUNDRY_RESOURCES ON)
endfunction()

# soundry_add_peer_bench(NAME <target> SOURCES ... [LIBS ...])
# A benchmark that runs a component beside the two packaged peers (WebRTC audio processing and
# SpeexDSP): the only kind of target that links them. Skipped when either is missing.
function(soundry_add_peer_bench)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT SOUNDRY_BENCHMARKS OR NOT TARGET benchmark::benchmark)
    return()
  endif()
  if(NOT TARGET PkgConfig::SOUNDRY_PEERS)
    find_package(PkgConfig QUIET)
    if(PkgConfig_FOUND)
      pkg_check_modules(SOUNDRY_PEERS QUIET IMPORTED_TARGET GLOBAL webrtc-audio-processing speexdsp)
    endif()
  endif()
  if(NOT TARGET PkgConfig::SOUNDRY_PEERS)
    message(STATUS "${ARG_NAME} skipped: webrtc-audio-processing or speexdsp not found")
    return()
  endif()
  soundry_add_bench(NAME ${ARG_NAME} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} PkgConfig::SOUNDRY_PEERS)
  target_include_directories(${ARG_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/tests/bench")
endfunction()

# soundry_label_tests(TARGET <test binary> LABEL <label> [FILTER <gtest filter>])
# Registers the cases of an existing test binary that match the filter under one more label
# (several labels share one binary: app_pages_tests). ctest runs one process per test suite,
# named <label>:<suite> (cmake/SoundryTestSuites.cmake lists the cases when ctest starts).
set(SOUNDRY_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/SoundryTestSuites.cmake")
function(soundry_label_tests)
  cmake_parse_arguments(ARG "" "TARGET;LABEL;FILTER" "" ${ARGN})
  get_target_property(outside_scope ${ARG_TARGET} SOUNDRY_TESTS_OUTSIDE_SCOPE)
  if(outside_scope OR (SOUNDRY_TEST_LABELS AND NOT ARG_LABEL MATCHES "${SOUNDRY_TEST_LABELS}"))
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${ARG_TARGET}_${ARG_LABEL}" stem)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${stem}_suites_include.cmake")
  set(env "SOUNDRY_SOURCE_DIR=${PROJECT_SOURCE_DIR};SOUNDRY_BINARY_DIR=${PROJECT_BINARY_DIR}")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(SUITES_EXE [==[$<TARGET_FILE:${ARG_TARGET}>]==])
set(SUITES_LABEL [==[${ARG_LABEL}]==])
set(SUITES_FILTER [==[${ARG_FILTER}]==])
set(SUITES_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(SUITES_TIMEOUT 900)
set(SUITES_ENV [==[${env}]==])
set(SUITES_CACHE [==[${CMAKE_CURRENT_BINARY_DIR}/${stem}_suites.cmake]==])
set(SUITES_INCLUDE [==[${include_file}]==])
include([==[${SOUNDRY_TEST_SUITES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  # The sanitizer builds compile the test binaries' own code without optimisation: it is glue
  # around the libraries, which keep -O1, and at -O1 under the sanitizers it cost a third of
  # the whole build.
  if(SOUNDRY_SANITIZE OR SOUNDRY_TSAN)
    get_target_property(unoptimised ${ARG_TARGET} SOUNDRY_TESTS_O0)
    if(NOT unoptimised)
      target_compile_options(${ARG_TARGET} PRIVATE -O0)
      set_target_properties(${ARG_TARGET} PROPERTIES SOUNDRY_TESTS_O0 ON)
    endif()
  endif()
endfunction()
