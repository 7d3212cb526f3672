// The application over the client library. "--screenshot FILE" saves the
// window into FILE once it shows running glasses (for a run without a display).
#include <cstring>

#include "velmora/host/exports.h"
#include "velmora/shell/application.h"

int main(int argc, char** argv) {
    velmora::shell::RunOptions options;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--screenshot") == 0) options.screenshot = argv[i + 1];
    return velmora::shell::runApplication(argc, argv, velmora::host::libraryExports(), options);
}
