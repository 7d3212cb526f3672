# Compared with CGAL's 2D Delaunay triangulation on the same points. CGAL is a
# benchmark-only dependency: without it the benchmark is simply not built.
find_package(CGAL QUIET)
if(CGAL_FOUND)
  quorvane_benchmark(NAME delaunay_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/delaunay_bench.cpp
                     DEPS hmd_tracking CGAL::CGAL)
else()
  message(STATUS "CGAL not found: delaunay_bench is not built")
endif()
