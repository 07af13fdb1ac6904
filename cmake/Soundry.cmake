include(GoogleTest)

# soundry_add_tests(LABEL <label> [NAME <target>] [SOURCES ...] [LIBS ...])
# Builds one GoogleTest binary from the component's tests/*.cpp (or the SOURCES given) and
# registers every test case with ctest under the component's label.
function(soundry_add_tests)
  cmake_parse_arguments(ARG "" "LABEL;NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_NAME)
    string(REPLACE "/" "_" ARG_NAME "${ARG_LABEL}_tests")
  endif()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT 300
               ENVIRONMENT "SOUNDRY_SOURCE_DIR=${PROJECT_SOURCE_DIR};SOUNDRY_BINARY_DIR=${PROJECT_BINARY_DIR}")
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
endfunction()
