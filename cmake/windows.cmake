# What the Windows build adds (included from CMakeLists.txt when WIN32, after marlin-bundler is
# defined): liblzma linked statically, the second program marlin-bundler-window.exe, the programs'
# resources (icon, manifest, version information), the manifest for the test program, and test
# discovery when CTest runs (under Wine, through the toolchain's emulator) rather than at build
# time, so that building the tests needs no Wine.
#
# Two programs from the same sources: marlin-bundler.exe is a console program, which cmd.exe and
# PowerShell wait for and whose output and exit status scripts get; marlin-bundler-window.exe is
# a GUI-subsystem program, for the Start menu and double-clicks, which Windows starts without a
# console window. One file cannot be both: a console program started from Explorer gets a console
# window, and a shell does not wait for a GUI-subsystem program.
enable_language(RC)

# The static liblzma's declarations must not be marked as DLL imports.
target_compile_definitions(marlin PUBLIC LZMA_API_STATIC)

set(MARLIN_VERSION_QUAD
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(MARLIN_WINDOWS_DIR ${CMAKE_CURRENT_BINARY_DIR}/windows)
set(MARLIN_WINDOWS_MANIFEST ${MARLIN_WINDOWS_DIR}/marlin-bundler.manifest)
set(MARLIN_WINDOWS_ICON ${MARLIN_WINDOWS_DIR}/marlin-bundler.ico)
configure_file(packaging/windows/marlin-bundler.manifest.in ${MARLIN_WINDOWS_MANIFEST} @ONLY)
set(MARLIN_EXE_NAME marlin-bundler)
set(MARLIN_EXE_DESCRIPTION "Marlin Bundler: packs karaoke song libraries into ZIP parts")
configure_file(packaging/windows/marlin-bundler.rc.in ${MARLIN_WINDOWS_DIR}/marlin-bundler.rc
               @ONLY)
set(MARLIN_EXE_NAME marlin-bundler-window)
set(MARLIN_EXE_DESCRIPTION "Marlin Bundler (window)")
configure_file(packaging/windows/marlin-bundler.rc.in
               ${MARLIN_WINDOWS_DIR}/marlin-bundler-window.rc @ONLY)
configure_file(packaging/windows/marlin_tests.rc.in ${MARLIN_WINDOWS_DIR}/marlin_tests.rc @ONLY)

add_custom_command(
  OUTPUT ${MARLIN_WINDOWS_ICON}
  COMMAND ${CMAKE_COMMAND}
          -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/packaging/org.marlinbundler.Bundler.svg
          -DOUTPUT=${MARLIN_WINDOWS_ICON} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/make_icon.cmake
  DEPENDS packaging/org.marlinbundler.Bundler.svg cmake/make_icon.cmake
  COMMENT "Drawing the Windows icon")
# windres reads the icon and the manifest, which CMake's dependency scan of .rc files misses.
set_source_files_properties(${MARLIN_WINDOWS_DIR}/marlin-bundler.rc
                            ${MARLIN_WINDOWS_DIR}/marlin-bundler-window.rc PROPERTIES
                            OBJECT_DEPENDS "${MARLIN_WINDOWS_ICON};${MARLIN_WINDOWS_MANIFEST}")
set_source_files_properties(${MARLIN_WINDOWS_DIR}/marlin_tests.rc PROPERTIES
                            OBJECT_DEPENDS ${MARLIN_WINDOWS_MANIFEST})
target_sources(marlin-bundler PRIVATE ${MARLIN_WINDOWS_DIR}/marlin-bundler.rc
                                      ${MARLIN_WINDOWS_ICON})

# marlin-bundler-window.exe: built as marlin-bundler is, from its sources (without its resource
# script), with its libraries, definitions and include folders, read through generator
# expressions, so that what CMakeLists.txt adds to marlin-bundler after this file also reaches the
# window program. WIN32 makes it a GUI-subsystem program (-mwindows); MARLIN_GUI_SUBSYSTEM makes
# main() attach to the console it was started from, if any.
add_executable(marlin-bundler-window WIN32 ${MARLIN_WINDOWS_DIR}/marlin-bundler-window.rc)
target_sources(marlin-bundler-window PRIVATE
  "$<FILTER:$<TARGET_PROPERTY:marlin-bundler,SOURCES>,EXCLUDE,[.](rc|ico)$|/Unity/>")
target_link_libraries(marlin-bundler-window PRIVATE
                      "$<TARGET_PROPERTY:marlin-bundler,LINK_LIBRARIES>")
target_compile_definitions(marlin-bundler-window PRIVATE
  "$<TARGET_PROPERTY:marlin-bundler,COMPILE_DEFINITIONS>" MARLIN_GUI_SUBSYSTEM=1)
target_include_directories(marlin-bundler-window PRIVATE
                           "$<TARGET_PROPERTY:marlin-bundler,INCLUDE_DIRECTORIES>")
target_compile_options(marlin-bundler-window PRIVATE
                       "$<TARGET_PROPERTY:marlin-bundler,COMPILE_OPTIONS>")
target_link_options(marlin-bundler-window PRIVATE "$<TARGET_PROPERTY:marlin-bundler,LINK_OPTIONS>")
# The sources are marlin-bundler's as given, without the batches of its unity build (which the
# generator expression sees too); this program's are not batched, so each is compiled once. It
# has few sources of its own: the library holds the rest.
set_target_properties(marlin-bundler-window PROPERTIES UNITY_BUILD OFF)
# Added to marlin_tests where it is defined.
set(MARLIN_WINDOWS_TESTS_RC ${MARLIN_WINDOWS_DIR}/marlin_tests.rc)

set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
