# One target that carries the project's warnings, hardening and sanitizer flags.
add_library(tessalune_options INTERFACE)

# Test code (targets whose directory sets TESSALUNE_TEST_CODE) is compiled without optimisation
# in every build type: the code under test keeps its build's flags (the gate's -O2 with
# assertions), and unoptimised test code, mostly the test framework's templates, compiles in
# little more than half the time. Fortification needs optimisation, so it goes with it.
define_property(TARGET PROPERTY TESSALUNE_TEST_CODE INHERITED
  BRIEF_DOCS "Test code: compiled without optimisation"
  FULL_DOCS "Inherited from the directory; see cmake/CompileOptions.cmake.")
set(tessalune_test_code "$<BOOL:$<TARGET_PROPERTY:TESSALUNE_TEST_CODE>>")
target_compile_options(tessalune_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2
  -fstack-protector-strong
  $<$<CONFIG:Debug>:-D_GLIBCXX_ASSERTIONS>
  $<$<AND:$<NOT:$<CONFIG:Debug>>,$<NOT:${tessalune_test_code}>>:-D_FORTIFY_SOURCE=2>
  $<$<AND:$<NOT:$<CONFIG:Debug>>,${tessalune_test_code}>:-O0>)
target_compile_definitions(tessalune_options INTERFACE ASIO_NO_DEPRECATED)
target_link_options(tessalune_options INTERFACE -Wl,-z,relro -Wl,-z,now)

# Executables are linked as position-independent executables, so ASLR covers the program too.
include(CheckPIESupported)
check_pie_supported()

if(TESSALUNE_HARDEN)
  target_compile_options(tessalune_options INTERFACE
    -fstack-clash-protection -fcf-protection=full -D_GLIBCXX_ASSERTIONS)
  target_link_options(tessalune_options INTERFACE -Wl,--as-needed)
endif()

# A unity build (CMAKE_UNITY_BUILD=ON, as the test script builds) compiles several sources as
# one. g++ then takes each source for a header and reports the coroutine frames of its
# anonymous-namespace lambdas as types without linkage in a header, which they are not.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tessalune_options INTERFACE -Wno-subobject-linkage)
endif()

if(TESSALUNE_WERROR)
  target_compile_options(tessalune_options INTERFACE -Werror)
endif()

if(TESSALUNE_SANITIZE)
  target_compile_options(tessalune_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tessalune_options INTERFACE -fsanitize=address,undefined)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "A clang build needs clang 16 or later (Debian's clang-16)")
  endif()
  # clang 16 implements conditionally trivial special members, which libstdc++ 12's <expected>
  # needs, but still reports the older concepts level, so the header would hide std::expected.
  # Report the level it implements.
  target_compile_options(tessalune_options INTERFACE
    -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  # Asio 1.22 looks for coroutines in clang only under the old coroutines TS; clang 16 has the
  # standard ones, which Asio's GNU branch already finds in <coroutine>.
  target_compile_definitions(tessalune_options INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()

if(TESSALUNE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TESSALUNE_FUZZ needs clang 16 or later (Debian's clang-16)")
  endif()
  # The fuzz targets (fuzz/CMakeLists.txt) add the fuzzer's coverage to what they reach.
  if(NOT TESSALUNE_SANITIZE)
    target_compile_options(tessalune_options INTERFACE
      -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(tessalune_options INTERFACE -fsanitize=address,undefined)
    # Fuzzing wants many executions more than fast code: light optimisation, line tables only.
    set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only" CACHE STRING "" FORCE)
  endif()
endif()

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
