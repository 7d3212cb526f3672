#pragma once

#include <filesystem>

// Every location the system uses on disk comes from here. Each folder is, in
// order of precedence: an override set by the program (tests point these at a
// temporary folder), a QUORVANE_*_DIR environment variable, the folder systemd
// hands the service (RUNTIME_DIRECTORY, STATE_DIRECTORY, LOGS_DIRECTORY; only
// in the service, see useServiceManagerFolders), and the Linux default.
namespace core::paths {

// Sockets of the service's pipes. Default /run/quorvane.
std::filesystem::path runtimeDir();
// Settings and firmware. Default /var/lib/quorvane.
std::filesystem::path stateDir();
// Log files. Default /var/log/quorvane.
std::filesystem::path logsDir();

// A desktop user's state folder: XDG_STATE_HOME, else $HOME/.local/state.
std::filesystem::path userStateDir();

// The service log file, "service.log" in the logs folder.
std::filesystem::path serviceLogFile();

// Lets systemd's folder variables count: called by the service alone. A client
// that is itself a systemd unit gets these variables for its own folders, not
// the service's, so clients find the service by QUORVANE_RUNTIME_DIR or the
// default.
void useServiceManagerFolders(bool use);

// Overrides; an empty path removes the override.
void setRuntimeDir(std::filesystem::path dir);
void setStateDir(std::filesystem::path dir);
void setLogsDir(std::filesystem::path dir);

}  // namespace core::paths
