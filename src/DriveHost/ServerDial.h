#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "Platform/Foundation/JSON.h"

namespace tarnwick {

// The server of a remote whose engine backend dials it itself (SFTP, FTP, SMB), as the
// engine's settings of the remote name it. The drive host dials it directly to learn whether
// it is there: through the engine, a question to a server that refuses goes on being dialled
// for many seconds, and one to a server that takes the connection and says nothing waits for
// minutes.
struct ServerAddress {
  std::string host;
  int port = 0;
  // SSH and FTP servers speak first. An SMB server, or FTP over implicit TLS, waits for the
  // client: taking the connection is its answer.
  bool greets = false;
  // Sent back, once the server spoke, before the connection is closed, so that the server
  // doesn't log a client that never said who it was.
  std::string farewell;
};

// From the reply of "config/get" for a remote: none for other backends, for settings that
// don't name a host or name a port that can't be, and for an SFTP remote that reaches its
// server through an SSH command of its own.
std::optional<ServerAddress> serverAddressOf(const JSON& settings);

// Dials the server and waits for its greeting, `limit` seconds at most in all. Returns when it
// answered. Throws FileProviderError serverUnreachable when its name can't be resolved, it
// refuses or can't be reached, it closes the connection before its greeting, or it says
// nothing in time; CancellationError when `stop` asks to stop.
void dialServer(const ServerAddress& address, double limit, std::stop_token stop);

}  // namespace tarnwick
