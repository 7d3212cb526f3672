quorvane_benchmark(NAME pipe_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipe_bench.cpp DEPS utils_pipe_testing)
