# The Windows build's dependencies: static libraries from the prefix
# VL_WINDOWS_DEPS (scripts/windows-deps.sh) and the header-only pieces
# straight from the host's Debian packages. Defines the same targets as the
# host's find_package calls, so the subsystems link them unchanged.
if(NOT VL_WINDOWS_DEPS)
  message(FATAL_ERROR "VL_WINDOWS_DEPS is not set (scripts/build-windows.sh sets it)")
endif()

# The prefix is reached through a link in the build tree, so that command
# lines do not change with it and the compiler cache hits across clones.
set(_vl_deps ${CMAKE_BINARY_DIR}/deps)
file(REAL_PATH ${VL_WINDOWS_DEPS} _vl_deps_real)
if(IS_SYMLINK ${_vl_deps})
  file(READ_SYMLINK ${_vl_deps} _vl_deps_old)
  if(NOT _vl_deps_old STREQUAL _vl_deps_real)
    file(REMOVE ${_vl_deps})
  endif()
endif()
if(NOT EXISTS ${_vl_deps})
  file(CREATE_LINK ${_vl_deps_real} ${_vl_deps} SYMBOLIC)
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${_vl_deps})

# Only these header trees of /usr/include, never the host's C library.
set(_vl_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_vl_host_headers})
foreach(dir boost nlohmann fmt)
  if(NOT EXISTS ${_vl_host_headers}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${_vl_host_headers}/${dir} SYMBOLIC)
  endif()
endforeach()

# The executables sit together at the top of the build, as they ship.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Windows 10 and later.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${_vl_host_headers})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_vl_host_headers})

add_library(Boost::boost INTERFACE IMPORTED)
target_include_directories(Boost::boost SYSTEM INTERFACE ${_vl_host_headers})
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)

# OpenSSL's targets come first: curl's package configuration asks for them.
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${_vl_deps}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${_vl_deps}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${_vl_deps}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
set(OPENSSL_ROOT_DIR ${_vl_deps})
set(OPENSSL_USE_STATIC_LIBS ON)

find_package(CURL CONFIG REQUIRED)

find_package(ZLIB REQUIRED)
find_package(libzip CONFIG REQUIRED)
add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
target_link_libraries(PkgConfig::LIBZIP INTERFACE libzip::zip)
target_compile_definitions(PkgConfig::LIBZIP INTERFACE ZIP_STATIC)
