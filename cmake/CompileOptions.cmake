# One target that carries the project's warnings, hardening and sanitizer flags.
add_library(tessalune_options INTERFACE)

target_compile_options(tessalune_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2
  -fstack-protector-strong
  $<$<CONFIG:Debug>:-D_GLIBCXX_ASSERTIONS>
  $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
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

if(TESSALUNE_WERROR)
  target_compile_options(tessalune_options INTERFACE -Werror)
endif()

if(TESSALUNE_SANITIZE)
  target_compile_options(tessalune_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tessalune_options INTERFACE -fsanitize=address,undefined)
endif()

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
