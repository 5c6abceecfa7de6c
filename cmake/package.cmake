# The package build (pip, scikit-build-core): every chosen build of the tree is configured as a
# sub-build of this same source directory, since the GPU build compiles the .cu sources as CUDA
# and the simulator build compiles them as C++, which one CMake tree cannot do for one file.
# The libraries land in velko_mla/_lib/<build>/, the place the package loads them from.
#
# Which builds: VELKO_MLA_BUILDS (a CMake define, or the environment variable of that name),
# "cuda", "sim" or "cuda,sim"; the GPU build by default.
include(ExternalProject)

if(NOT DEFINED VELKO_MLA_BUILDS)
  if(DEFINED ENV{VELKO_MLA_BUILDS} AND NOT "$ENV{VELKO_MLA_BUILDS}" STREQUAL "")
    set(VELKO_MLA_BUILDS "$ENV{VELKO_MLA_BUILDS}")
  else()
    set(VELKO_MLA_BUILDS "cuda")
  endif()
endif()
string(REPLACE "," ";" _velko_builds "${VELKO_MLA_BUILDS}")
list(REMOVE_DUPLICATES _velko_builds)
if(NOT _velko_builds)
  message(FATAL_ERROR "VELKO_MLA_BUILDS is empty; give cuda, sim or cuda,sim")
endif()
foreach(b ${_velko_builds})
  if(NOT b MATCHES "^(cuda|sim)$")
    message(FATAL_ERROR "VELKO_MLA_BUILDS takes cuda, sim or cuda,sim, not '${VELKO_MLA_BUILDS}'")
  endif()
endforeach()
message(STATUS "velko_mla: building ${_velko_builds}")

find_package(Python 3.10 REQUIRED COMPONENTS Interpreter)
set(_velko_common_args
  -DPython_EXECUTABLE=${Python_EXECUTABLE}
  -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
  -DVELKO_BUILD_TESTS=OFF
  -DCMAKE_SKIP_BUILD_RPATH=ON)  # the libraries find torch's, already loaded by `import torch`
if(CMAKE_MAKE_PROGRAM)
  list(APPEND _velko_common_args -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM})
endif()

set(_velko_previous)
foreach(b ${_velko_builds})
  set(_args ${_velko_common_args} -DVELKO_BUILD=${b}
      -DVELKO_EXT_DIR=${CMAKE_BINARY_DIR}/lib/${b})
  if(b STREQUAL "cuda" AND NOT DEFINED ENV{CUDACXX})
    find_program(VELKO_NVCC nvcc HINTS ENV CUDA_HOME ENV CUDA_PATH PATH_SUFFIXES bin
                 PATHS /usr/local/cuda/bin REQUIRED)
    list(APPEND _args -DCMAKE_CUDA_COMPILER=${VELKO_NVCC})
  endif()
  # One sub-build after the other, each with the parallelism the caller chose
  # (CMAKE_BUILD_PARALLEL_LEVEL), and its output shown as it comes.
  ExternalProject_Add(velko_${b}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/${b}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS ${_args}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    DEPENDS ${_velko_previous}
    USES_TERMINAL_CONFIGURE ON USES_TERMINAL_BUILD ON)
  set(_velko_previous velko_${b})
  install(DIRECTORY ${CMAKE_BINARY_DIR}/lib/${b}/ DESTINATION velko_mla/_lib/${b})
endforeach()
