# Cross-compiles for another Debian architecture with Debian's cross
# toolchain (crossbuild-essential-ARCH) and multiarch libraries
# (libhidapi-dev:ARCH): -DDEBIAN_ARCHITECTURE=arm64, say, or any that
# platforms.txt names.
# The programs, tests among them, are not run here: tests/architectures.sh
# runs them in a VM, on a kernel that runs that architecture.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEBIAN_ARCHITECTURE)
if(NOT DEBIAN_ARCHITECTURE)
  message(FATAL_ERROR "Name the Debian architecture to build for: -DDEBIAN_ARCHITECTURE=arm64")
endif()
foreach(variable GNU_TYPE GNU_CPU MULTIARCH)
  execute_process(COMMAND dpkg-architecture -a ${DEBIAN_ARCHITECTURE} -qDEB_HOST_${variable}
                  OUTPUT_VARIABLE ${variable} ERROR_VARIABLE complaint RESULT_VARIABLE failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed OR NOT ${variable})
    message(FATAL_ERROR "dpkg-architecture (from dpkg-dev) cannot tell ${variable} of the Debian architecture "
                        "'${DEBIAN_ARCHITECTURE}': ${complaint}")
  endif()
endforeach()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${GNU_CPU})
set(CMAKE_CXX_COMPILER ${GNU_TYPE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${MULTIARCH})
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${MULTIARCH}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# What a source install put in /usr/local is built for this machine, not for
# the target; Debian keeps the target's own packages under /usr.
set(CMAKE_SYSTEM_IGNORE_PREFIX_PATH /usr/local)
set(CMAKE_SYSTEM_IGNORE_PATH /usr/local/lib/cmake /usr/local/share/cmake /usr/local/lib/${MULTIARCH}/cmake)
