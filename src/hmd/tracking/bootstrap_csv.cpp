/*
 * Builds the ten-column CSV writer on the first call, under C++'s thread-safe static
 * initialization, and returns that same object every time.
 */
#include "hmd/tracking/bootstrap_csv.h"

namespace hmd::tracking {

utils::csv::CsvWriter& bootstrapCsvWriter() {
    static utils::csv::CsvWriter writer("QV_WAND_BOOTSTRAP_CSV",
                                        {"x0_IMG", "y0_IMG", "x1_IMG", "y1_IMG", "x2_IMG", "y2_IMG", "x3_IMG",
                                         "y3_IMG", "x4_IMG", "y4_IMG"});
    return writer;
}

}  // namespace hmd::tracking
