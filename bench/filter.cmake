quorvane_benchmark(NAME filter_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/filter_bench.cpp DEPS hmd_tracking)
