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

# Reuses from's headers in each of targets that exists.
function(tessalune_reuse_pch from)
  foreach(target ${ARGN})
    if(TARGET ${target})
      target_precompile_headers(${target} REUSE_FROM ${from})
    endif()
  endforeach()
endfunction()

# The display-free core, and what is built on it with the same flags.
if(TARGET tessalune_core)
  target_precompile_headers(tessalune_core PRIVATE ${tessalune_pch_core})
  # g++ 12 reports a false -Warray-bounds on an inlined string concatenation in this unit when
  # the headers come precompiled (its known std::string false positive); built without them.
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/support/logging.cpp TARGET_DIRECTORY tessalune_core
    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  tessalune_reuse_pch(tessalune_core tessalune_keyring tessalune_updater tessalune_global_shortcut soak)
  foreach(name ${tessalune_fuzz_names})
    tessalune_reuse_pch(tessalune_core fuzz_replay_${name})
  endforeach()
endif()

# The fuzz build's instrumented core and its targets.
if(TARGET tessalune_fuzz_core)
  target_precompile_headers(tessalune_fuzz_core PRIVATE ${tessalune_pch_core})
  foreach(name ${tessalune_fuzz_names})
    tessalune_reuse_pch(tessalune_fuzz_core fuzz_${name})
  endforeach()
endif()

# The GTK/WebKit shell, and the tests that run it.
if(TARGET tessalune_shell)
  target_precompile_headers(tessalune_shell PRIVATE ${tessalune_pch_core} ${tessalune_pch_shell})
endif()

# The tests: the unit tests with GoogleTest's headers besides the core's, and the integration
# tests with the shell's as well.
if(TARGET unit_tests)
  target_precompile_headers(unit_tests PRIVATE ${tessalune_pch_core} ${tessalune_pch_gtest})
  tessalune_reuse_pch(unit_tests keyring_integration_tests updater_tests global_shortcut_tests)
endif()
if(TARGET shell_tests)
  target_precompile_headers(shell_tests PRIVATE ${tessalune_pch_core} ${tessalune_pch_shell} ${tessalune_pch_gtest})
  tessalune_reuse_pch(shell_tests notification_integration_tests lifecycle_tests tray_integration_tests
    service_integration_tests)
endif()
