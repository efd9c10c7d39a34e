# Hardening as distributions build their packages: stack protector, fortified
# libc calls, position-independent executables, read-only relocations bound at
# start-up. These are the defaults of a plain configure; flags given in the
# environment (CPPFLAGS, CFLAGS, CXXFLAGS, LDFLAGS, as dpkg-buildflags exports
# them) come on top, and a _FORTIFY_SOURCE named there replaces ours.

include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE quorvel_pie_output LANGUAGES C CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "the linker cannot build position-independent executables: ${quorvel_pie_output}")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
add_link_options(-Wl,-z,relro,-z,now)

# _FORTIFY_SOURCE acts only in optimised code (glibc warns, and -Werror fails, at
# -O0) and hides the libc calls that the sanitizers intercept.
set(QUORVEL_FORTIFY OFF)
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT QUORVEL_SANITIZE AND NOT QUORVEL_FUZZ)
  if(NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
    # The default CPPFLAGS, passed like the environment's.
    string(APPEND CMAKE_C_FLAGS " -D_FORTIFY_SOURCE=2")
    string(APPEND CMAKE_CXX_FLAGS " -D_FORTIFY_SOURCE=2")
  endif()
  if("${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE=[1-9]")
    set(QUORVEL_FORTIFY ON)
  endif()
endif()
