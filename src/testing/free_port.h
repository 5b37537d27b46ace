// A TCP port for a server under test that binds a port it is given.
#pragma once

namespace sentrel::testing {

// A port that no socket of any address holds now and that no other caller
// of FreePort, in this process or another, is handed while this process
// lives. It lies below the kernel's ephemeral range, so neither a socket
// bound to port 0 nor an outgoing connection takes it before the caller
// binds it. Servers that can bind port 0 themselves and report the port
// should do that instead.
int FreePort();

}  // namespace sentrel::testing
