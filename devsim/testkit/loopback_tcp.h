// TCP on 127.0.0.1 for tests: a port to give a server, and a plain HTTP
// request to it. Nothing here ever names another host.
#pragma once

#include <optional>
#include <string>

namespace devsim::testkit {

// A port on 127.0.0.1 that was free a moment ago (a server that binds it may
// still lose a race, and should then try another).
int free_port();

// One HTTP/1.0 GET over TCP to 127.0.0.1:port; the whole response, or
// nullopt when the connection fails.
std::optional<std::string> http_get(int port, const std::string& path);

}  // namespace devsim::testkit
