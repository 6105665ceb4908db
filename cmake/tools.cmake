# Tool folder of the build: ${CMAKE_BINARY_DIR}/resources/bin/linux receives the
# external programs the uploader starts (7zz, openvpn, wireguard, and the parpar
# PAR2 creator built from tools/parpar), and generated/tool_hashes.h receives the SHA-256
# digests of exactly those files for the start-up tool check.

set(CORVAN_BUILD_TOOL_DIR ${CMAKE_BINARY_DIR}/resources/bin/linux)
set(CORVAN_TOOL_HASHES_HEADER ${CMAKE_BINARY_DIR}/generated/tool_hashes.h)
file(MAKE_DIRECTORY ${CORVAN_BUILD_TOOL_DIR} ${CMAKE_BINARY_DIR}/generated)

find_program(CORVAN_7ZZ_SOURCE NAMES 7zz PATHS /usr/bin NO_DEFAULT_PATH)
find_program(CORVAN_OPENVPN_SOURCE NAMES openvpn PATHS /usr/sbin /usr/bin NO_DEFAULT_PATH)
find_program(CORVAN_WIREGUARD_SOURCE NAMES wireguard-go PATHS /usr/bin /usr/sbin NO_DEFAULT_PATH)

# The parpar tool: the project's own PAR2 2.0 creator. Its creator and GF(2^16)
# kernels form a small library the tests and benchmarks link directly.
find_package(ZLIB REQUIRED)
file(GLOB CORVAN_PAR2_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/parpar/*.cpp)
list(REMOVE_ITEM CORVAN_PAR2_SOURCES ${CMAKE_SOURCE_DIR}/tools/parpar/main.cpp)
add_library(corvan_par2 STATIC ${CORVAN_PAR2_SOURCES})
target_include_directories(corvan_par2 PUBLIC ${CMAKE_SOURCE_DIR}/tools/parpar)
target_link_libraries(corvan_par2 PUBLIC OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
add_executable(corvan_parpar ${CMAKE_SOURCE_DIR}/tools/parpar/main.cpp)
target_link_libraries(corvan_parpar PRIVATE corvan_par2)
set_target_properties(corvan_parpar PROPERTIES
  OUTPUT_NAME parpar
  RUNTIME_OUTPUT_DIRECTORY ${CORVAN_BUILD_TOOL_DIR})

set(CORVAN_TOOL_FILES)
foreach(pair "7zz|${CORVAN_7ZZ_SOURCE}" "openvpn|${CORVAN_OPENVPN_SOURCE}" "wireguard|${CORVAN_WIREGUARD_SOURCE}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 tool_name)
  list(GET pair 1 tool_source)
  if(NOT tool_source OR tool_source MATCHES "NOTFOUND$")
    message(WARNING "Tool for ${tool_name} not found; the tool folder will be incomplete "
                    "(install the packages listed in scripts/setup.sh)")
    continue()
  endif()
  # cmake -E copy keeps the permission bits, so the copies stay executable.
  add_custom_command(
    OUTPUT ${CORVAN_BUILD_TOOL_DIR}/${tool_name}
    COMMAND ${CMAKE_COMMAND} -E copy ${tool_source} ${CORVAN_BUILD_TOOL_DIR}/${tool_name}
    DEPENDS ${tool_source}
    COMMENT "Tool folder: ${tool_name}"
    VERBATIM)
  list(APPEND CORVAN_TOOL_FILES ${CORVAN_BUILD_TOOL_DIR}/${tool_name})
endforeach()

add_custom_command(
  OUTPUT ${CORVAN_TOOL_HASHES_HEADER}
  COMMAND ${CMAKE_COMMAND}
          -DTOOL_DIR=${CORVAN_BUILD_TOOL_DIR}
          -DOUTPUT=${CORVAN_TOOL_HASHES_HEADER}
          -P ${CMAKE_SOURCE_DIR}/cmake/tool_hashes.cmake
  DEPENDS ${CORVAN_TOOL_FILES} corvan_parpar $<TARGET_FILE:corvan_parpar>
          ${CMAKE_SOURCE_DIR}/cmake/tool_hashes.cmake
  COMMENT "Tool folder: SHA-256 table"
  VERBATIM)

add_custom_target(corvan_tools DEPENDS ${CORVAN_TOOL_FILES} ${CORVAN_TOOL_HASHES_HEADER})
target_sources(corvan_core PRIVATE ${CORVAN_TOOL_HASHES_HEADER})
add_dependencies(corvan_core corvan_tools)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/constants/constants.cpp PROPERTIES OBJECT_DEPENDS ${CORVAN_TOOL_HASHES_HEADER})
