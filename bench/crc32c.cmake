quorvane_benchmark(NAME crc32c_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/crc32c_bench.cpp DEPS utils)
