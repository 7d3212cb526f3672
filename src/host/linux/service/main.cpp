/*
 * Parses the command line, logs one line and exits with 0.
 */
#include <CLI/CLI.hpp>

#include "logg/log.h"

int main(int argc, char** argv) {
    CLI::App app("Quorvane Service", "");
    app.require_subcommand(0, 1);
    CLI11_PARSE(app, argc, argv);
    logg::logInfo("Quorvane Service");
    return 0;
}
