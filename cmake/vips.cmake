# The image library. By default the pinned libvips 8.18 bundle that scripts/install-deps puts in
# deps/libvips: one shared library with its codecs inside, exporting only libvips and GLib. With
# GLIMMERBOX_SYSTEM_VIPS, Debian's libvips-dev (8.14) instead, for distribution packagers; its
# run-time vector code is turned off at start (it crashes under concurrent resizes).
#
# Either way the result is two targets:
#   glimmerbox_vips          the library and its headers, for the image layer, its tests and benches
#   glimmerbox_vips_runtime  nothing to compile against; installs the bundle beside the executable
option(GLIMMERBOX_SYSTEM_VIPS "Build on the system's libvips (pkg-config vips-cpp) instead of the pinned bundle" OFF)
set(GLIMMERBOX_VIPS_BUNDLE "${PROJECT_SOURCE_DIR}/deps/libvips/node_modules/@img" CACHE PATH
    "Where the pinned libvips bundle was installed (scripts/install-deps)")

add_library(glimmerbox_vips INTERFACE)

if(GLIMMERBOX_SYSTEM_VIPS)
    pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
    target_link_libraries(glimmerbox_vips INTERFACE PkgConfig::VIPS)
    target_compile_definitions(glimmerbox_vips INTERFACE GLIMMERBOX_SYSTEM_VIPS=1)
    set(GLIMMERBOX_VIPS_LIBRARY "")
else()
    set(bundle_lib "${GLIMMERBOX_VIPS_BUNDLE}/sharp-libvips-linux-x64/lib")
    set(bundle_dev "${GLIMMERBOX_VIPS_BUNDLE}/sharp-libvips-dev")
    file(GLOB GLIMMERBOX_VIPS_LIBRARY "${bundle_lib}/libvips-cpp.so.*")
    if(NOT GLIMMERBOX_VIPS_LIBRARY OR NOT EXISTS "${bundle_dev}/include/vips/vips8")
        message(FATAL_ERROR "The libvips bundle is missing under ${GLIMMERBOX_VIPS_BUNDLE}: run "
                            "scripts/install-deps, or configure with -DGLIMMERBOX_SYSTEM_VIPS=ON")
    endif()
    list(GET GLIMMERBOX_VIPS_LIBRARY 0 GLIMMERBOX_VIPS_LIBRARY)
    get_filename_component(vips_soname "${GLIMMERBOX_VIPS_LIBRARY}" NAME)

    # The bundle's include folder also holds its own zlib, libpng, libjpeg ... headers, which
    # must never shadow the system's for the rest of our code: only vips/ and GLib's folders
    # are put on the path.
    set(vips_include "${CMAKE_BINARY_DIR}/vips-include")
    file(MAKE_DIRECTORY "${vips_include}")
    file(CREATE_LINK "${bundle_dev}/include/vips" "${vips_include}/vips" SYMBOLIC)

    add_library(glimmerbox_vips_shared SHARED IMPORTED GLOBAL)
    set_target_properties(glimmerbox_vips_shared PROPERTIES
        IMPORTED_LOCATION "${GLIMMERBOX_VIPS_LIBRARY}"
        IMPORTED_SONAME "${vips_soname}")
    target_link_libraries(glimmerbox_vips INTERFACE glimmerbox_vips_shared)
    target_include_directories(glimmerbox_vips SYSTEM INTERFACE
        "${vips_include}"
        "${bundle_dev}/include/glib-2.0"
        "${bundle_lib}/glib-2.0/include")
endif()

# Executables that load the bundle find it beside themselves once installed, and in the bundle's
# folder when run from the build tree (or copied elsewhere by the tests).
function(glimmerbox_use_vips_runtime target)
    if(GLIMMERBOX_VIPS_LIBRARY)
        get_filename_component(dir "${GLIMMERBOX_VIPS_LIBRARY}" DIRECTORY)
        set_target_properties(${target} PROPERTIES
            BUILD_RPATH "${dir}"
            INSTALL_RPATH "$ORIGIN")
    endif()
endfunction()
