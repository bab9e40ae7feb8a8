# How other programs use the library, included at the end of the top
# CMakeLists.txt.
#
#   add_subdirectory(keltcp)             the target keltcp::keltcp (an alias)
#   find_package(keltcp 1.0 REQUIRED)    the installed target keltcp::keltcp
#   pkg-config --cflags --libs keltcp    the installed keltcp.pc
#
# Either way a program writes #include <keltcp/keltcp.h> (and, for the
# transport core's interface, <keltcp/api/keltcp_core.h>): the headers get a
# folder of their own, since the header tree has a generic api/ folder.
#
# Installed layout (GNU directories under the prefix):
#   <libdir>/libkeltcp.a
#   <bindir>/keltcp-client, <bindir>/keltcp-server     the two programs
#   <includedir>/keltcp/keltcp.h, <includedir>/keltcp/api/keltcp_core.h
#   <libdir>/cmake/keltcp/keltcpConfig.cmake, keltcpConfigVersion.cmake, keltcpTargets*.cmake
#   <libdir>/pkgconfig/keltcp.pc
#   <docdir>/examples/ (share/doc/keltcp/examples)   the example pair
#   <datadir>/keltcp/wireshark/keltcp.lua             the Wireshark dissector
#   <bindir>/keltcp-summary, <datadir>/keltcp/python/keltcp_summary/
#                                       the run summary tool and its package
# The build-time settings of the installed library are in the package as
# KELTCP_VERSION, KELTCP_DEBUG, KELTCP_TIMEOUT and KELTCP_LOSS_RATE (CMake)
# and keltcp_version, keltcp_debug, keltcp_timeout and keltcp_loss_rate
# (pkg-config variables).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(KELTCP_INSTALL "Generate the install rules" ${PROJECT_IS_TOP_LEVEL})

# In this tree, <keltcp/...> names the source headers through a link, so
# that a program built with add_subdirectory includes them as it would the
# installed ones.
set(keltcp_build_include_dir ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${keltcp_build_include_dir})
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/include ${keltcp_build_include_dir}/keltcp SYMBOLIC)
target_include_directories(keltcp PUBLIC
  $<BUILD_INTERFACE:${keltcp_build_include_dir}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

if(NOT KELTCP_INSTALL)
  return()
endif()

set(keltcp_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/keltcp)

install(TARGETS keltcp EXPORT keltcpTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keltcp
  FILES_MATCHING PATTERN "*.h")
# The programs get the protocol's name in front: bin/client and bin/server
# would be too generic for a shared bin folder.
foreach(program client server)
  install(PROGRAMS $<TARGET_FILE:${program}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME keltcp-${program})
endforeach()

# The example pair, built against the installed package; the Wireshark
# dissector.
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/sender.cpp
  ${PROJECT_SOURCE_DIR}/examples/receiver.cpp DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/keltcp.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/keltcp/wireshark)

# The run summary tool: its entry point finds the package beside itself or
# in ../share/keltcp/python, that is with the GNU directories' defaults.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/keltcp-summary DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT keltcp_summary)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/keltcp_summary DESTINATION ${CMAKE_INSTALL_DATADIR}/keltcp/python
  COMPONENT keltcp_summary FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
# The package compiled as it is installed, as Python does on a first run
# where it may write: in a prefix the user cannot write (or with
# PYTHONDONTWRITEBYTECODE set) every run would compile it again, which takes
# longer than the summary of a small run.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  set(keltcp_summary_dir ${CMAKE_INSTALL_DATADIR}/keltcp/python/keltcp_summary)
  install(CODE "execute_process(COMMAND \"${Python3_EXECUTABLE}\" -m compileall -q
      -d \"\${CMAKE_INSTALL_PREFIX}/${keltcp_summary_dir}\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${keltcp_summary_dir}\" COMMAND_ERROR_IS_FATAL ANY)"
    COMPONENT keltcp_summary)
endif()

install(EXPORT keltcpTargets NAMESPACE keltcp:: DESTINATION ${keltcp_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/keltcpConfig.cmake.in ${PROJECT_BINARY_DIR}/keltcpConfig.cmake
  INSTALL_DESTINATION ${keltcp_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/keltcpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/keltcpConfig.cmake ${PROJECT_BINARY_DIR}/keltcpConfigVersion.cmake
  DESTINATION ${keltcp_cmake_dir})

# keltcp.pc names the prefix that the library is installed under, which
# `cmake --install --prefix` may change: it is written at install time.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(keltcp_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(keltcp_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(keltcp_pc_prefix "@keltcp_install_prefix@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/keltcp.pc.in ${PROJECT_BINARY_DIR}/keltcp.pc.in @ONLY)
install(CODE "
  set(keltcp_install_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/keltcp.pc.in\" \"${PROJECT_BINARY_DIR}/keltcp.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/keltcp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
