# Program layout. The program root is the folder that holds the executable `corvan`,
# `resources/` (tool folder resources/bin/<platform>, CA bundle, style sheet, images) and
# `src/i18n/locales/`. The build tree is laid out exactly like an installed program:
#
#   <build>/corvan                    <prefix>/lib/corvan-uploader/corvan
#   <build>/resources/...             <prefix>/lib/corvan-uploader/resources/...
#   <build>/src/i18n/locales/*.json   <prefix>/lib/corvan-uploader/src/i18n/locales/*.json
#                                     <prefix>/bin/corvan -> ../lib/corvan-uploader/corvan
#
# so the program finds its root from its own executable path in every way it is run
# (scripts/run.sh, the build tree, an installed prefix). The tool folder is filled by
# cmake/tools.cmake; the rest of resources/ and the locale tables are copied here.

if(NOT TARGET corvan)
  return()
endif()

find_package(ZLIB REQUIRED)
target_link_libraries(corvan_app PUBLIC ZLIB::ZLIB ${CMAKE_DL_LIBS})

file(GLOB_RECURSE CORVAN_LAYOUT_FILES CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/resources/*
  ${CMAKE_SOURCE_DIR}/src/i18n/locales/*.json)
list(FILTER CORVAN_LAYOUT_FILES EXCLUDE REGEX "^resources/bin/")
set(CORVAN_LAYOUT_OUTPUTS)
foreach(rel ${CORVAN_LAYOUT_FILES})
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${rel}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/${rel} ${CMAKE_BINARY_DIR}/${rel}
    DEPENDS ${CMAKE_SOURCE_DIR}/${rel}
    VERBATIM)
  list(APPEND CORVAN_LAYOUT_OUTPUTS ${CMAKE_BINARY_DIR}/${rel})
endforeach()
add_custom_target(corvan_layout ALL DEPENDS ${CORVAN_LAYOUT_OUTPUTS})
set_target_properties(corvan PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(corvan corvan_layout corvan_vpn_helper)
if(TARGET corvan_tools)
  add_dependencies(corvan corvan_tools)
endif()
if(TARGET bench_app)
  target_link_libraries(bench_app PRIVATE corvan_app)
endif()
if(TARGET bench_watch)
  target_link_libraries(bench_watch PRIVATE corvan_app)
endif()
# The test helpers on an X display: one finds and closes windows, one is a system tray.
foreach(x_helper x_window x_tray)
  if(TARGET ${x_helper})
    find_package(X11 REQUIRED)
    target_link_libraries(${x_helper} PRIVATE ${X11_X11_LIB})
    target_include_directories(${x_helper} PRIVATE ${X11_INCLUDE_DIR})
  endif()
endforeach()
# The tray test of the download program drives the program's tray icon in x_tray.
if(TARGET test_gui_download_e2e AND TARGET x_tray)
  add_dependencies(test_gui_download_e2e x_tray x_window)
endif()
# Tests that start the real program need it built.
foreach(test_target test_app test_gui_app)
  if(TARGET ${test_target})
    add_dependencies(${test_target} corvan)
    if(TARGET x_window)
      add_dependencies(${test_target} x_window)
    endif()
  endif()
endforeach()

set(CORVAN_INSTALL_ROOT lib/corvan-uploader)
install(TARGETS corvan RUNTIME DESTINATION ${CORVAN_INSTALL_ROOT})
# Run behind pkexec: installed by root, so root owns it and its folder.
install(TARGETS corvan_vpn_helper RUNTIME DESTINATION ${CORVAN_INSTALL_ROOT}/libexec
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(DIRECTORY ${CMAKE_BINARY_DIR}/resources DESTINATION ${CORVAN_INSTALL_ROOT} USE_SOURCE_PERMISSIONS)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/i18n/locales DESTINATION ${CORVAN_INSTALL_ROOT}/src/i18n
  FILES_MATCHING PATTERN "*.json")
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../${CORVAN_INSTALL_ROOT}/corvan \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/corvan\" SYMBOLIC)
")
