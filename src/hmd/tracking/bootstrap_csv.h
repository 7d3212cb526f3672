#pragma once

#include "utils/csv/csv_writer.h"

namespace hmd::tracking {

// The process's one recording of bootstrap attempts: the image x and y of the
// first five correspondences, written when QV_WAND_BOOTSTRAP_CSV names a file.
utils::csv::CsvWriter& bootstrapCsvWriter();

}  // namespace hmd::tracking
