// A TCP port for a server under test that binds a port it is given.
#pragma once

namespace sentrel::testing {

// A port that no socket of any address held a moment ago. Another process
// may take it before the caller binds it; servers that can bind port 0
// themselves should do that instead.
int FreePort();

}  // namespace sentrel::testing
