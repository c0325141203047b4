# What `cmake --install` delivers to hosts (GNUInstallDirs, included by the top-level
# CMakeLists.txt before the subsystems):
#   <libdir>/libquillmere.so.1.0 with its SONAME link libquillmere.so.1 and libquillmere.so
#   <includedir>/quillmere/...             the library's headers and their generated headers,
#                                          included as "face_sdk/augmented_face_session.h"
#   <datadir>/quillmere/*.bundle           the resource bundles, found by the installed library
#                                          from its own folder (platform/foundation/ns_bundle.h)
#   <libdir>/cmake/Quillmere/              find_package(Quillmere CONFIG): Quillmere::quillmere
#   <libdir>/pkgconfig/quillmere.pc        pkg-config --cflags --libs quillmere
# Tests, benchmarks, tools and the static libraries the framework is made of stay in the build.
include(CMakePackageConfigHelpers)

set(QM_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/quillmere)
set(QM_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quillmere)

# The folders whose code libquillmere.so holds; their headers are the framework's headers.
set(QM_HEADER_FOLDERS
  base platform tflite graph_config graph gpu face_ml face_geometry face_sdk views
  usage_base experiment_flags usage_log infra framework)
# Test support stays behind: testing/ and testdata/ folders, files named after tests, and the
# two header-only test helpers below.
set(QM_TEST_HEADER_REGEX
  "(^|/)(testing|testdata)/|test[^/]*\\.h$|^platform/foundation/(wait_within|local_http_server)\\.h$")
# Headers only the library's own sources include, and that a host could not compile: the image
# kernels' header includes the Halide runtime's, which stays in the build.
set(QM_PRIVATE_HEADER_REGEX "^face_ml/image_kernels\\.h$")
# Headers a host reaches through the framework's own: Abseil's, protobuf's, FlatBuffers' and
# Eigen's. Hosts get these libraries (and their include folders) with the framework.
set(QM_ABSL_INTERFACE
  base log_severity raw_logging_internal strings cord str_format time synchronization span
  optional variant function_ref int128 flat_hash_map flags)

# The framework's interface, as an installed host sees it: its headers are C++20, so a host
# compiles them with C++20 (or later) whatever its own default.
target_compile_features(quillmere INTERFACE cxx_std_20)
list(TRANSFORM QM_ABSL_INTERFACE PREPEND absl:: OUTPUT_VARIABLE qm_absl_targets)
target_link_libraries(quillmere INTERFACE
  ${qm_absl_targets} protobuf::libprotobuf-lite flatbuffers::flatbuffers Eigen3::Eigen
  Threads::Threads)
set_target_properties(quillmere PROPERTIES EXPORT_NAME quillmere)

install(TARGETS quillmere EXPORT QuillmereTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${QM_INSTALL_INCLUDEDIR})

# Headers, each under its own folder.
function(qm_install_header file relative)
  if(relative MATCHES "${QM_TEST_HEADER_REGEX}" OR relative MATCHES "${QM_PRIVATE_HEADER_REGEX}")
    return()
  endif()
  get_filename_component(folder ${relative} DIRECTORY)
  install(FILES ${file} DESTINATION ${QM_INSTALL_INCLUDEDIR}/${folder})
endfunction()
foreach(dir IN LISTS QM_HEADER_FOLDERS)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.h)
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${header})
    qm_install_header(${header} ${relative})
  endforeach()
endforeach()
# Generated headers (protobuf messages, FlatBuffers schemas) of the same folders.
get_property(qm_generated GLOBAL PROPERTY QM_GENERATED_HEADERS)
foreach(header IN LISTS qm_generated)
  file(RELATIVE_PATH relative ${PROJECT_BINARY_DIR} ${header})
  string(REGEX MATCH "^[^/]+" top ${relative})
  if(top IN_LIST QM_HEADER_FOLDERS)
    qm_install_header(${header} ${relative})
  endif()
endforeach()

# The resource bundles the build generates.
install(DIRECTORY ${QM_FACE_RESOURCES_DIR} ${QM_FACE_REFINEMENT_RESOURCES_DIR}
  DESTINATION ${QM_INSTALL_DATADIR})

# The CMake package.
install(EXPORT QuillmereTargets
  NAMESPACE Quillmere::
  DESTINATION ${QM_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/QuillmereConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuillmereConfig.cmake
  INSTALL_DESTINATION ${QM_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuillmereConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuillmereConfig.cmake
              ${PROJECT_BINARY_DIR}/QuillmereConfigVersion.cmake
  DESTINATION ${QM_INSTALL_CMAKEDIR})

# The pkg-config file names its folders, and its run path, relative to its own, so a moved prefix
# still works and a host's run path holds no folder the package has left.
file(RELATIVE_PATH QM_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QM_PC_PREFIX "${QM_PC_PREFIX}")
list(TRANSFORM QM_ABSL_INTERFACE PREPEND absl_ OUTPUT_VARIABLE qm_absl_modules)
list(JOIN qm_absl_modules " " QM_PC_ABSL)
configure_file(cmake/quillmere.pc.in ${PROJECT_BINARY_DIR}/quillmere.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quillmere.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
