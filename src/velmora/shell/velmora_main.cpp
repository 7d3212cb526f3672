#include "velmora/host/exports.h"
#include "velmora/shell/application.h"

int main(int argc, char** argv) {
    return velmora::shell::runApplication(argc, argv, velmora::host::libraryExports());
}
