# The natives for linux-aarch64, cross-built beside the build's own (cross/CMakeLists.txt) for
# the jar to carry both. TW_NATIVES_AARCH64: ON, OFF, or AUTO (the default: ON where Debian's
# cross compiler and the arm64 libraries are installed, as ./run test installs them). Never in
# the sanitizer build, whose jar nobody ships.
set(TW_NATIVES_AARCH64 AUTO CACHE STRING "Cross-build the natives for linux-aarch64 into the jar")
set_property(CACHE TW_NATIVES_AARCH64 PROPERTY STRINGS AUTO ON OFF)
set(TW_AARCH64_BUILD ${CMAKE_BINARY_DIR}/aarch64)
set(TW_AARCH64_LIBRARY ${TW_AARCH64_BUILD}/src/libtarnwickdevice.so)
set(TW_AARCH64_WORKER ${TW_AARCH64_BUILD}/src/tarnwick/tarnwick-worker)
set(TW_AARCH64_DRIVER ${TW_AARCH64_BUILD}/natives_driver CACHE INTERNAL "")

# What the cross build needs that the build machine's packages do not bring; "" when all is there.
function(tw_aarch64_missing result)
  set(missing "")
  find_program(TW_AARCH64_CXX aarch64-linux-gnu-g++)
  find_program(TW_AARCH64_STRIP aarch64-linux-gnu-strip)
  if(NOT TW_AARCH64_CXX OR NOT TW_AARCH64_STRIP)
    list(APPEND missing g++-aarch64-linux-gnu)
  endif()
  set(arm64 /usr/lib/aarch64-linux-gnu)
  foreach(file_and_package
          libimobiledevice-1.0.so.6:libimobiledevice6 pkgconfig/libplist-2.0.pc:libplist-dev
          pkgconfig/libusbmuxd-2.0.pc:libusbmuxd-dev pkgconfig/libssl.pc:libssl-dev
          pkgconfig/libseccomp.pc:libseccomp-dev libgtest.a:libgtest-dev)
    string(REPLACE ":" ";" pair ${file_and_package})
    list(GET pair 0 file)
    list(GET pair 1 package)
    if(NOT EXISTS ${arm64}/${file})
      list(APPEND missing ${package}:arm64)
    endif()
  endforeach()
  set(${result} "${missing}" PARENT_SCOPE)
endfunction()

# Cached for the tests' folder, which a plain variable of this one does not reach.
set(TW_AARCH64 OFF CACHE INTERNAL "")
if(NOT TW_SANITIZE AND NOT TW_NATIVES_AARCH64 STREQUAL "OFF")
  tw_aarch64_missing(missing)
  if(missing STREQUAL "")
    set(TW_AARCH64 ON CACHE INTERNAL "")
  elseif(TW_NATIVES_AARCH64 STREQUAL "ON")
    message(FATAL_ERROR "TW_NATIVES_AARCH64=ON, but these are not installed: ${missing}")
  else()
    message(STATUS "The jar holds no linux-aarch64 natives: not installed: ${missing}")
  endif()
endif()

if(TW_AARCH64)
  include(ExternalProject)
  # What JNI_OnLoad compares with the jar's BuildIdentity.TEXT (BuildIdentity.java.in).
  set(TW_BUILD_IDENTITY "version ${PROJECT_VERSION}, worker protocol ${TW_PROTOCOL_VERSION}")
  # At most two compilers of its own: it runs beside the main build's jobs.
  set(TW_AARCH64_JOBS 2 CACHE STRING "Parallel jobs of the linux-aarch64 build")
  ExternalProject_Add(tarnwick_aarch64
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/cross
    BINARY_DIR ${TW_AARCH64_BUILD}
    # Inside its build folder: a removed folder is configured anew.
    PREFIX ${TW_AARCH64_BUILD}/external
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
               -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
               -DTW_VERSION=${PROJECT_VERSION}
               "-DTW_BUILD_IDENTITY=${TW_BUILD_IDENTITY}"
               -DTW_JNI_HEADERS=${CMAKE_BINARY_DIR}/jni
               -DTW_DEVICE_JNI_HEADERS=${CMAKE_BINARY_DIR}/jni-device
               -DTW_FAKEJNI_GENERATED=${CMAKE_BINARY_DIR}/fakejni/generated
               "-DTW_JNI_INCLUDE_DIRS=${JAVA_INCLUDE_PATH}$<SEMICOLON>${JAVA_INCLUDE_PATH2}"
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${TW_AARCH64_BUILD} --parallel ${TW_AARCH64_JOBS}
    # Its own ninja knows what changed; this only asks it.
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${TW_AARCH64_LIBRARY} ${TW_AARCH64_WORKER} ${TW_AARCH64_DRIVER})
  # The headers javac generates, and the jni.h slot names of the fake JNIEnv.
  ExternalProject_Add_StepDependencies(tarnwick_aarch64 configure
                                       tarnwick tarnwick_device_classes)
endif()
