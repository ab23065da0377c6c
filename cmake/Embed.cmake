# Build-time embedding of resources/ (see tools/embed/embed.cpp and src/assets/assets.hpp).
#
# Included once from the top-level CMakeLists.txt. It builds the host tool tessalune_embed and
# defines tessalune_embed_resources(<target>), which src/CMakeLists.txt calls for the core library:
# it generates assets/embedded_assets.{hpp,cpp} and adds them, with src/assets/assets.cpp, to the
# target. Every resources/*.js is embedded by its file stem, and the glob is re-checked at build
# time, so adding a script there needs no change here. The D-Bus interfaces the program exports
# are embedded too, each from the interface XML next to the code that serves it and named
# "dbus/<file name>" (tessalune_embed_resources(<target> DBUS_INTERFACES <path under src/>...)).

find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

add_executable(tessalune_embed ${CMAKE_CURRENT_LIST_DIR}/../tools/embed/embed.cpp)
target_link_libraries(tessalune_embed PRIVATE tessalune_options PkgConfig::BROTLIENC OpenSSL::Crypto)

set(TESSALUNE_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/../resources)
cmake_path(NORMAL_PATH TESSALUNE_RESOURCES_DIR)

function(tessalune_embed_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 embed "" "" "DBUS_INTERFACES")
  file(GLOB scripts CONFIGURE_DEPENDS ${TESSALUNE_RESOURCES_DIR}/*.js)
  set(page ${TESSALUNE_RESOURCES_DIR}/isolation/index.html)
  # The shell's own pages (resources/offline/), embedded by their path under resources/.
  file(GLOB offline CONFIGURE_DEPENDS ${TESSALUNE_RESOURCES_DIR}/offline/*)
  set(file_args)
  foreach(path ${offline})
    file(RELATIVE_PATH name ${TESSALUNE_RESOURCES_DIR} ${path})
    list(APPEND file_args --file "${name}=${path}")
  endforeach()
  set(interfaces)
  foreach(relative ${embed_DBUS_INTERFACES})
    set(path ${PROJECT_SOURCE_DIR}/src/${relative})
    cmake_path(GET path FILENAME name)
    list(APPEND file_args --file "dbus/${name}=${path}")
    list(APPEND interfaces ${path})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/assets)
  add_custom_command(
    OUTPUT ${out}/embedded_assets.hpp ${out}/embedded_assets.cpp
    COMMAND tessalune_embed
      --header ${out}/embedded_assets.hpp
      --source ${out}/embedded_assets.cpp
      --isolation-page ${page}
      --define "__TESSALUNE_ISOLATION_SCHEME__=isolation-${TESSALUNE_ISOLATION_UUID}"
      ${file_args}
      ${scripts}
    DEPENDS tessalune_embed ${page} ${scripts} ${offline} ${interfaces}
    COMMENT "Embedding resources/ and the exported D-Bus interfaces"
    VERBATIM)
  target_sources(${target} PRIVATE
    ${out}/embedded_assets.hpp ${out}/embedded_assets.cpp ${PROJECT_SOURCE_DIR}/src/assets/assets.cpp)
  target_link_libraries(${target} PRIVATE PkgConfig::BROTLIDEC)
endfunction()
