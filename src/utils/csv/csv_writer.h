#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "file_io/file.h"

namespace utils::csv {

// Appends rows of numbers to a CSV file named by an environment variable. The
// variable is read once, at the first row: unset, or a file that cannot be
// created, leaves the writer off for the rest of the process. Failures are
// logged, never returned. Rows from several threads are serialised.
class CsvWriter {
public:
    CsvWriter(std::string variableName, std::vector<std::string> columns);
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    // One value per column, in column order; each printed in the shortest form
    // that reads back as the same float.
    void writeRow(std::span<const float> values);

private:
    void openFromEnvironment();

    std::mutex mutex_;
    std::uint8_t pending_ = 1;
    std::string variableName_;
    std::vector<std::string> columns_;
    std::optional<file_io::File> file_;
};

}  // namespace utils::csv
