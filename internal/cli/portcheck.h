// Who holds the local API port: nobody, this installation's own daemon, another
// installation's daemon, or some other program; the explanation printed for a conflict, the
// takeover of another node daemon's port through the Linux process tables, and the hint
// printed when the executable's folder is not on PATH. Messages go to standard error.
#pragma once

#include <string>

namespace velk::cli {

struct PortCheckResult {
  bool Free = false;
  bool IsVelkDaemon = false;
  std::string LocalDID;
  std::string RemoteDID;
  bool SameDID = false;
  std::string Endpoint;
  std::string DataDir;
  std::string StatusBody;  // the answer to GET /api/status when IsVelkDaemon
};

// Never fails: any failure reads as free (no connection) or as not a node daemon.
PortCheckResult CheckAPIPort(int port);
std::string readLocalDID();
// The DID in <folder>/velk/identity.json, or empty.
std::string readDIDOf(const std::string& folder);
std::string ExplainPortConflictText(const PortCheckResult& r);
void ExplainPortConflict(const PortCheckResult& r);

// Throws velk::Error with the reason when the holder cannot be found, is not this program, or
// does not let the port go within 5 seconds.
void TakeoverVelkDaemon(int port);
int findListenerPID(int port);             // throws "no listener PID found for port %d"
int pidByInode(const std::string& inode);  // throws "inode %s not found"

void PathHintIfNeeded();
std::string PathHintText(const std::string& exe, const std::string& path_env,
                         const std::string& home, const std::string& shell);

// The path of the running executable, or empty.
std::string ExecutablePath();

// Builds that keep the daemon in a program of its own install it under this name beside velk.
inline constexpr const char* kDaemonProgramFile = "velk-daemon";

// The file that runs the daemon (and so needs its capabilities): the daemon program beside this
// executable where there is one, else this executable; empty when unknown.
std::string DaemonProgramPath();

}  // namespace velk::cli
