# What the Windows build adds (included from CMakeLists.txt when WIN32, after marlin-bundler is
# defined): liblzma linked statically, the program's resources (icon, manifest, version
# information), the manifest for the test program, and test discovery when CTest runs (under
# Wine, through the toolchain's emulator) rather than at build time, so that building the tests
# needs no Wine.
enable_language(RC)

# The static liblzma's declarations must not be marked as DLL imports.
target_compile_definitions(marlin PUBLIC LZMA_API_STATIC)

set(MARLIN_VERSION_QUAD
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(MARLIN_WINDOWS_DIR ${CMAKE_CURRENT_BINARY_DIR}/windows)
set(MARLIN_WINDOWS_MANIFEST ${MARLIN_WINDOWS_DIR}/marlin-bundler.manifest)
set(MARLIN_WINDOWS_ICON ${MARLIN_WINDOWS_DIR}/marlin-bundler.ico)
configure_file(packaging/windows/marlin-bundler.manifest.in ${MARLIN_WINDOWS_MANIFEST} @ONLY)
configure_file(packaging/windows/marlin-bundler.rc.in ${MARLIN_WINDOWS_DIR}/marlin-bundler.rc
               @ONLY)
configure_file(packaging/windows/marlin_tests.rc.in ${MARLIN_WINDOWS_DIR}/marlin_tests.rc @ONLY)

add_custom_command(
  OUTPUT ${MARLIN_WINDOWS_ICON}
  COMMAND ${CMAKE_COMMAND}
          -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/packaging/org.marlinbundler.Bundler.svg
          -DOUTPUT=${MARLIN_WINDOWS_ICON} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/make_icon.cmake
  DEPENDS packaging/org.marlinbundler.Bundler.svg cmake/make_icon.cmake
  COMMENT "Drawing the Windows icon")
# windres reads the icon and the manifest, which CMake's dependency scan of .rc files misses.
set_source_files_properties(${MARLIN_WINDOWS_DIR}/marlin-bundler.rc PROPERTIES
                            OBJECT_DEPENDS "${MARLIN_WINDOWS_ICON};${MARLIN_WINDOWS_MANIFEST}")
set_source_files_properties(${MARLIN_WINDOWS_DIR}/marlin_tests.rc PROPERTIES
                            OBJECT_DEPENDS ${MARLIN_WINDOWS_MANIFEST})
target_sources(marlin-bundler PRIVATE ${MARLIN_WINDOWS_DIR}/marlin-bundler.rc
                                      ${MARLIN_WINDOWS_ICON})
# Added to marlin_tests where it is defined.
set(MARLIN_WINDOWS_TESTS_RC ${MARLIN_WINDOWS_DIR}/marlin_tests.rc)

set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
