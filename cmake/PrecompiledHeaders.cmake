# Precompiled headers: most of the build's time goes into parsing the same few heavy headers
# (Asio, nlohmann/json, fmt, spdlog, GTK and WebKit, GoogleTest) in every unit. Each library
# target parses them once; targets built with the same flags reuse that result. Included once at
# the end of the top-level CMakeLists.txt, after every target exists, so target lists elsewhere
# stay untouched. TESSALUNE_PCH=OFF builds without them, to check that every unit still includes
# what it uses.
option(TESSALUNE_PCH "Build with precompiled headers" ON)
if(NOT TESSALUNE_PCH)
  return()
endif()

set(tessalune_pch_core
  <algorithm> <array> <atomic> <chrono> <cstdint> <expected> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/bind_cancellation_slot.hpp>
  <asio/cancellation_signal.hpp> <asio/co_spawn.hpp> <asio/post.hpp> <asio/steady_timer.hpp>
  <asio/strand.hpp> <asio/thread_pool.hpp> <asio/use_awaitable.hpp>)
set(tessalune_pch_gtest <gtest/gtest.h> <gmock/gmock.h>)
set(tessalune_pch_shell <gio/gio.h> <gtk/gtk.h> <webkit2/webkit2.h>)

# The fuzz targets' names, from the directory that defines them.
set(tessalune_fuzz_names)
get_property(tessalune_subdirectories DIRECTORY PROPERTY SUBDIRECTORIES)
if(${PROJECT_SOURCE_DIR}/fuzz IN_LIST tessalune_subdirectories)
  get_directory_property(tessalune_fuzz_names DIRECTORY fuzz DEFINITION TESSALUNE_FUZZ_TARGETS)
endif()

# A precompiled header serves only units compiled with the same predefined macros, and the GLib
# family's pkg-config flags bring -pthread (which defines _REENTRANT) into most targets: every
# target that makes or reuses one compiles with -pthread, so that one header fits them all.
# (-pthread changes nothing else: the C library has the threads.)
function(tessalune_pch target)
  target_precompile_headers(${target} PRIVATE ${ARGN})
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

# Reuses from's headers in each of targets that exists.
function(tessalune_reuse_pch from)
  foreach(target ${ARGN})
    if(TARGET ${target})
      target_precompile_headers(${target} REUSE_FROM ${from})
      target_compile_options(${target} PRIVATE -pthread)
      # The header's own macros as well (unit_tests' TESSALUNE_SOURCE_DIR, say).
      target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${from},COMPILE_DEFINITIONS>)
    endif()
  endforeach()
endfunction()

# g++ 12 reports its known -Warray-bounds false positive on an inlined std::string concatenation
# in these units when the headers come precompiled (the same code is quiet without); they are
# built without them.
foreach(file src/support/logging.cpp src/shell/offline_page_watcher.cpp tests/unit/content_policy_test.cpp)
  get_filename_component(directory ${file} DIRECTORY)
  string(REGEX REPLACE "/.*" "" directory ${directory})
  if(${PROJECT_SOURCE_DIR}/${directory} IN_LIST tessalune_subdirectories)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} DIRECTORY ${PROJECT_SOURCE_DIR}/${directory}
      PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endforeach()

# The display-free core, and what is built on it with the same flags.
if(TARGET tessalune_core)
  tessalune_pch(tessalune_core ${tessalune_pch_core})
  tessalune_reuse_pch(tessalune_core tessalune_keyring tessalune_updater tessalune_global_shortcut)
endif()

# Executables compile as position-independent executables (-fPIE), libraries as -fPIC, and a
# precompiled header serves only one of the two: the small programs on the core share one of
# their own.
list(TRANSFORM tessalune_fuzz_names PREPEND fuzz_replay_ OUTPUT_VARIABLE tessalune_replay_targets)
list(POP_FRONT tessalune_replay_targets tessalune_replay_first)
if(tessalune_replay_first AND TARGET ${tessalune_replay_first})
  tessalune_pch(${tessalune_replay_first} ${tessalune_pch_core})
  tessalune_reuse_pch(${tessalune_replay_first} ${tessalune_replay_targets} soak)
endif()

# The fuzz build (clang) keeps its units without precompiled headers: it builds a small part of
# the core, and clang's headers would need checking against its sanitizer and concepts flags.

# The GTK/WebKit shell, and the tests that run it.
if(TARGET tessalune_shell)
  tessalune_pch(tessalune_shell ${tessalune_pch_core} ${tessalune_pch_shell})
endif()

# The tests: the unit tests with GoogleTest's headers besides the core's, and the integration
# tests with the shell's as well.
if(TARGET unit_tests)
  tessalune_pch(unit_tests ${tessalune_pch_core} ${tessalune_pch_gtest})
  tessalune_reuse_pch(unit_tests keyring_integration_tests updater_tests global_shortcut_tests)
endif()
if(TARGET shell_tests)
  tessalune_pch(shell_tests ${tessalune_pch_core} ${tessalune_pch_shell} ${tessalune_pch_gtest})
  tessalune_reuse_pch(shell_tests notification_integration_tests lifecycle_tests tray_integration_tests
    service_integration_tests)
endif()
