/*
 * Writes rows of floats as CSV lines to a file whose path comes from an environment variable. The
 * constructor touches no file; the first writeRow() opens it and writes the header through
 * openFromEnvironment(), and later rows go straight to the open file. mutex_ guards both steps, so
 * openFromEnvironment() must run only with it held.
 */
#include "utils/csv/csv_writer.h"

#include <charconv>
#include <cstdlib>

#include "logg/log.h"

namespace utils::csv {
namespace {

// The longest shortest form of a float, "-1.17549435e-38", plus its separator.
constexpr std::size_t kMaxFieldLength = 16;
constexpr std::size_t kMaxColumns = 16;

}  // namespace

CsvWriter::CsvWriter(std::string variableName, std::vector<std::string> columns)
    : variableName_(std::move(variableName)), columns_(std::move(columns)) {}

void CsvWriter::openFromEnvironment() {
    // Cleared before anything can fail, so each early return below leaves the writer off for good.
    pending_ = 0;
    const char* path = std::getenv(variableName_.c_str());
    if (!path) return;
    auto file = file_io::open(path, file_io::Access::Write, file_io::Disposition::CreateAlways);
    if (!file) {
        logg::logAndReturnErrorFmt(LOGG_HERE, file.error(), "error creating CsvWriter for {}", variableName_);
        return;
    }
    std::string header;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i) header += ',';
        header += columns_[i];
    }
    header += '\n';
    if (auto written = file_io::write(*file, header.data(), header.size()); !written) {
        logg::logAndReturnErrorFmt(LOGG_HERE, written.error(), "error creating CsvWriter for {}", variableName_);
        return;
    }
    // Kept only once the header is written, so a set file_ means that rows may follow.
    file_ = std::move(*file);
}

void CsvWriter::writeRow(std::span<const float> values) {
    // The trackers of several pairs of glasses record from their own read
    // threads; one lock keeps their lines whole and the start-up check single.
    const std::lock_guard lock(mutex_);
    if (!file_ && pending_) openFromEnvironment();
    if (!file_) return;
    // The upper bound keeps the row within line, which has 16 * 16 = 256 bytes.
    if (values.size() != columns_.size() || values.size() > kMaxColumns) {
        logg::internalErrorFmt(LOGG_HERE, "CSV row for {} has {} values for {} columns", variableName_,
                               values.size(), columns_.size());
        return;
    }
    char line[kMaxColumns * kMaxFieldLength];
    char* out = line;
    char* const end = line + sizeof line;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) *out++ = ',';
        out = std::to_chars(out, end, values[i]).ptr;
    }
    *out++ = '\n';
    // The whole row goes out in one call; a failure leaves file_ set, so the next row is still
    // attempted.
    if (auto written = file_io::write(*file_, line, static_cast<std::size_t>(out - line)); !written) {
        logg::logAndReturnErrorFmt(LOGG_HERE, written.error(), "error writing CSV row for {}", variableName_);
    }
}

}  // namespace utils::csv
