# A host program's own build of consumer.c against an installed library, once
# through the CMake package and once through pkg-config. Copied with
# consumer.c into a folder of its own as its CMakeLists.txt, it builds there
# with -DCMAKE_PREFIX_PATH=PREFIX and PKG_CONFIG_PATH=PREFIX/lib/pkgconfig.
cmake_minimum_required(VERSION 3.25)
project(OstrivelConsumer LANGUAGES C)
set(CMAKE_C_STANDARD 99)
set(CMAKE_C_STANDARD_REQUIRED ON)
set(CMAKE_C_EXTENSIONS OFF)
find_package(Threads REQUIRED)

find_package(Ostrivel 1.0 REQUIRED CONFIG)
add_executable(consumer_package consumer.c)
target_link_libraries(consumer_package PRIVATE Ostrivel::ostrivel Threads::Threads)

find_package(PkgConfig REQUIRED)
pkg_check_modules(OSTRIVEL REQUIRED IMPORTED_TARGET ostrivel)
add_executable(consumer_pkgconfig consumer.c)
target_link_libraries(consumer_pkgconfig PRIVATE PkgConfig::OSTRIVEL Threads::Threads)

foreach(consumer consumer_package consumer_pkgconfig)
  target_compile_options(${consumer} PRIVATE -Wall -Wextra -pedantic-errors -Werror)
endforeach()
