# Build helpers shared by every module.
#
# Each top folder is one library (tessaline::base, ::proto, ::core, ::capture_engine, ::app),
# assembled from focused parts. A part is a static library of its own so that a test links only
# what it exercises; the folder's library links all of its parts.
#
# A folder's CMakeLists.txt declares its parts, tests and benchmarks with the functions below,
# either itself (core/ and app/ list one subfolder per subsystem or feature, each with libraries
# of its own) or through "*.cmake" fragments beside it. A source that does not exist fails the configure step.

set(TL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false positives through coroutine frames and std::variant.
  list(APPEND TL_WARNINGS -Wno-maybe-uninitialized -Wno-dangling-reference -Wno-mismatched-new-delete)
endif()

# The test executables link most of the program statically, and with full debug info each one
# weighs hundreds of megabytes. Line tables are all that sanitizer reports, backtraces and
# profilers need; full debug info is a switch away.
option(TL_FULL_DEBUG_INFO "Full debug info instead of line tables only" OFF)
if(NOT TL_FULL_DEBUG_INFO)
  foreach(_tl_lang C CXX)
    foreach(_tl_cfg DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${_tl_lang}_FLAGS_${_tl_cfg}
             "${CMAKE_${_tl_lang}_FLAGS_${_tl_cfg}}")
    endforeach()
  endforeach()
  # Line tables name no variables, so GCC's tracking of where each variable lives (a tenth of an
  # optimised unit's compile time) would be thrown away.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<CONFIG:RelWithDebInfo>:-fno-var-tracking>
                        $<$<CONFIG:RelWithDebInfo>:-fno-var-tracking-assignments>)
  endif()
endif()

# Compressed, the line tables and names take a third of the disk; debuggers and sanitizer reports
# read them as they are.
option(TL_COMPRESS_DEBUG_INFO "Compress the debug sections of objects and programs" OFF)
if(TL_COMPRESS_DEBUG_INFO)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# A target's sources are compiled a few at a time as one unit: the headers every source shares
# (Asio, our protocol, GoogleTest) are read, instantiated and optimised once per batch instead of
# once per source, which takes about half the CPU time off a clean build. An edited source
# rebuilds its batch. Turn it off for edit-compile loops on one file.
option(TL_UNITY "Compile each target's sources in batches" ON)
set(TL_UNITY_BATCH 8)
# GCC warns about a test fixture in an unnamed namespace as soon as its source is included by the
# batch, as if it were a header; every such fixture stays inside its one source.
if(TL_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TL_WARNINGS -Wno-subobject-linkage)
endif()
function(tl_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${TL_UNITY} UNITY_BUILD_BATCH_SIZE ${TL_UNITY_BATCH})
endfunction()

# Test sources are compiled for debugging (-Og) in the optimised build: the code under test
# keeps the build's optimisation, and the tests' own coroutines and fixtures, a large part of the
# build, compile in about two thirds of the time.
set(TL_TEST_OPT $<$<CONFIG:RelWithDebInfo,Release>:-Og>)

if(TL_SANITIZE)
  # UBSan's null and alignment checks leave a data record with a relocation at every memory
  # access: about ten times the code's own size, in every test executable (700+ MB each). A null
  # dereference still stops the run under ASan, with its stack.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TL_TSAN)
  if(TL_SANITIZE)
    message(FATAL_ERROR "TL_TSAN and TL_SANITIZE exclude each other: use two build folders")
  endif()
  # Asio's fenced blocks order handler memory with bare fences, which ThreadSanitizer does not
  # see; its scheduler's mutexes, which it does see, already order the same accesses. Its
  # reference counts drop with a release and then fence before freeing, which ThreadSanitizer
  # takes for a race whenever two threads let go of one shared executor (a strand held in an
  # any_io_executor): without std::atomic Asio counts with acquire-release steps it does see.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_link_options(-fsanitize=thread)
endif()

if(TL_FUZZ)
  # libstdc++ 12 hides <expected> from compilers that announce an older concepts level;
  # clang 16 implements what it needs.
  # A UBSan finding aborts the run, as in the sanitizer build, instead of printing a line.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
                      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# tl_module(<folder-library-name>): creates the folder's aggregate library and includes its fragments.
# Subfolders added after it add their parts to the same aggregate.
macro(tl_module name)
  add_library(tessaline_${name} INTERFACE)
  add_library(tessaline::${name} ALIAS tessaline_${name})
  set(TL_CURRENT_MODULE ${name})
  file(GLOB _tl_fragments CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cmake")
  list(SORT _tl_fragments)
  foreach(_frag IN LISTS _tl_fragments)
    include(${_frag})
  endforeach()
endmacro()

# Linked statically, every test program carries its own copy of most of the program: well over a
# hundred copies, tens of gigabytes in a sanitizer build. A build of the tests makes each part a
# shared library instead, so each copy of the program's code is on disk once.
option(TL_SHARED_PARTS "Build the parts as shared libraries" OFF)
set(TL_PART_KIND STATIC)
if(TL_SHARED_PARTS)
  set(TL_PART_KIND SHARED)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

# tl_library(<name> SOURCES ... [DEPS ...]): one part of the current folder's library.
function(tl_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} ${TL_PART_KIND} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  target_link_libraries(tessaline_${TL_CURRENT_MODULE} INTERFACE ${name})
  tl_unity(${name})
endfunction()

# tl_test(<name> SOURCES ... [DEPS ...] [DEFINES ...] [LABELS ...] [TIMEOUT s] [SERIAL]): a
# GoogleTest program. Label "unit" marks fast tests with no outside process; "e2e" marks tests
# that start Xvfb, network namespaces, servers or pipelines; "nosan" marks those that a sanitizer
# build neither runs nor builds. SERIAL runs its tests alone: those that run whole programs side
# by side, whose web processes starve on a crowded machine.
function(tl_test name)
  if(NOT TL_TESTS OR TL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "SERIAL" "TIMEOUT" "SOURCES;DEPS;DEFINES;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if((TL_SANITIZE OR TL_TSAN) AND "nosan" IN_LIST A_LABELS)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  tl_unity(${name})
  target_compile_options(${name} PRIVATE ${TL_WARNINGS} ${TL_TEST_OPT})
  target_link_libraries(${name} PRIVATE ${A_DEPS} tl_testing GTest::gtest GTest::gmock GTest::gtest_main)
  # No paths of the checkout are compiled in (tl_test::source_dir() finds them), so clones share
  # the compiler cache.
  if(A_DEFINES)
    target_compile_definitions(${name} PRIVATE ${A_DEFINES})
  endif()
  # Listing the tests of a sanitizer build on a busy machine can take a while.
  set(_serial)
  if(A_SERIAL)
    set(_serial RUN_SERIAL TRUE)
  endif()
  # A test on a private desktop shows the shell's web views: its web process paints in software
  # and keeps two cores or more busy, with the test's own X server and window manager beside it.
  # Counted as one, eight of them on eight cores took ten times as long as alone and missed their
  # waits; counted as two, they still did now and then.
  set(_cores 1)
  if(tl_testing_desktop IN_LIST A_DEPS)
    set(_cores 3)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} PROCESSORS ${_cores} ${_serial})
  # gtest_discover_tests hands on only the first of several labels ("e2e nosan"); a script that
  # CTest reads after the discovered tests gives them all.
  list(LENGTH A_LABELS _count)
  if(_count GREATER 1)
    set(_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${_script} "foreach(t IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${A_LABELS}\")\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
  endif()
endfunction()

# tl_road_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [PROBE]): a test on the main road: the
# test build of the program at one end on a desktop of its own, the program in-process at the
# other, on rendezvous-lab (session-probe too, with PROBE). WebKit runs its pages in web processes
# of its own that the sanitizer build cannot instrument: nosan. Whole programs side by side starve
# each other's web processes: they run alone.
function(tl_road_test name)
  cmake_parse_arguments(A "PROBE" "" "SOURCES;DEPS;LABELS" ${ARGN})
  tl_test(${name}
    SOURCES ${A_SOURCES}
    DEPS tl_app_run tl_testing_desktop tl_tools_rendezvous_lab ${A_DEPS}
    LABELS e2e ${A_LABELS} nosan
    TIMEOUT 600
    SERIAL)
  if(NOT TARGET ${name})
    return()
  endif()
  target_compile_definitions(${name} PRIVATE TL_TESSALINE="$<TARGET_FILE:tessaline>")
  add_dependencies(${name} tessaline)
  if(A_PROBE)
    target_compile_definitions(${name} PRIVATE TL_SESSION_PROBE="$<TARGET_FILE:session-probe>")
    add_dependencies(${name} session-probe)
  endif()
endfunction()

# tl_bench(<name> SOURCES ... [DEPS ...]): a benchmark program (not run by the tests).
function(tl_bench name)
  if(NOT TL_BENCH OR TL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  tl_unity(${name})
  target_compile_options(${name} PRIVATE ${TL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# tl_fuzz(<name> SOURCES ... [DEPS ...]): a libFuzzer target, built only with TL_FUZZ.
function(tl_fuzz name)
  if(NOT TL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
endfunction()
