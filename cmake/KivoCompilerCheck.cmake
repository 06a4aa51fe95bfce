# Refuses, at configure time, C++ compilers known not to build or run this code correctly: the
# main actor, the HTTP transfers and every method handler are C++20 coroutines.
set(_kivo_compiler "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER})")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12)
  message(FATAL_ERROR "KivoNativeBridge needs g++ 12 or newer, found ${_kivo_compiler}. "
    "g++ before 10 has no C++20 coroutines, and those of g++ 10 and 11 have known wrong-code "
    "defects around temporaries and lambdas in co_await expressions, which this code's coroutines "
    "reach: the build succeeds and the library then crashes or corrupts memory at run time. "
    "Configure a fresh build folder with "
    "-DCMAKE_CXX_COMPILER=g++-12 (or clang++-14).")
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
  message(FATAL_ERROR "KivoNativeBridge needs clang 14 or newer, found ${_kivo_compiler}. "
    "Clang before 14 looks for the C++20 coroutine traits only in std::experimental, so it cannot "
    "compile coroutines against the standard <coroutine> header of libstdc++. Configure a fresh "
    "build folder with -DCMAKE_CXX_COMPILER=clang++-14 (or g++-12).")
endif()
unset(_kivo_compiler)
