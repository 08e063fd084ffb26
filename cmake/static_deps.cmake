# Static linking of the heavy libraries in optimised builds.
#
# A whole `velk` process is mostly the dynamic loader's work when it maps some forty shared
# libraries and relocates their symbols; the command line pays that on every command although
# only the daemon uses most of them. With VELK_STATIC_DEPS the imported targets of those
# libraries point at their static archives (all from the same Debian packages), so the linker
# resolves everything once at build time. Libraries that Debian ships only as shared objects
# (ISA-L, fmt, libunistring, p11-kit, libacl) stay shared.

if(VELK_SANITIZE OR NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  set(_velk_static_default OFF)
else()
  set(_velk_static_default ON)
endif()
option(VELK_STATIC_DEPS "Link the heavy third-party libraries statically" ${_velk_static_default})

# velk_static_path(<var> <name>...): the static archive lib<name>.a of each name, in order.
function(velk_static_path var)
  set(out)
  foreach(name IN LISTS ARGN)
    find_library(VELK_STATIC_${name} NAMES lib${name}.a REQUIRED NO_CACHE)
    list(APPEND out ${VELK_STATIC_${name}})
  endforeach()
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# velk_static_imported(<target> <archive-name> [LIBS <link items>...]): with VELK_STATIC_DEPS,
# makes the imported target link lib<archive-name>.a followed by the items it needs.
function(velk_static_imported target archive)
  if(NOT VELK_STATIC_DEPS OR NOT TARGET ${target})
    return()
  endif()
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  velk_static_path(path ${archive})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${path} ${A_LIBS})
    return()
  endif()
  set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION ${path})
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  if(configs)
    foreach(c IN LISTS configs)
      set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_${c} ${path})
    endforeach()
  endif()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${A_LIBS})
endfunction()

if(VELK_STATIC_DEPS)
  velk_static_path(_velk_compress snappy lz4 bz2 zstd z)
  velk_static_imported(ZLIB::ZLIB z)
  velk_static_imported(RocksDB::rocksdb-shared rocksdb LIBS ${_velk_compress} Threads::Threads dl)
  velk_static_imported(protobuf::libprotobuf protobuf LIBS ZLIB::ZLIB Threads::Threads)
  velk_static_imported(OpenSSL::Crypto crypto LIBS Threads::Threads dl)
  velk_static_imported(OpenSSL::SSL ssl LIBS OpenSSL::Crypto)
  velk_static_imported(SQLite::SQLite3 sqlite3 LIBS m Threads::Threads dl)
  velk_static_imported(PkgConfig::SODIUM sodium)
  velk_static_imported(PkgConfig::RE2 re2 LIBS Threads::Threads)
  # libarchive's format table reaches the xar writer, hence libxml2 and ICU. A program with the
  # property VELK_ARCHIVE_TAR_ONLY (the command line: tar with its own gzip) links none of these
  # libraries: they are reached only from code that its link drops, yet they would still make
  # it load libm. Should it ever use another format, its link names the missing symbol.
  velk_static_path(_velk_archive_deps nettle xml2 icuuc icudata lzma)
  set(_velk_archive_more)
  foreach(lib IN LISTS _velk_archive_deps _velk_compress)
    list(APPEND _velk_archive_more "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:VELK_ARCHIVE_TAR_ONLY>>>:${lib}>")
  endforeach()
  # libacl exists only shared; a static program (VELK_STATIC_PIE, the tar-only command line, which
  # reads and writes no file's ACLs) goes without it.
  find_library(VELK_ACL NAMES acl libacl.so.1 REQUIRED)
  set(_velk_acl "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:VELK_STATIC_PIE>>>:${VELK_ACL}>")
  velk_static_imported(LibArchive::LibArchive archive
    LIBS ${_velk_archive_more} ZLIB::ZLIB ${_velk_acl} m dl Threads::Threads)
endif()
